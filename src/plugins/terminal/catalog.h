// The terminal plugin's tool catalog: the order in which its router hands out the tools, the
// aliases, and the definitions (description and input schema) of the tools whose definitions
// the router writes itself. Tools with a builder of their own define themselves next to their
// handlers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/mod.h"

namespace tarnwick::terminal {

/// Every terminal tool name in the router's order.
inline constexpr std::array<std::string_view, 27> TERMINAL_TOOL_ORDER = {
    "terminal_open",
    "terminal_jobs",
    "terminal_plan",
    "terminal_write",
    "terminal_close",
    "terminal_list",
    "terminal_history",
    "terminal_execute",
    "terminal_list_ports",
    "terminal_resize",
    "terminal_select",
    "terminal_read",
    "terminal_screen",
    "terminal_diag_write",
    "terminal_diag_read",
    "terminal_saved_connections",
    "terminal_connect_saved",
    "terminal_forget_saved",
    "terminal_env",
    "terminal_secret_set",
    "secret_set",
    "terminal_secret_get",
    "secret_get",
    "terminal_secret_delete",
    "secret_delete",
    "terminal_sftp",
    "sftp",
};

/// A tool's description and input schema.
struct ToolDefinition {
    std::string description;
    nlohmann::json input_schema;
};

/// The definition the router writes itself for `name`: terminal_jobs, terminal_plan,
/// terminal_write, terminal_close, terminal_list, terminal_list_ports, terminal_resize,
/// terminal_select, terminal_saved_connections, terminal_connect_saved, terminal_forget_saved
/// and terminal_env. None for any other name.
std::optional<ToolDefinition> router_tool_definition(std::string_view name);

/// The route of one of those tools with `handler`; the name must be one of them.
ToolRoute catalog_route(std::string_view name, ToolHandler handler);

/// One input-schema property: {"type": type} plus "description" when it is not empty.
nlohmann::json schema_property(std::string_view type, std::string_view description = {});

/// {"type":"object","properties":properties} plus "required" when `required` is not empty.
nlohmann::json object_schema(nlohmann::json properties,
                             std::initializer_list<std::string_view> required = {});

}  // namespace tarnwick::terminal
