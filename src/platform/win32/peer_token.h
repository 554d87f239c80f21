// What the Windows owner decision reads of a process's token (its user, whether it is
// LocalSystem or holds the administrators' group, its integrity level, and whether it is an
// AppContainer's or restricted) and of the machine: who is logged on at the console.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/peer_account.h"

namespace tarnwick::platform::win32 {

/// What windows_peer_is_owner reads of `token` (open for TOKEN_QUERY), the agent's user being
/// `agent_user_sid`; none when the token's user or groups cannot be read. What cannot be read
/// of the sandbox counts against the owner: an unknown integrity level stays unknown, and a
/// token whose AppContainer state or restricting SIDs cannot be read counts as an
/// AppContainer's or restricted.
std::optional<WindowsPeerFacts> token_peer_facts(HANDLE token, const std::string& agent_user_sid);

/// The user SID of the active console session's user, as text: the session's user and domain
/// names, looked up as an account (nothing of it needs a privilege). None when nobody is logged
/// on at the console or the name does not resolve to a user.
std::optional<std::string> console_user_sid();

}  // namespace tarnwick::platform::win32
