// The users' file-creation mask: the one the agent was started with, kept once the agent's own
// mask is the private one (make_new_files_private), for the children the agent starts and the
// files and folders it creates at users' paths.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace tarnwick::platform::posix {

/// The agent's own mask once make_new_files_private ran, and that of its helper children
/// (SpawnOptions::private_mask): no access for group or others.
inline constexpr mode_t PRIVATE_UMASK = S_IRWXG | S_IRWXO;

/// The users' mask once the agent's own is private; -1 while it is not (the process's mask is
/// then the users' one too). Async-signal-safe.
int user_umask() noexcept;

/// In a child between fork and exec: gives it the users' mask back. Async-signal-safe.
void restore_user_umask() noexcept;

/// Gives the file or folder just created at a user's path behind `fd` the mode `requested`
/// less the users' mask, as a user's own program would have made it. Does nothing while the
/// agent's mask is the users' one. False when the mode could not be set (errno tells why).
bool give_user_mode(int fd, mode_t requested) noexcept;

}  // namespace tarnwick::platform::posix
