// Win32 removal through handles: every entry below the folder is opened with NtCreateFile
// relative to the handle of the folder holding it and FILE_OPEN_REPARSE_POINT, a folder is
// listed through its own handle, and each entry is deleted through its own handle (the delete
// disposition), so no path is resolved again once the top folder is open and checked, and a
// reparse point (a symbolic link, a junction) is deleted itself, never what it leads to.
#include "platform/tree_removal.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

#include "platform/win32/access_list.h"
#include "platform/win32/private_folder.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace {

using win32::UniqueHandle;

// What an entry below is opened for: listing it when it is a folder, reading and clearing its
// attributes (a read-only file), and deleting it.
constexpr ACCESS_MASK ENTRY_ACCESS =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE;

Error refused(const std::filesystem::path& path, std::string_view why,
              ErrorKind kind = ErrorKind::InvalidInput) {
    return Error(fmt::format("{}: {}", path.string(), why), kind, std::string(REMOVAL_REFUSED));
}

Error system_error(const std::filesystem::path& path, const Error& error) {
    return error.with_text(fmt::format("{}: {}", path.string(), error.text()));
}

// Marks the entry open as `entry` for deletion when its handle closes; a read-only file loses
// that attribute first.
bool delete_by_handle(HANDLE entry, DWORD attributes) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition))
        return true;
    if (!(attributes & FILE_ATTRIBUTE_READONLY) || ::GetLastError() != ERROR_ACCESS_DENIED)
        return false;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY)
                               ? (attributes & ~FILE_ATTRIBUTE_READONLY)
                               : FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic) &&
           ::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition,
                                        sizeof disposition);
}

bool is_folder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Removes what the folder open as `dir` holds, depth first.
void remove_below(HANDLE dir, unsigned depth, RemovalBudget& budget, TreeRemoval& done) {
    auto listed = win32::list_folder(dir);
    if (!listed) return;
    std::vector<std::wstring> names;
    for (const win32::Listed& entry : *listed) {
        if (entry.name == L"." || entry.name == L"..") continue;
        if (budget.entries == 0) {
            done.limit_reached = true;
            break;
        }
        --budget.entries;
        names.push_back(entry.name);
    }
    for (const std::wstring& name : names) {
        auto opened = win32::open_below(dir, name, ENTRY_ACCESS);
        if (!opened) continue;
        UniqueHandle entry = std::move(*opened);
        // What is there now decides, not what was listed.
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(entry.get(), &info)) continue;
        if (is_folder(info.dwFileAttributes) && depth < budget.max_depth)
            remove_below(entry.get(), depth + 1, budget, done);
        if (delete_by_handle(entry.get(), info.dwFileAttributes)) ++done.removed;
    }
}

// Opens the folder `path` itself for clearing and checks that it is the agent's own and that
// no other account may change what it holds.
Result<win32::OpenedEntry> open_own_private(const std::filesystem::path& path, DWORD more_access) {
    auto entry = win32::open_entry(path, FILE_LIST_DIRECTORY | SYNCHRONIZE | more_access);
    if (!entry) return fail(system_error(path, entry.error()));
    if (auto own = win32::check_own_private(*entry); !own)
        return fail(refused(path, own.error().text(), own.error().kind));
    return entry;
}

}  // namespace

Result<TreeRemoval> clear_private_folder(const std::filesystem::path& path, RemovalBudget& budget) {
    auto folder = open_own_private(path, 0);
    if (!folder) return fail(folder.error());
    TreeRemoval done;
    remove_below(folder->handle.get(), 0, budget, done);
    return done;
}

TreeRemoval clear_held_folder(std::intptr_t folder, RemovalBudget& budget) {
    TreeRemoval done;
    remove_below(win32::as_handle(folder), 0, budget, done);
    return done;
}

Result<void> check_fresh_folder(const std::filesystem::path& path, const FolderId& id) {
    auto folder = open_own_private(path, 0);
    if (!folder) return fail(folder.error());
    if (FolderId{folder->volume, folder->file_id} != id)
        return fail(refused(path, "another folder than the one that was made"));
    return {};
}

Result<TreeRemoval> remove_fresh_folder(const std::filesystem::path& path, const FolderId& id,
                                        RemovalBudget& budget) {
    auto folder = open_own_private(path, DELETE);
    if (!folder) return fail(folder.error());
    if (FolderId{folder->volume, folder->file_id} != id)
        return fail(refused(path, "another folder than the one that was made"));
    TreeRemoval done;
    remove_below(folder->handle.get(), 0, budget, done);
    // Deleted through the handle that was checked: it goes when that handle closes, whatever
    // has been done to its name.
    if (!done.limit_reached && delete_by_handle(folder->handle.get(), folder->attributes))
        done.gone = true;
    return done;
}

namespace {

// The entry `path` itself (a reparse point as the reparse point) opened for renaming and
// deleting, and for listing when it lets the agent list it.
Result<UniqueHandle> open_to_remove(const std::filesystem::path& path) {
    constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    for (const DWORD access :
         {ENTRY_ACCESS | SYNCHRONIZE,
          DWORD{DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE}}) {
        UniqueHandle entry(::CreateFileW(path.wstring().c_str(), access, SHARE, nullptr,
                                         OPEN_EXISTING, FLAGS, nullptr));
        if (entry) return entry;
        if (::GetLastError() != ERROR_ACCESS_DENIED) break;
    }
    return fail(system_error(path, win32::last_error()));
}

}  // namespace

Result<AsideRemoval> remove_entry_aside(const std::filesystem::path& path, RemovalBudget& budget) {
    auto opened = open_to_remove(path);
    if (!opened) return fail(opened.error());
    UniqueHandle entry = std::move(*opened);
    auto fresh = fresh_staged_file_path(path, ".removed");
    if (!fresh) return fail(fresh.error());
    AsideRemoval done{*fresh, false};
    if (!win32::rename_by_handle(entry.get(), *fresh))
        return fail(system_error(path, win32::last_error()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(entry.get(), &info)) return done;
    TreeRemoval below;
    if (is_folder(info.dwFileAttributes)) remove_below(entry.get(), 0, budget, below);
    // The delete disposition of a folder that is not empty is refused: what stayed keeps it.
    done.gone = !below.limit_reached && delete_by_handle(entry.get(), info.dwFileAttributes);
    return done;
}

}  // namespace tarnwick::platform
