// Shared pieces of the Win32 platform layer: UTF-8 and UTF-16 conversion, errors from
// system error codes, an owning handle, and starting a process with given standard handles.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "command-core/result.h"

namespace tarnwick::platform::win32 {

/// UTF-16 form of UTF-8 text; invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view utf8);

/// UTF-8 form of UTF-16 text; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

/// An error from a system error code: the system's description in UTF-8 followed by
/// "(os error N)", with the matching error kind.
Error error_from_code(DWORD code);

/// error_from_code of the calling thread's last error.
inline Error last_error() {
    return error_from_code(::GetLastError());
}

/// A handle kept in the platform layer's integer slots, and back.
inline HANDLE as_handle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}
inline std::intptr_t as_intptr(HANDLE h) {
    return reinterpret_cast<std::intptr_t>(h);
}

/// Renames the file or folder open as `entry` (with DELETE access) to the full path `to`
/// through that handle, whatever has been put at its old path since; never over an existing
/// entry. False with the system's last error set when it could not.
bool rename_by_handle(HANDLE entry, const std::filesystem::path& to);

/// One ReadFile call on a pipe: the count, 0 once the writing end has closed.
Result<std::size_t> read_pipe(HANDLE pipe, std::span<char> buffer);

/// A kernel handle, closed by the destructor. Null and INVALID_HANDLE_VALUE both mean none.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : handle_(h) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    /// Gives the handle up without closing it.
    HANDLE release() { return std::exchange(handle_, nullptr); }
    /// Closes the held handle (if any) and takes `h`.
    void reset(HANDLE h = nullptr) {
        if (valid()) ::CloseHandle(handle_);
        handle_ = h;
    }

  private:
    HANDLE handle_ = nullptr;
};

/// An inheritable handle of the null device, opened for `access` (GENERIC_READ or
/// GENERIC_WRITE): a child's standard stream that reads as ended or discards what is written.
Result<UniqueHandle> open_null_device(DWORD access);

/// A process-thread attribute list with room for one attribute, in a buffer sized by the
/// system; deleted and freed by the destructor.
class ProcAttributeList {
  public:
    ProcAttributeList() = default;
    ProcAttributeList(const ProcAttributeList&) = delete;
    ProcAttributeList& operator=(const ProcAttributeList&) = delete;
    ~ProcAttributeList();

    /// Sizes and initialises the list; the system's error on failure.
    Result<void> init();
    /// Sets the one attribute; the system's error on failure.
    Result<void> update(DWORD_PTR attribute, void* value, std::size_t size);
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::unique_ptr<char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

/// What start_process starts.
struct ProcessStart {
    std::wstring program;
    std::wstring command_line;
    /// The child's standard input, output and error; inheritable. They may repeat.
    HANDLE stdio[3] = {nullptr, nullptr, nullptr};
    /// Creation flags beside EXTENDED_STARTUPINFO_PRESENT.
    DWORD flags = 0;
    /// The environment block (CREATE_UNICODE_ENVIRONMENT in `flags`); none keeps the agent's.
    wchar_t* environment = nullptr;
    /// Working folder; empty keeps the agent's.
    std::wstring cwd;
};

/// CreateProcessW with the given standard handles as the only handles the child inherits.
Result<PROCESS_INFORMATION> start_process(ProcessStart start);

}  // namespace tarnwick::platform::win32
