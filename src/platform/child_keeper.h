// The child keeper: makes every process the agent starts end with the agent, together with
// everything those processes started in turn, however the agent ends (a clean exit, a crash,
// a kill). On Windows this is a job object that kills on close; on POSIX a small watchdog
// process that outlives the agent just long enough to kill what is left.
#pragma once

#include "command-core/result.h"

namespace tarnwick::platform {

/// Starts the child keeper; children started before it are not covered. Call it once, early,
/// on the main thread before any other thread exists; later calls do nothing. On failure the
/// agent goes on without it (the caller logs the error).
Result<void> start_child_keeper();

}  // namespace tarnwick::platform
