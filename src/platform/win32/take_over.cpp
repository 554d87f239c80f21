// Win32 take-over of an entry's place in a shared place: the privileges enabled in a copy of
// the process's token that only the calling thread impersonates, so no other thread ever runs
// with them, and the rename and deletion set through handles of the entry itself.
#include "platform/win32/take_over.h"

#include <string>

namespace tarnwick::platform::win32 {

namespace {

/// Privileges a take-over uses: to open an entry whose list keeps the agent out for renaming or
/// deleting it, and for reading it, whatever that list says.
constexpr const wchar_t* TAKE_OVER_PRIVILEGES[] = {L"SeRestorePrivilege", L"SeBackupPrivilege"};

/// Runs `work` with TAKE_OVER_PRIVILEGES enabled for this thread alone; it reverts to the
/// process's own token before returning.
template <class Work>
auto with_take_over_privileges(Work&& work) -> decltype(work()) {
    if (!::ImpersonateSelf(SecurityImpersonation)) return fail(last_error());
    struct Revert {
        ~Revert() { ::RevertToSelf(); }
    } revert;
    HANDLE raw = nullptr;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &raw))
        return fail(last_error());
    UniqueHandle token(raw);
    for (const wchar_t* name : TAKE_OVER_PRIVILEGES) {
        TOKEN_PRIVILEGES enable{};
        enable.PrivilegeCount = 1;
        enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!::LookupPrivilegeValueW(nullptr, name, &enable.Privileges[0].Luid))
            return fail(last_error());
        // It succeeds with ERROR_NOT_ALL_ASSIGNED when the token has not got the privilege.
        if (!::AdjustTokenPrivileges(token.get(), FALSE, &enable, 0, nullptr, nullptr) ||
            ::GetLastError() != ERROR_SUCCESS)
            return fail(last_error());
    }
    return work();
}

/// Opens `path` again with the privileges for `access` and checks that it is still `found`.
Result<OpenedEntry> reopen_same(const std::filesystem::path& path, const OpenedEntry& found,
                                DWORD access) {
    auto entry = open_privileged(path, access);
    if (!entry) return fail(entry.error());
    constexpr DWORD KIND = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (entry->volume != found.volume || entry->file_id != found.file_id ||
        (entry->attributes & KIND) != (found.attributes & KIND))
        return fail("the entry was replaced", ErrorKind::Other);
    return entry;
}

}  // namespace

Result<OpenedEntry> open_privileged(const std::filesystem::path& path, DWORD access) {
    return with_take_over_privileges([&]() -> Result<OpenedEntry> {
        return open_entry_for(path, READ_CONTROL | FILE_READ_ATTRIBUTES | access);
    });
}

Result<void> move_folder_aside(const std::filesystem::path& path, const OpenedEntry& found,
                               const std::filesystem::path& aside) {
    if ((found.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(found.attributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail("not a folder", ErrorKind::InvalidInput);
    auto folder = reopen_same(path, found, DELETE);
    if (!folder) return fail(folder.error());
    // Renamed through the handle of the folder that was judged: whatever has been put at its
    // path since stays where it is.
    if (!rename_by_handle(folder->handle.get(), aside)) return fail(last_error());
    return {};
}

Result<void> remove_entry_itself(const std::filesystem::path& path, const OpenedEntry& found) {
    auto entry = reopen_same(path, found, DELETE);
    if (!entry) return fail(entry.error());
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(entry->handle.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition))
        return fail(last_error());
    return {};
}

}  // namespace tarnwick::platform::win32
