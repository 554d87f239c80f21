// Win32 file access. Files are opened with read, write and delete sharing so that readers,
// appenders and a replacing rename never lock each other out. Opens of users' files refuse
// device and pipe names before opening them and check the opened handle's type; replacements
// go through ReplaceFileW, which keeps the replaced file's access list.
#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/acl.h"
#include "platform/dir_listing.h"
#include "platform/win32/access_list.h"
#include "platform/win32/file_kind.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace {

using win32::as_handle;
using win32::last_error;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One WriteFile or ReadFile call moves at most this many bytes.
constexpr std::size_t MAX_IO = 1u << 30;

// Fresh names tried before a staged file is given up.
constexpr int STAGE_ATTEMPTS = 8;
// Block of the copy from a staged file into a target written in place.
constexpr DWORD COPY_BLOCK = 64 * 1024;

Error not_regular(EntryKind kind) {
    return Error("not a regular file: " + std::string(kind_description(kind)),
                 ErrorKind::InvalidInput, std::string(NOT_REGULAR_FILE));
}

// Refuses device and pipe names, and a folder, before anything is opened.
Result<void> refuse_unless_regular_by_name(const std::filesystem::path& path) {
    if (const auto device = win32::device_kind_by_name(path)) return fail(not_regular(*device));
    const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(not_regular(EntryKind::Dir));
    return {};
}

// The opened handle must be a disk file that is not a folder.
Result<void> check_opened(HANDLE handle) {
    if (const auto device = win32::device_kind_of_handle(handle)) return fail(not_regular(*device));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return fail(last_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(not_regular(EntryKind::Dir));
    return {};
}

Error replace_failed(Error error) {
    error.code = std::string(REPLACE_FAILED);
    return error;
}

Result<void> write_all_at(HANDLE handle, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        const auto len = static_cast<DWORD>(std::min(bytes.size(), MAX_IO));
        if (!::WriteFile(handle, bytes.data(), len, &written, &ov)) return fail(last_error());
        if (written == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(written);
        offset += written;
    }
    return {};
}

Result<FileIdentity> identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return fail(last_error());
    return FileIdentity{
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<std::intptr_t> open_file(const std::filesystem::path& path, DWORD access, DWORD creation,
                                DWORD flags = FILE_ATTRIBUTE_NORMAL,
                                SECURITY_ATTRIBUTES* security = nullptr) {
    HANDLE h = ::CreateFileW(path.wstring().c_str(), access, SHARE_ALL, security, creation, flags,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_error());
    return reinterpret_cast<std::intptr_t>(h);
}

// The open flags for `links`: with LinkPolicy::Refuse a reparse point at the last component is
// opened itself, so that refuse_reparse_point can see it, never what it leads to.
DWORD open_flags(LinkPolicy links) {
    return FILE_ATTRIBUTE_NORMAL | (links == LinkPolicy::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
}

// A handle opened with open_flags(LinkPolicy::Refuse) must not be a reparse point (a symbolic
// link or a junction).
Result<void> refuse_reparse_point(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return fail(last_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return fail(not_regular(EntryKind::Link));
    return {};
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
    if (auto refused = refuse_unless_regular_by_name(path); !refused) return fail(refused.error());
    auto h = open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (!h) return fail(h.error());
    File file(*h);
    if (auto checked = check_opened(as_handle(*h)); !checked) return fail(checked.error());
    return file;
}

Result<File> File::create_private(const std::filesystem::path& path) {
    // CreateFileW ignores the security attributes when it opens an existing file.
    if (!::DeleteFileW(path.wstring().c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return fail(last_error());
    return create_new_private(path);
}

Result<File> File::create_new_private(const std::filesystem::path& path) {
    auto descriptor = win32::private_file_descriptor();
    if (!descriptor) {
        Error e = descriptor.error();
        e.code = std::string(NOT_PRIVATE);
        return fail(std::move(e));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    auto h =
        open_file(path, GENERIC_WRITE, CREATE_NEW, open_flags(LinkPolicy::Refuse), &attributes);
    if (!h) return fail(h.error());
    return File(*h);
}

Result<File> File::create_fresh(const std::filesystem::path& path) {
    // DeleteFileW deletes a symbolic link itself; CREATE_NEW on the reparse point itself then
    // refuses whatever was put there meanwhile.
    if (!::DeleteFileW(path.wstring().c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return fail(last_error());
    auto h = open_file(path, GENERIC_WRITE, CREATE_NEW, open_flags(LinkPolicy::Refuse));
    if (!h) return fail(h.error());
    return File(*h);
}

Result<File> File::create_new(const std::filesystem::path& path) {
    // CREATE_NEW on the reparse point itself: a link there, even one leading nowhere, is an
    // existing entry.
    auto h = open_file(path, GENERIC_WRITE, CREATE_NEW, open_flags(LinkPolicy::Refuse));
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

Result<File> File::open_regular_read(const std::filesystem::path& path, LinkPolicy links) {
    if (auto refused = refuse_unless_regular_by_name(path); !refused) return fail(refused.error());
    auto h = open_file(path, GENERIC_READ, OPEN_EXISTING, open_flags(links));
    if (!h) return fail(h.error());
    File file(*h);
    if (auto checked = check_opened(as_handle(*h)); !checked) return fail(checked.error());
    if (links == LinkPolicy::Refuse) {
        if (auto refused = refuse_reparse_point(as_handle(*h)); !refused)
            return fail(refused.error());
    }
    return file;
}

Result<File> File::open_regular_append(const std::filesystem::path& path, NewFileMode,
                                       LinkPolicy links) {
    if (auto refused = refuse_unless_regular_by_name(path); !refused) return fail(refused.error());
    // OPEN_ALWAYS on a reparse point opened itself creates nothing behind it.
    auto h = open_file(path, FILE_GENERIC_WRITE & ~FILE_WRITE_DATA, OPEN_ALWAYS, open_flags(links));
    if (!h) return fail(h.error());
    File file(*h);
    if (auto checked = check_opened(as_handle(*h)); !checked) return fail(checked.error());
    if (links == LinkPolicy::Refuse) {
        if (auto refused = refuse_reparse_point(as_handle(*h)); !refused)
            return fail(refused.error());
    }
    return file;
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

Result<void> File::truncate(std::uint64_t length) {
    // An appending open has no right to move the end of the file back: a second handle on the
    // same file, opened for writing, does it.
    win32::UniqueHandle writer(::ReOpenFile(as_handle(handle_), GENERIC_WRITE, SHARE_ALL, 0));
    if (!writer) return fail(last_error());
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFilePointerEx(writer.get(), end, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(writer.get()))
        return fail(last_error());
    return {};
}

Result<void> File::sync() {
    if (!::FlushFileBuffers(as_handle(handle_))) return fail(last_error());
    return {};
}

Result<void> File::make_executable() {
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

Result<FileIdentity> File::identity() const {
    return identity_of(as_handle(handle_));
}

void File::close() {
    if (handle_ != INVALID) {
        ::CloseHandle(as_handle(handle_));
        handle_ = INVALID;
    }
}

struct FileReplacement::Impl {
    std::filesystem::path target;
    std::filesystem::path staged;
    win32::UniqueHandle staged_handle;
    // The replaced file, open for writing; none when the target is new.
    win32::UniqueHandle target_handle;
    DWORD links = 0;
    std::uint64_t staged_size = 0;
    bool done = false;

    ~Impl() {
        staged_handle.reset();
        if (!done && !staged.empty()) ::DeleteFileW(staged.wstring().c_str());
    }

    // The staged content copied over the target's own: the file keeps its links and identity.
    // Made in the file's write turn, so that a copy and the cut at its end never meet another's.
    Result<void> write_in_place() {
        auto identity = identity_of(target_handle.get());
        if (!identity) return fail(identity.error());
        const FileWriteTurn turn(*identity);
        std::string block(COPY_BLOCK, '\0');
        for (std::uint64_t at = 0; at < staged_size;) {
            OVERLAPPED ov{};
            ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
            ov.OffsetHigh = static_cast<DWORD>(at >> 32);
            DWORD got = 0;
            if (!::ReadFile(staged_handle.get(), block.data(), COPY_BLOCK, &got, &ov))
                return fail(last_error());
            if (got == 0) return fail("staged file shrank");
            if (auto w = write_all_at(target_handle.get(), at, std::string_view(block.data(), got));
                !w)
                return w;
            at += got;
        }
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(staged_size);
        if (!::SetFilePointerEx(target_handle.get(), end, nullptr, FILE_BEGIN) ||
            !::SetEndOfFile(target_handle.get()) || !::FlushFileBuffers(target_handle.get()))
            return fail(last_error());
        return {};
    }
};

FileReplacement::FileReplacement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() = default;

Result<FileReplacement> FileReplacement::begin(const std::filesystem::path& target,
                                               std::string_view suffix) {
    auto impl = std::make_unique<Impl>();
    impl->target = target;
    if (auto refused = refuse_unless_regular_by_name(target); !refused)
        return fail(refused.error());
    win32::UniqueHandle existing(::CreateFileW(target.wstring().c_str(), GENERIC_WRITE, SHARE_ALL,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                               nullptr));
    if (existing) {
        if (auto checked = check_opened(existing.get()); !checked) return fail(checked.error());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(existing.get(), &info)) return fail(last_error());
        impl->links = info.nNumberOfLinks;
        // A link is replaced where it leads, so that it stays a link.
        const DWORD attributes = ::GetFileAttributesW(target.wstring().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            std::wstring final_path(MAX_PATH, L'\0');
            DWORD n = ::GetFinalPathNameByHandleW(existing.get(), final_path.data(),
                                                  static_cast<DWORD>(final_path.size()), 0);
            if (n >= final_path.size()) {
                final_path.resize(n + 1);
                n = ::GetFinalPathNameByHandleW(existing.get(), final_path.data(),
                                                static_cast<DWORD>(final_path.size()), 0);
            }
            if (n == 0 || n >= final_path.size()) return fail(last_error());
            final_path.resize(n);
            impl->target = final_path;
        }
        impl->target_handle = std::move(existing);
    } else if (const DWORD code = ::GetLastError(); code != ERROR_FILE_NOT_FOUND) {
        return fail(win32::error_from_code(code));
    }
    for (int attempt = 0; attempt < STAGE_ATTEMPTS && !impl->staged_handle; ++attempt) {
        auto staged = fresh_staged_file_path(impl->target, suffix);
        if (!staged) return fail(staged.error());
        impl->staged_handle.reset(::CreateFileW(staged->wstring().c_str(),
                                                GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!impl->staged_handle) {
            const DWORD code = ::GetLastError();
            if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
                return fail(win32::error_from_code(code));
            continue;
        }
        impl->staged = std::move(*staged);
    }
    if (!impl->staged_handle) return fail(win32::error_from_code(ERROR_FILE_EXISTS));
    return FileReplacement(std::move(impl));
}

Result<void> FileReplacement::write(std::string_view bytes) {
    if (auto w = write_all_at(impl_->staged_handle.get(), impl_->staged_size, bytes); !w) return w;
    impl_->staged_size += bytes.size();
    return {};
}

void FileReplacement::start_writeback(std::uint64_t, std::uint64_t) {
    // Windows has no call that starts writing a range without waiting for it; commit() does
    // it all.
}

Result<void> FileReplacement::commit() {
    Impl& s = *impl_;
    if (s.done) return fail("replacement already ended");
    if (!::FlushFileBuffers(s.staged_handle.get())) return fail(last_error());
    if (s.target_handle && s.links > 1) {
        if (auto w = s.write_in_place(); !w) return fail(replace_failed(w.error()));
        s.staged_handle.reset();
        ::DeleteFileW(s.staged.wstring().c_str());
        s.done = true;
        return {};
    }
    s.staged_handle.reset();
    const bool existed = static_cast<bool>(s.target_handle);
    s.target_handle.reset();
    const std::wstring target = s.target.wstring();
    const std::wstring staged = s.staged.wstring();
    // ReplaceFileW keeps the replaced file's access list, attributes and creation time.
    const bool placed =
        existed ? ::ReplaceFileW(target.c_str(), staged.c_str(), nullptr,
                                 REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                : ::MoveFileExW(staged.c_str(), target.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!placed) return fail(replace_failed(last_error()));
    s.done = true;
    return {};
}

const std::filesystem::path& FileReplacement::target() const {
    return impl_->target;
}

const std::filesystem::path& FileReplacement::staged() const {
    return impl_->staged;
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(last_error());
    }
    return {};
}

Result<void> rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING nothing at `to` is replaced, and without
    // MOVEFILE_COPY_ALLOWED nothing is copied; a reparse point is moved as itself.
    if (!::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), 0)) return fail(last_error());
    return {};
}

void create_user_folders(const std::filesystem::path& path, std::error_code& ec) {
    // A new folder takes the access list its parent passes on, as the user's own would.
    std::filesystem::create_directories(path, ec);
}

Result<void> make_executable(const std::filesystem::path&) {
    return {};
}

std::filesystem::path null_device_path() {
    return L"NUL";
}

}  // namespace tarnwick::platform
