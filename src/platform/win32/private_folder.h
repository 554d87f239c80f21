// The decisions behind Win32 private folders, apart from the system calls that feed them: the
// access list a private folder gets and which folder found at its path may be used.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tarnwick::platform::win32
