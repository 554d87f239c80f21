// Ending processes and asking the network about a host, where the platforms differ: the
// arguments of one `ping`, the agent's own line of ancestors and its helper processes (never to
// be ended), the POSIX tree kill (the group the pid leads plus its descendants found in /proc)
// and the POSIX kill by name. On Windows the tree and name kills go through `taskkill` instead
// (see spawn.h); the POSIX routines fail there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Windows `ping` form of one echo request to `host` whose reply is awaited at most
/// `timeout_secs` seconds: "-n", "1", "-w", the time in milliseconds, `host`.
std::vector<std::string> ping_args_windows(std::string_view host, std::uint32_t timeout_secs);

/// POSIX (iputils) form of the same request: "-c", "1", "-W", the seconds, `host`.
std::vector<std::string> ping_args_posix(std::string_view host, std::uint32_t timeout_secs);

/// The form of this platform's `ping`.
std::vector<std::string> ping_args(std::string_view host, std::uint32_t timeout_secs);

/// The processes the agent never ends: its own id first, then its parent's and so on up to
/// the first process of the system, each once.
std::vector<std::uint32_t> agent_lineage();

/// The processes the agent runs to keep itself working (the POSIX child keeper; none on
/// Windows, where a job object does that work). A kill treats them as the agent itself.
std::vector<std::uint32_t> agent_helpers();

/// Ends `pid` and every process descended from it (SIGTERM, or SIGKILL when `force`): the
/// process group `pid` leads, when it leads one, and each descendant found through /proc. A
/// group the pid does not lead, or one that holds the agent, one of its helpers or one of its
/// ancestors, is never signalled: the pid and its descendants are then signalled one by one.
/// Fails with the system's text when `pid` itself cannot be signalled (gone, or not the
/// agent's to end). POSIX only.
Result<void> signal_process_tree(std::uint32_t pid, bool force);

/// A match of a kill by name that was not signalled, and why.
struct NameKillRefusal {
    std::uint32_t pid = 0;
    /// Why: a text of its own, or the system's text for the signal's failure.
    std::string reason;
};

/// What a kill by name did.
struct NameKillReport {
    /// The processes that were signalled, in /proc order.
    std::vector<std::uint32_t> signalled;
    /// The matches that were not signalled, in /proc order.
    std::vector<NameKillRefusal> refused;
};

/// Signals (SIGKILL when `force`, else SIGTERM) every process whose command name (the name
/// the process list shows) or executable's file name is exactly `name`; the first process of
/// the system, `agent_lineage` and `agent_helpers` are refused, never signalled. Fails with a
/// NotFound error when /proc cannot be read. POSIX only.
Result<NameKillReport> signal_processes_named(std::string_view name, bool force);

}  // namespace tarnwick::platform
