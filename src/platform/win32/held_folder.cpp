// Win32 held folders: each folder from the drive's root down opened with NtCreateFile relative to
// the handle of the one holding it, never following a reparse point, and the files in the held
// folder opened, deleted and renamed relative to its handle.
#include "platform/held_folder.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <winternl.h>

#include <fmt/format.h>

#include <vector>

#include "platform/win32/access_list.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace {

using win32::UniqueHandle;

/// What the held folder is opened for: reading its security and attributes, listing it, making
/// files in it and deleting or renaming what it holds.
constexpr ACCESS_MASK HELD_FOLDER_ACCESS = READ_CONTROL | FILE_READ_ATTRIBUTES |
                                           FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE |
                                           FILE_DELETE_CHILD;

Error about(const std::filesystem::path& path, const Error& error) {
    return error.with_text(fmt::format("{}: {}", path.string(), error.text()));
}

HANDLE handle_of(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

/// A file in the held folder, opened relative to it as a reparse point itself: refused when it
/// is one, or a folder.
Result<UniqueHandle> open_file_below(HANDLE folder, std::string_view name, ACCESS_MASK access,
                                     ULONG disposition) {
    auto opened = win32::open_below(folder, win32::to_wide(name), access | FILE_READ_ATTRIBUTES,
                                    FILE_NON_DIRECTORY_FILE, disposition);
    if (!opened) return fail(opened.error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(opened->get(), &info)) return fail(win32::last_error());
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return fail(Error(fmt::format("{}: not a regular file", name), ErrorKind::InvalidInput,
                          std::string(NOT_REGULAR_FILE)));
    return opened;
}

}  // namespace

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::CloseHandle(handle_of(handle_));
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

HeldFolder::~HeldFolder() {
    if (handle_ != INVALID) ::CloseHandle(handle_of(handle_));
}

Result<HeldFolder> HeldFolder::hold_private(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return fail(about(path, Error::from_error_code(ec)));
    if (!full.has_filename()) full = full.parent_path();
    auto way = win32::open_temp_way(full.parent_path());
    if (!way) return fail(way.error());
    auto below = win32::open_below(way->handle.get(), full.filename().wstring(), HELD_FOLDER_ACCESS,
                                   FILE_DIRECTORY_FILE);
    if (!below) return fail(about(full, below.error()));
    auto entry = win32::describe_entry(std::move(*below));
    if (!entry) return fail(about(full, entry.error()));
    if (auto own = win32::check_own_private(*entry); !own) return fail(about(full, own.error()));
    return HeldFolder(reinterpret_cast<std::intptr_t>(entry->handle.release()));
}

Result<FolderId> HeldFolder::id() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_of(handle_), &info)) return fail(win32::last_error());
    return FolderId{info.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<File> HeldFolder::create_new(std::string_view name) const {
    auto h = open_file_below(handle_of(handle_), name, FILE_GENERIC_WRITE, FILE_CREATE);
    if (!h) return fail(h.error());
    return File(reinterpret_cast<std::intptr_t>(h->release()));
}

Result<File> HeldFolder::open_append(std::string_view name) const {
    // Append-only access (write without FILE_WRITE_DATA) makes every write land at the end.
    auto h = open_file_below(handle_of(handle_), name, FILE_GENERIC_WRITE & ~FILE_WRITE_DATA,
                             FILE_OPEN_IF);
    if (!h) return fail(h.error());
    return File(reinterpret_cast<std::intptr_t>(h->release()));
}

Result<File> HeldFolder::open_read(std::string_view name) const {
    auto h = open_file_below(handle_of(handle_), name, FILE_GENERIC_READ, FILE_OPEN);
    if (!h) return fail(h.error());
    return File(reinterpret_cast<std::intptr_t>(h->release()));
}

Result<void> HeldFolder::remove(std::string_view name) const {
    auto h = win32::open_below(handle_of(handle_), win32::to_wide(name), DELETE);
    if (!h) return fail(h.error());
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(h->get(), FileDispositionInfo, &disposition,
                                      sizeof disposition))
        return fail(win32::last_error());
    return {};
}

Result<void> HeldFolder::rename_replace(std::string_view from, std::string_view to) const {
    auto h = win32::open_below(handle_of(handle_), win32::to_wide(from), DELETE);
    if (!h) return fail(h.error());
    // The new name is taken relative to the held folder too. The system call itself: the
    // Win32 one takes the name as a path of its own.
    const std::wstring target = win32::to_wide(to);
    std::vector<unsigned char> block(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = handle_of(handle_);
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ::NtSetInformationFile(h->get(), &io, info, static_cast<ULONG>(block.size()),
                               static_cast<FILE_INFORMATION_CLASS>(FileRenameInformation));
    if (!NT_SUCCESS(status)) return fail(win32::error_from_code(::RtlNtStatusToDosError(status)));
    return {};
}

Result<std::vector<std::string>> HeldFolder::names() const {
    auto listed = win32::list_folder(handle_of(handle_));
    if (!listed) return fail(listed.error());
    std::vector<std::string> names;
    for (const win32::Listed& entry : *listed)
        if (entry.name != L"." && entry.name != L"..") names.push_back(win32::to_utf8(entry.name));
    return names;
}

}  // namespace tarnwick::platform
