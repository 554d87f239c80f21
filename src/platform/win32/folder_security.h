// What the folder rule (platform/folder_rule.h) reads of a Win32 folder opened as itself, and
// the accounts it trusts as the agent's token names them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "command-core/result.h"
#include "platform/folder_rule.h"
#include "platform/win32/access_list.h"

namespace tarnwick::platform::win32 {

/// Access that lets a folder's attributes, owner and access list be read.
inline constexpr DWORD FOLDER_RULE_ACCESS = READ_CONTROL | FILE_READ_ATTRIBUTES;

/// What the folder rule reads of the entry open as `entry`.
FolderSecurity folder_security(const OpenedEntry& entry);

/// trusted_folder_owners of the agent's account: its token's user and the owner its new objects
/// get.
Result<std::vector<std::wstring>> trusted_owners();

}  // namespace tarnwick::platform::win32
