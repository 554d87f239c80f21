// Ending processes on the device: the argument lists of `taskkill` and the tree kill by
// process id, which asks `taskkill /T` on Windows and signals the process group the child
// leads on POSIX.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command-core/result.h"

namespace tarnwick {

/// The arguments of `taskkill` that end `pid` and every process it started: "/F" only when
/// `force`, then "/T", "/PID" and the id in decimal.
std::vector<std::string> taskkill_args(std::uint32_t pid, bool force);

/// Ends the process `pid` and its descendants; with `force` they get no chance to clean up.
/// Refuses pid 0. Blocks until the kill has been asked for (on Windows until `taskkill`
/// ended); a `taskkill` that fails is the error "taskkill: {its error output}" or "taskkill
/// exited with exit code: {}".
Result<void> kill_process_tree(std::uint32_t pid, bool force);

}  // namespace tarnwick
