// Win32 file access. Files are opened with read, write and delete sharing so that readers,
// appenders and a replacing rename never lock each other out.
#include "platform/file.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>

#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace {

using win32::as_handle;
using win32::last_error;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One WriteFile or ReadFile call moves at most this many bytes.
constexpr std::size_t MAX_IO = 1u << 30;

Result<std::intptr_t> open_file(const std::filesystem::path& path, DWORD access, DWORD creation) {
    HANDLE h = ::CreateFileW(path.wstring().c_str(), access, SHARE_ALL, nullptr, creation,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_error());
    return reinterpret_cast<std::intptr_t>(h);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

Result<File> File::create_truncate(const std::filesystem::path& path) {
    auto h = open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (!h) return fail(h.error());
    return File(*h);
}

Result<File> File::create_private(const std::filesystem::path& path) {
    // Full access for SYSTEM and Administrators, nothing inherited from the folder.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr)) {
        return fail(last_error());
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    // CreateFileW ignores the security attributes when it opens an existing file.
    if (!::DeleteFileW(path.wstring().c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        Error e = last_error();
        ::LocalFree(descriptor);
        return fail(std::move(e));
    }
    HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, SHARE_ALL, &attributes,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    Error e = h == INVALID_HANDLE_VALUE ? last_error() : Error();
    ::LocalFree(descriptor);
    if (h == INVALID_HANDLE_VALUE) return fail(std::move(e));
    return File(reinterpret_cast<std::intptr_t>(h));
}

Result<File> File::create_new(const std::filesystem::path& path) {
    auto h = open_file(path, GENERIC_WRITE, CREATE_NEW);
    if (!h) return fail(h.error());
    return File(*h);
}

Result<File> File::open_append(const std::filesystem::path& path) {
    // Append-only access (write without FILE_WRITE_DATA) makes every write land at the end.
    auto h = open_file(path, FILE_GENERIC_WRITE & ~FILE_WRITE_DATA, OPEN_ALWAYS);
    if (!h) return fail(h.error());
    return File(*h);
}

Result<File> File::open_read(const std::filesystem::path& path) {
    auto h = open_file(path, GENERIC_READ, OPEN_EXISTING);
    if (!h) return fail(h.error());
    return File(*h);
}

Result<std::size_t> File::write_some(std::string_view bytes) {
    DWORD written = 0;
    auto len = static_cast<DWORD>(std::min(bytes.size(), MAX_IO));
    if (!::WriteFile(as_handle(handle_), bytes.data(), len, &written, nullptr)) {
        return fail(last_error());
    }
    return static_cast<std::size_t>(written);
}

Result<std::size_t> File::read_at(std::uint64_t offset, char* buf, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        std::uint64_t at = offset + total;
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        auto len = static_cast<DWORD>(std::min(size - total, MAX_IO));
        if (!::ReadFile(as_handle(handle_), buf + total, len, &got, &ov)) {
            DWORD code = ::GetLastError();
            if (code == ERROR_HANDLE_EOF) break;
            return fail(win32::error_from_code(code));
        }
        if (got == 0) break;
        total += got;
    }
    return total;
}

Result<void> File::sync() {
    if (!::FlushFileBuffers(as_handle(handle_))) return fail(last_error());
    return {};
}

void File::start_writeback(std::uint64_t, std::uint64_t) {
    // Windows has no call that starts writing a range without waiting for it; sync() does it
    // all.
}

Result<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(as_handle(handle_), &size)) return fail(last_error());
    return static_cast<std::uint64_t>(size.QuadPart);
}

void File::close() {
    if (handle_ != INVALID) {
        ::CloseHandle(as_handle(handle_));
        handle_ = INVALID;
    }
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(last_error());
    }
    return {};
}

Result<void> make_executable(const std::filesystem::path&) {
    return {};
}

std::filesystem::path null_device_path() {
    return L"NUL";
}

}  // namespace tarnwick::platform
