// The decisions behind Win32 private folders and the data folder's access, apart from the
// system calls that feed them: the access list a private folder or a data folder gets, and
// which entry found at its path may be used or closed.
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

/// Why an entry found at one of the data folder's paths is not the agent's to close, none when
/// it is: a reparse point (a symbolic link or a junction), a file where a folder is looked for
/// or the other way round, or an entry owned by anyone but the agent's account `user`, its
/// default owner `default_owner`, SYSTEM or the administrators.
std::optional<Error> data_entry_refusal(DWORD attributes, bool folder, PSID owner, PSID user,
                                        PSID default_owner);

}  // namespace tarnwick::platform::win32
