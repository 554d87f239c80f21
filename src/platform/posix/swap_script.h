// The POSIX swap script's text: the hand-over writes and starts it, and the tests run it as it
// is.
#pragma once

#include <string_view>

namespace tarnwick::platform::posix {

/// The /bin/sh swap script. Its arguments: the version, the logs, install, etc folders, the busy
/// marker, the components and scripts folders, the agent's pid, then the agent's own
/// arguments. It runs its tools from the system's fixed folders and writes every file under a
/// fresh name that it renames into place.
extern const std::string_view SWAP_SCRIPT;

}  // namespace tarnwick::platform::posix
