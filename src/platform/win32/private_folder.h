// The decisions behind Win32 private folders and the data folder's access, apart from the
// system calls that feed them: the access list a private folder or a data folder gets, which
// entry found at its path may be used or closed, and which entry inside it is open to others.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"

namespace tarnwick::platform::win32 {

/// The security descriptor (SDDL) of a private folder: full control for SYSTEM, the
/// administrators and the account `user_sid`, inherited by the files and folders inside;
/// protected, so that nothing is inherited from above.
std::wstring private_folder_sddl(std::wstring_view user_sid);

/// Why a folder found at a private folder's path may not be used, none when it may. Refused:
/// a reparse point (a symbolic link or a junction), anything but a folder, and a folder owned
/// by anyone but the agent's account `user` or `default_owner`, the owner the agent's new
/// objects get (an elevated administrator's belong to the administrators).
std::optional<Error> private_folder_refusal(DWORD attributes, PSID owner, PSID user,
                                            PSID default_owner);

/// SID texts of the well-known accounts in access lists.
inline constexpr std::wstring_view LOCAL_SYSTEM_SID = L"S-1-5-18";
inline constexpr std::wstring_view ADMINISTRATORS_SID = L"S-1-5-32-544";

/// The agent's account, as the data folder's access list is decided from it.
struct AgentAccount {
    /// The user SID of the agent's token, as text.
    std::wstring user_sid;
    /// BUILTIN\Administrators is enabled in the agent's token (an elevated administrator; in
    /// an administrator's token before elevation the group only denies).
    bool administrators_enabled = false;
};

/// The accounts (SID texts) that the data folder's access list lets in: SYSTEM and the
/// administrators, as the hardened files have, and the agent's own account when neither lets
/// it in already (it is not LocalSystem, nor an administrator with the group enabled).
std::vector<std::wstring> data_access_accounts(const AgentAccount& agent);

/// The security descriptor (SDDL) that gives each of `accounts` full control, protected so
/// that nothing is inherited from above; for a folder, passed on to the files and folders it
/// holds.
std::wstring data_access_sddl(const std::vector<std::wstring>& accounts, bool folder);

/// SID texts of the stand-ins for an object's owner in access lists: CREATOR OWNER, which a
/// folder's inheritable entry names for whoever creates inside it, and OWNER RIGHTS.
inline constexpr std::wstring_view CREATOR_OWNER_SID = L"S-1-3-0";
inline constexpr std::wstring_view OWNER_RIGHTS_SID = L"S-1-3-4";

/// The accounts (SID texts) whose entries in the access list of a file or folder inside the
/// data folder are the device owner's: SYSTEM, the administrators, the agent's own account,
/// and the stand-ins for the owner (the walk reads only entries that one of these owns).
std::vector<std::wstring> owner_accounts(const AgentAccount& agent);

/// One entry of an access list as the data folder's walk reads it.
struct ListedAccess {
    /// The account the entry names, as SID text; empty when the entry names it in a form the
    /// walk does not read (an object entry's).
    std::wstring account;
    /// The entry allows (it does not deny).
    bool allows = false;
    ACCESS_MASK rights = 0;

    bool operator==(const ListedAccess&) const = default;
};

/// Whether the access list of a file or folder inside one of the data folder's folders lets an
/// account besides the device's owner in: there is no list (`list` none), which lets everyone
/// do everything, or an entry allows some right to an account not among `owners`, whether set
/// on the entry itself or inherited from where it was before it was moved in (what the data
/// folder's own list passes on names none but the owners).
bool opens_to_others(const std::optional<std::vector<ListedAccess>>& list,
                     const std::vector<std::wstring>& owners);

/// Why an entry found at one of the data folder's paths is not the agent's to close, none when
/// it is: a reparse point (a symbolic link or a junction), a file where a folder is looked for
/// or the other way round, or an entry owned by anyone but the agent's account `user`, its
/// default owner `default_owner`, SYSTEM or the administrators.
std::optional<Error> data_entry_refusal(DWORD attributes, bool folder, PSID owner, PSID user,
                                        PSID default_owner);

}  // namespace tarnwick::platform::win32
