// The POSIX child keeper: makes every process the agent starts end with the agent, together
// with everything those processes started in turn, however the agent ends (a clean exit, a
// crash, a kill). It is a small watchdog process that outlives the agent just long enough to
// kill what is left. (On Windows the agent's kill-on-close job object does this.)
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Starts the child keeper; children started before it are not covered. Call it once, early,
/// on the main thread before any other thread exists; later calls do nothing. On failure the
/// agent goes on without it (the caller logs the error).
Result<void> start_child_keeper();

/// What a reported id names.
enum class KeeperScope : std::int32_t {
    Group = 1,    ///< a process group: its members are killed
    Session = 2,  ///< a session: every process in it is killed, whatever its group
    /// a session that leaves the agent for good (the update hand-over): never adopted, and
    /// forgotten if it was
    Released = 3,
};

/// Tells the keeper that `id` is a process group or session of the agent's. Async-signal-safe:
/// called in a freshly forked child before it runs anything else. Waits at most a moment when
/// the keeper is slow; does nothing when no keeper runs.
void tell_child_keeper(pid_t id, KeeperScope scope) noexcept;

/// The keeper's process id; -1 when none was started.
pid_t child_keeper_pid() noexcept;

}  // namespace tarnwick::platform
