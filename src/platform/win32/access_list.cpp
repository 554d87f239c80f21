// Win32 access-list pieces shared by the private folders and the data folder.
#include "platform/win32/access_list.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>

namespace tarnwick::platform::win32 {

// Returns the raw block the system fills in. Structures such as TOKEN_USER lie at its start, and
// the SID pointers in them point into the same block, so the block must outlive every pointer
// taken from it.
Result<std::vector<unsigned char>> token_information(TOKEN_INFORMATION_CLASS what) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(last_error());
    UniqueHandle token(raw);
    // The first call has no buffer and is expected to fail; it is made for the size alone, so its
    // result is ignored. Only a size still at zero means that the query itself went wrong.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), what, nullptr, 0, &size);
    if (size == 0) return fail(last_error());
    std::vector<unsigned char> block(size);
    if (!::GetTokenInformation(token.get(), what, block.data(), size, &size))
        return fail(last_error());
    return block;
}

// Both are needed because the account a token gives to new objects can differ from its user: an
// elevated administrator's token may name the Administrators group as owner. check_own_private
// hands both to its owner test.
Result<TokenOwners> token_owners() {
    auto user = token_information(TokenUser);
    if (!user) return fail(user.error());
    auto owner = token_information(TokenOwner);
    if (!owner) return fail(owner.error());
    // Moving a vector keeps its buffer where it is, so the SID pointers inside the blocks stay
    // valid. In a copy they would still point into the old block.
    return TokenOwners{std::move(*user), std::move(*owner)};
}

Result<AgentAccount> agent_account() {
    auto user = token_information(TokenUser);
    if (!user) return fail(user.error());
    auto groups = token_information(TokenGroups);
    if (!groups) return fail(groups.error());
    AgentAccount account;
    // The SID lies inside the `user` block, so it is turned into text while that block is still
    // alive.
    auto text = sid_text(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid);
    if (!text) return fail(text.error());
    account.user_sid = std::move(*text);

    PSID administrators = nullptr;
    if (!::ConvertStringSidToSidW(std::wstring(ADMINISTRATORS_SID).c_str(), &administrators))
        return fail(last_error());
    // The system allocated this SID, and the guard takes it over only once the conversion has
    // succeeded; every return from here on frees it.
    LocalPtr<void> administrators_guard(administrators);
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
        // Being listed is not enough: under UAC an administrator's filtered token still lists the
        // group, but for denying only and without SE_GROUP_ENABLED. Such a token does not set the
        // flag.
        if (::EqualSid(list->Groups[i].Sid, administrators) &&
            (list->Groups[i].Attributes & SE_GROUP_ENABLED))
            account.administrators_enabled = true;
    }
    return account;
}

Result<LocalPtr<void>> private_file_descriptor() {
    auto account = agent_account();
    if (!account) return fail(account.error());
    return descriptor_from_sddl(data_access_sddl(data_access_accounts(*account), false));
}

// Gives the S-1-... form, such as S-1-5-18 for SYSTEM. The system allocates the text, and the
// guard frees it after the returned string has been copied from it.
Result<std::wstring> sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return fail(last_error());
    LocalPtr<wchar_t> guard(text);
    return std::wstring(text);
}

// The descriptor is one block with the access list inside it, so a list pointer got from it
// through dacl_of is valid only as long as the returned owner lives.
Result<LocalPtr<void>> descriptor_from_sddl(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr))
        return fail(last_error());
    return LocalPtr<void>(sd);
}

// READ_CONTROL lets describe_entry read the owner and the list, and WRITE_DAC lets set_access_list
// replace the list through the same handle. The open therefore fails where this account may not
// change the list; open_entry_for asks for no more than it is given.
Result<OpenedEntry> open_entry(const std::filesystem::path& path, DWORD more_access) {
    return open_entry_for(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES | more_access);
}

// `access` has to include READ_CONTROL, since describe_entry reads the owner and the access list
// through the handle.
Result<OpenedEntry> open_entry_for(const std::filesystem::path& path, DWORD access) {
    // Backup semantics are what lets CreateFileW open a folder. With the reparse flag a link is
    // opened as itself, so the attributes and the list are the link's and not its target's. All
    // sharing is allowed, so that holding the handle does not keep others from reading, writing,
    // renaming or deleting.
    UniqueHandle handle(::CreateFileW(
        path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr));
    if (!handle) return fail(last_error());
    return describe_entry(std::move(handle));
}

// Everything is read through the one handle, so the facts belong to the same object even if its
// path is renamed meanwhile. The entry owns the handle from the start, also when a later step
// fails.
Result<OpenedEntry> describe_entry(UniqueHandle handle) {
    OpenedEntry entry;
    entry.handle = std::move(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(entry.handle.get(), &info)) return fail(last_error());
    entry.attributes = info.dwFileAttributes;
    entry.volume = info.dwVolumeSerialNumber;
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. A high
    // part of 1 and a low part of 2 give 0x100000002.
    entry.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    entry.links = info.nNumberOfLinks;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The owner and list pointers point into `sd`, which is why the entry keeps the descriptor
    // beside them. This call returns its error code instead of setting the last error. The list
    // may come back null, which listed_access treats as a case of its own.
    const DWORD status = ::GetSecurityInfo(entry.handle.get(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &entry.owner, nullptr, &entry.dacl, nullptr, &sd);
    if (status != ERROR_SUCCESS) return fail(error_from_code(status));
    entry.descriptor.reset(sd);
    DWORD revision = 0;
    // The control bits are kept for has_access_list, which needs to know whether the list is
    // protected from inheritance.
    if (!::GetSecurityDescriptorControl(sd, &entry.control, &revision)) return fail(last_error());
    return entry;
}

// The name is looked up from the open folder handle instead of a full path, so renaming or
// replacing a folder further up cannot lead the open elsewhere. `options` are added to the fixed
// flags, and `disposition` decides whether something may be created.
Result<UniqueHandle> open_below(HANDLE folder, std::wstring_view name, ACCESS_MASK access,
                                ULONG options, ULONG disposition) {
    // The length counts bytes and no terminator is needed, so a view can be used directly: a name
    // of three characters has a length of 6.
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.data());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // Synchronous I/O requires the SYNCHRONIZE right, so it is added whatever the caller asks for.
    // As in open_entry_for, a link is opened as itself.
    const NTSTATUS status =
        ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                       FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                           FILE_OPEN_FOR_BACKUP_INTENT | options,
                       nullptr, 0);
    // The native call returns its status and does not set the last error; the status is translated
    // so that callers see the same Win32 codes as from the other functions.
    if (!NT_SUCCESS(status)) return fail(error_from_code(::RtlNtStatusToDosError(status)));
    return UniqueHandle(handle);
}

// Nothing is filtered out, so the entries . and .. are in the result when the system lists them.
Result<std::vector<Listed>> list_folder(HANDLE folder) {
    // Room for one batch of the listing.
    constexpr DWORD LISTING_BLOCK = 64 * 1024;
    std::vector<Listed> listed;
    // Aligned as the entries in it must be.
    std::vector<std::uint64_t> block(LISTING_BLOCK / sizeof(std::uint64_t));
    // The restart class makes the first call begin at the top even if the handle was listed
    // before. Later rounds must use the plain class, or they would read the first batch again and
    // again.
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;;
         kind = FileIdBothDirectoryInfo) {
        if (!::GetFileInformationByHandleEx(folder, kind, block.data(), LISTING_BLOCK)) {
            // Running out of entries is the normal end of the loop. With any other error the part
            // read so far is dropped, so a caller never takes half a listing for a whole one.
            if (::GetLastError() == ERROR_NO_MORE_FILES) return listed;
            return fail(last_error());
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
        // Entries vary in size, and each offset counts from its own entry: offsets of 120, 112 and
        // 0 place three entries at 0, 120 and 232. Zero marks the last of the batch.
        for (std::size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
            // The name has no terminator and its length is in bytes, so 8 bytes make 4 characters.
            listed.push_back({std::wstring(entry->FileName, entry->FileNameLength / sizeof(WCHAR)),
                              entry->FileAttributes,
                              static_cast<std::uint64_t>(entry->FileId.QuadPart)});
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
}

namespace {

// The pointer is borrowed from the descriptor and must not be freed. It is null both when there is
// no list and when the list itself is null.
Result<PACL> dacl_of(PSECURITY_DESCRIPTOR descriptor) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted))
        return fail(last_error());
    return acl;
}

}  // namespace

// No result for a null list, which on Windows lets everyone do everything; an empty list, which
// lets nobody in, gives an empty vector. The two must not be confused.
std::optional<std::vector<ListedAccess>> listed_access(const OpenedEntry& entry) {
    if (!entry.dacl) return std::nullopt;
    std::vector<ListedAccess> listed;
    for (DWORD i = 0; i < entry.dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!::GetAce(entry.dacl, i, &raw)) return std::nullopt;
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        // Every entry type has its rights right after the header; the plain and the callback
        // types have the account right after the rights.
        const auto* plain = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        ListedAccess access;
        access.rights = plain->Mask;
        // The compound and object types do not have the SID in the same place, so they count as
        // allowing with the account left empty, as does a SID that cannot be turned into text.
        // Types not named here, denying ones among them, are not marked as allowing.
        switch (header->AceType) {
            case ACCESS_ALLOWED_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
                access.allows = true;
                LPWSTR text = nullptr;
                if (::ConvertSidToStringSidW(const_cast<DWORD*>(&plain->SidStart), &text)) {
                    access.account = text;
                    ::LocalFree(text);
                }
                break;
            }
            case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
            case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
                access.allows = true;
                break;
            default:
                break;
        }
        // Every entry is kept, denying ones too, because access_grants uses an item's position
        // here as its index in the access list.
        listed.push_back(std::move(access));
    }
    return listed;
}

std::optional<std::vector<AccessGrant>> access_grants(const OpenedEntry& entry) {
    auto listed = listed_access(entry);
    if (!listed) return std::nullopt;
    std::vector<AccessGrant> grants;
    for (DWORD i = 0; i < listed->size(); ++i) {
        const ListedAccess& access = (*listed)[i];
        void* raw = nullptr;
        // An inherit-only entry applies to what is created below the folder and not to the folder
        // itself. If the entry cannot be read again, the flag stays false and the grant counts as
        // applying here.
        const bool inherit_only =
            ::GetAce(entry.dacl, i, &raw) &&
            (static_cast<const ACE_HEADER*>(raw)->AceFlags & INHERIT_ONLY_ACE);
        grants.push_back({access.account, access.allows, static_cast<std::uint32_t>(access.rights),
                          inherit_only});
    }
    return grants;
}

// Attributes and owner are judged before the grants, and the first refusal is the one returned.
// The account passed to the grant check has its administrators flag set to false, whatever the
// token says.
Result<void> check_own_private(const OpenedEntry& entry) {
    auto owners = token_owners();
    if (!owners) return fail(owners.error());
    auto user_sid = sid_text(owners->user());
    if (!user_sid) return fail(user_sid.error());
    if (auto refusal = private_folder_refusal(entry.attributes, entry.owner, owners->user(),
                                              owners->default_owner()))
        return fail(std::move(*refusal));
    // Reading what it holds is no threat; changing it in any way is.
    if (grants_others(access_grants(entry), owner_accounts(AgentAccount{*user_sid, false}),
                      CHANGE_RIGHTS))
        return fail("other accounts may change what the folder holds", ErrorKind::PermissionDenied);
    return {};
}

// True only for a byte-for-byte match, so the same entries in another order count as different.
// The list must also be protected, since otherwise entries from the parent folder could be added
// to it. Sizes are compared first, which keeps memcmp within both lists.
bool has_access_list(const OpenedEntry& entry, PSECURITY_DESCRIPTOR wanted) {
    auto acl = dacl_of(wanted);
    const ACL* current = entry.dacl;
    return acl && *acl && current && (entry.control & SE_DACL_PROTECTED) &&
           current->AclSize == (*acl)->AclSize && std::memcmp(current, *acl, current->AclSize) == 0;
}

// The handle must have been opened with WRITE_DAC, as open_entry does. The protected flag cuts off
// inheritance from the parent, which has_access_list later looks for; owner and group are passed
// as null and stay as they are.
Result<void> set_access_list(const OpenedEntry& entry, PSECURITY_DESCRIPTOR wanted) {
    auto acl = dacl_of(wanted);
    if (!acl) return fail(acl.error());
    const DWORD status =
        ::SetSecurityInfo(entry.handle.get(), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, *acl, nullptr);
    if (status != ERROR_SUCCESS) return fail(error_from_code(status));
    return {};
}

}  // namespace tarnwick::platform::win32
