// The agent's side of the POSIX child keeper, for the spawning core: telling the keeper about
// each new process group or session.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tarnwick::platform {

/// What a reported id names.
enum class KeeperScope : std::int32_t {
    Group = 1,    ///< a process group: its members are killed
    Session = 2,  ///< a session: every process in it is killed, whatever its group
};

/// Tells the keeper that `id` is a process group or session of the agent's. Async-signal-safe:
/// called in a freshly forked child before it runs anything else. Waits at most a moment when
/// the keeper is slow; does nothing when no keeper runs.
void tell_child_keeper(pid_t id, KeeperScope scope) noexcept;

/// The keeper's process id; -1 when none was started.
pid_t child_keeper_pid() noexcept;

}  // namespace tarnwick::platform
