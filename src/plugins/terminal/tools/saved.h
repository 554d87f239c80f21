// The tools over what the agent keeps for reconnecting: terminal_saved_connections,
// terminal_connect_saved (which replays a saved connection's parameters through
// terminal_open) and terminal_forget_saved (which also deletes an SSH connection's stored
// password), and the stored-secret tools terminal_secret_set, terminal_secret_get and
// terminal_secret_delete, each also routed under its short name.
#pragma once

#include <string_view>

#include "plugins/mod.h"
#include "plugins/terminal/catalog.h"
#include "plugins/terminal/mod.h"

namespace tarnwick::terminal {

/// The second placeholder of the unknown-connection text when no entry has a text id.
inline constexpr std::string_view NO_SAVED_CONNECTIONS =
    "(none saved yet \u2014 successful terminal_open calls save automatically; list via "
    "terminal_saved_connections)";

ToolRoute terminal_saved_connections_route(const TerminalToolContext& context);
ToolRoute terminal_connect_saved_route(const TerminalToolContext& context);
ToolRoute terminal_forget_saved_route(const TerminalToolContext& context);

/// The definitions of the secret tools, the same under both names of a tool.
ToolDefinition secret_set_definition();
ToolDefinition secret_get_definition();
ToolDefinition secret_delete_definition();

/// The secret tools under `name` (terminal_secret_set or secret_set, and so on).
ToolRoute secret_set_route(const TerminalToolContext& context, std::string_view name);
ToolRoute secret_get_route(const TerminalToolContext& context, std::string_view name);
ToolRoute secret_delete_route(const TerminalToolContext& context, std::string_view name);

}  // namespace tarnwick::terminal
