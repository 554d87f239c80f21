// Whether a program runs on the device, by its image name.
#pragma once

#include <string_view>

namespace tarnwick::platform {

/// True when a process of the program `name` (without ".exe") runs. Blocking: POSIX reads the
/// process table, Windows asks `tasklist`; false when neither can be read.
bool program_running(std::string_view name);

}  // namespace tarnwick::platform
