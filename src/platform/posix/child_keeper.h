// The POSIX child keeper: makes every process the agent starts end with the agent, together
// with everything those processes started in turn, however the agent ends (a clean exit, a
// crash, a kill). It is a small watchdog process that outlives the agent just long enough to
// kill what is left. (On Windows the agent's kill-on-close job object does this.)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Starts the child keeper; children started before it are covered only where the keeper can
/// find them as the agent's descendants. Where the system's reports of new processes do not
/// reach the keeper, moves the agent into a control group of its own when it can make one.
/// Call it once, early, on the main thread before any other thread exists; later calls do
/// nothing. On failure the agent goes on without it (the caller logs the error).
Result<void> start_child_keeper();

/// When the keeper that start_child_keeper started has ended (someone killed it), reaps it and
/// starts another in its place, which takes over every child still running. Returns the new
/// keeper's pid when it started one; nothing while the keeper runs or when none was ever
/// started; an error when another could not be started (the next call tries again).
Result<std::optional<pid_t>> restart_child_keeper_if_ended();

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
/// the keeper is slow; does nothing when no keeper runs, and never raises a signal when the
/// keeper has gone. With Released, `id` is the calling process, which first leaves the
/// agent's control group (when it has one) for the one the agent started in.
void tell_child_keeper(pid_t id, KeeperScope scope) noexcept;

/// How the keeper finds what the agent's children started.
enum class KeeperCoverage {
    /// The system reports every new process to the keeper as it starts.
    Reports,
    /// Everything the agent starts stays in a control group of the agent's own.
    ControlGroup,
    /// A look at the process table every half second: a process that detached itself from
    /// the agent's children just before the agent was killed may outlive it.
    Look,
};

/// How the running keeper covers the agent's descendants (meaningful once one was started).
KeeperCoverage child_keeper_coverage() noexcept;

/// The current keeper's process id; -1 when none runs (never started, or its restart failed).
pid_t child_keeper_pid() noexcept;

}  // namespace tarnwick::platform
