// The process tools of the system plugin: the process list (through `tasklist`, or `ps` where
// `tasklist` cannot start; each the system's own, never one found on PATH) with its
// case-insensitive name filter, and the kill by pid (the whole tree) or by exact name (the
// name the list shows, or the executable's file name). The handlers here are blocking; the
// plugin runs them on the blocking pool.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "plugins/mod.h"

namespace tarnwick::system_tools {

/// The process entries of a `tasklist /FO CSV /NH` or `ps -eo pid,comm,rss` listing whose
/// lower-cased name contains `filter` (every entry when it is empty), sorted by pid (stably).
nlohmann::json parse_process_rows(std::string_view listing, std::string_view filter);

/// A process id or memory figure: an optional "+" and ASCII digits, else 0.
std::uint64_t parse_u64_or_zero(std::string_view text);

/// `system_process_list`: the device's processes, optionally filtered by `name`. Where
/// neither program can be started (none in the system's folders, or none that may start with
/// the agent's rights), the error "spawn: {why}" naming what is missing or refused.
ToolOutcome process_list(const nlohmann::json& args);

/// `system_process_kill`: kills the tree of `pid`, then the processes named `name` (exactly;
/// names holding "*" or "?" are refused). The agent, its helpers and its ancestors are never
/// ended. `road` says how names are killed: through `taskkill` and `tasklist` (Windows; the
/// agent's own image name is refused) or by signals found through /proc (POSIX).
nlohmann::json process_kill(const nlohmann::json& args,
                            platform::TreeKill road = platform::TREE_KILL);

}  // namespace tarnwick::system_tools
