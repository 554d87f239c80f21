// The session tools: terminal_open (opens a session and ties it into the audit log, the
// events, the pre-restart registry, the saved connections and its output drainer) and the
// control tools terminal_list, terminal_select, terminal_close, terminal_write and
// terminal_resize.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command-core/events.h"
#include "plugins/mod.h"
#include "plugins/terminal/mod.h"

namespace tarnwick::terminal {

/// Range of a serial break, in milliseconds.
inline constexpr std::uint64_t BREAK_MIN_MS = 1;
inline constexpr std::uint64_t BREAK_MAX_MS = 5000;

/// The agent event announcing a session opened with `kind` (as given) and `target`; a
/// serial session's carries `serial_baud`, the baud rate its port was opened with.
AgentEvent open_event_for(std::string_view kind, std::string_view target,
                          const std::string& session_id, std::uint32_t serial_baud = 0);

ToolRoute terminal_open_route(const TerminalToolContext& context);
ToolRoute terminal_list_route(const TerminalToolContext& context);
ToolRoute terminal_list_ports_route();
ToolRoute terminal_select_route(const TerminalToolContext& context);
ToolRoute terminal_close_route(const TerminalToolContext& context);
ToolRoute terminal_write_route(const TerminalToolContext& context);
ToolRoute terminal_resize_route(const TerminalToolContext& context);

}  // namespace tarnwick::terminal
