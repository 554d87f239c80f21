// The folder rule's reading of Win32 folders and of the agent's token.
#include "platform/win32/folder_security.h"

namespace tarnwick::platform::win32 {

FolderSecurity folder_security(const OpenedEntry& entry) {
    FolderSecurity security;
    // The two flags are independent: a junction carries both attributes and sets both.
    security.reparse_point = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    security.folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A missing owner, or one with no text form, leaves this empty instead of failing the call.
    if (entry.owner) security.owner = sid_text(entry.owner).value_or(std::wstring());
    security.access = access_grants(entry);
    return security;
}

Result<std::vector<std::wstring>> trusted_owners() {
    // The token's user and default owner can differ, as for an elevated administrator, so both are
    // passed on. An error in reading either ends the call.
    auto owners = token_owners();
    if (!owners) return fail(owners.error());
    auto user = sid_text(owners->user());
    if (!user) return fail(user.error());
    auto default_owner = sid_text(owners->default_owner());
    if (!default_owner) return fail(default_owner.error());
    return trusted_folder_owners({*user, *default_owner});
}

}  // namespace tarnwick::platform::win32
