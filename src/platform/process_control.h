// Ending processes and asking the network about a host, where the platforms differ: the
// arguments of one `ping`, the agent's own line of ancestors (never to be ended), the POSIX tree
// kill (the group the pid leads plus its descendants found in /proc) and the POSIX kill by
// executable name. On Windows the tree and name kills go through `taskkill` instead (see spawn.h);
// the POSIX routines fail there.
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

/// Ends `pid` and every process descended from it (SIGTERM, or SIGKILL when `force`): the
/// process group `pid` leads, when it leads one, and each descendant found through /proc. A
/// group the pid does not lead, or the agent's own group, is never signalled. Fails with the
/// system's text when `pid` itself cannot be signalled (gone, or not the agent's to end). POSIX
/// only.
Result<void> signal_process_tree(std::uint32_t pid, bool force);

/// What a kill by executable name did.
struct NameKillReport {
    /// The processes that were signalled, in /proc order.
    std::vector<std::uint32_t> signalled;
    /// The matches the signal could not reach (EPERM), in /proc order.
    std::vector<std::uint32_t> refused;
    /// The system's text for the refusal, when there was one.
    std::string refusal;
};

/// Signals (SIGKILL when `force`, else SIGTERM) every process whose executable's file name is
/// exactly `name`; the first process of the system and `agent_lineage` are counted as refused,
/// never signalled. Fails with a NotFound error when /proc cannot be read. POSIX only.
Result<NameKillReport> signal_processes_named(std::string_view name, bool force);

}  // namespace tarnwick::platform
