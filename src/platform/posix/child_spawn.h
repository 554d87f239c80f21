// The POSIX core under the process helper and the pty layer: fork and exec of a prepared
// plan, the table of children the agent owns, the background reaper and group kills.
//
// All forks happen on one long-lived spawner thread. PR_SET_PDEATHSIG fires when the thread
// that forked the child ends, not when the process does, so forking from short-lived or pool
// threads would kill children early.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command-core/result.h"
#include "platform/process.h"

namespace tarnwick::platform {

/// Everything one exec needs, built before the fork so that the child makes only
/// async-signal-safe calls.
struct ExecPlan {
    /// The program as given (for messages).
    std::string program;
    /// The resolved path handed to execve.
    std::string path;
    std::vector<std::string> argv;
    /// "NAME=value" entries.
    std::vector<std::string> envp;
    std::optional<std::string> cwd;
    /// Descriptor to install as standard input, output, error; -1 keeps the agent's.
    int stdio[3] = {-1, -1, -1};
    /// When >= 0: the child starts a new session with this terminal as its controlling
    /// terminal (a pty slave); otherwise it starts a new process group.
    int controlling_tty = -1;
    /// The program becomes the subreaper of what it starts (kept across exec): a descendant
    /// whose parent ended is re-parented to it, so its tree stays whole while it runs.
    bool child_subreaper = false;
    /// The child runs with the private mask (077) instead of the users' one.
    bool private_mask = false;
};

/// Which part of starting a child failed.
enum class SpawnStage { Setup, Chdir, Exec };

/// A spawn failure: the stage and the errno.
struct SpawnFailure {
    SpawnStage stage;
    int err;
};

/// In a forked child before exec: unblocks every signal and restores default dispositions.
/// Async-signal-safe.
void reset_signals_for_exec() noexcept;

/// In a forked child before exec: closes every descriptor from `first` on (up to `max_fd`
/// where the system cannot close a range at once). Async-signal-safe.
void close_descriptors_from(int first, int max_fd) noexcept;

/// Forks and execs `plan` on the spawner thread and waits until the exec succeeded or
/// failed. The new process is recorded as owned until its Child releases it; its process
/// group or session is told to the child keeper before the program runs.
std::expected<pid_t, SpawnFailure> spawn_plan(const ExecPlan& plan);

/// The exit code of `pid` when it has ended, without reaping it (so its process group id
/// cannot be reused while its Child lives); none while it runs. `block` waits for the end.
Result<std::optional<int>> peek_exit(pid_t pid, bool block);

/// Lets go of an owned child: reaps it when it has ended, else hands it to the background
/// reaper.
void release_owned_child(pid_t pid);

/// SIGKILL to the process group `pgid`; a group that is gone counts as success.
Result<void> kill_process_group(pid_t pgid);

/// SIGKILL to every process of session `sid` (and its group), found through /proc; catches
/// the jobs an interactive shell put into groups of their own.
void kill_session(pid_t sid);

/// The fields of /proc/<pid>/stat that the process helpers read.
struct ProcStat {
    pid_t pid = 0;
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    /// The kernel's flags of the process (PF_*).
    unsigned long flags = 0;
    /// Clock ticks after boot at which the process started: with the pid, an identity that a
    /// reused pid does not share.
    unsigned long long start_time = 0;
};

/// The flag of a kernel thread in ProcStat::flags: no program of its own, deaf to signals.
inline constexpr unsigned long PROC_KERNEL_THREAD = 0x00200000;

/// The stat fields of `pid`; none when it is gone or unreadable.
std::optional<ProcStat> read_proc_stat(pid_t pid);

/// Calls `fn` for every process listed in /proc; false when /proc cannot be read.
bool for_each_process(const std::function<void(const ProcStat&)>& fn);

/// A process as a tree kill remembers it: with the start time, which a reused pid lacks.
struct ProcIdentity {
    pid_t pid = 0;
    unsigned long long start_time = 0;
    bool operator==(const ProcIdentity&) const = default;
};

/// The running processes below `root` and below each of `known` that still runs (those
/// included), parents before children; `spared` and what it started are left out. Zombies
/// are not listed.
std::vector<ProcIdentity> running_descendants(pid_t root, const std::vector<ProcIdentity>& known,
                                              pid_t spared = 0);

/// Makes the agent the child subreaper: it becomes the parent of every process its children
/// leave behind, and a background thread reaps those orphans (and starts another child keeper
/// when the keeper ends). Called once at start.
Result<void> become_child_subreaper();

/// Kills the process group (or session) of every child started here that has not been
/// reaped yet.
void kill_all_child_groups();

/// Kills every process below the agent but `spared` (and what it started): the child groups,
/// then the descendants found through /proc, round after round until a round finds none it
/// had not seen (a fork during the kill is caught so).
void kill_all_descendants(pid_t spared);

}  // namespace tarnwick::platform
