// The table of every HTTP route the agent serves and the matcher that the JSON API's
// dispatcher switches on.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarnwick::web {

/// How a row's path is compared with the request's.
enum class MatchKind : std::uint8_t {
    /// The path equals `path`.
    Exact = 0,
    /// The path begins with `path` and is longer.
    PrefixAndLonger = 1,
    /// The path begins with `path`.
    Prefix = 2,
    /// The path begins with `path` and ends with `suffix` (the two may overlap).
    PrefixAndSuffix = 3,
};

/// Who answers a route.
enum class AccessClass : std::uint8_t {
    Public = 0,
    PanelWithBearer = 1,
    ApiWithBearer = 2,
    Mcp = 3,
};

/// One row of the route table.
struct RouteEntry {
    MatchKind kind;
    std::string_view path;
    std::string_view suffix;
    std::string_view method;
    AccessClass access;
    std::uint8_t id;
};

/// The id of no route.
inline constexpr std::uint8_t NO_ROUTE = 255;
/// Ids up to this one are answered by the JSON API's dispatcher.
inline constexpr std::uint8_t LAST_API_ROUTE = 23;

/// Route ids the dispatcher switches on.
namespace route {
inline constexpr std::uint8_t SPEC = 0, STATUS = 1, SESSIONS = 2, SESSION_DETAIL = 3, LOGS = 4,
                              BOOTS = 5, VITALS_HISTORY = 6, UPDATE = 7, MONITORS = 8,
                              MARK_EXIT = 9, MONITORS_ADD = 10, MONITORS_REMOVE = 11,
                              MONITORS_PROBE = 12, SESSION_CONTROL = 13, SESSION_APPROVAL = 14,
                              SESSION_GRANTS = 15, EVENTS_POLL = 16, SETTINGS_GET = 17,
                              SETTINGS_PUT = 18, GATEWAY_CONNECT = 19, PLUGINS_STATUS = 20,
                              PLAYWRIGHT_START = 21, PLAYWRIGHT_STOP = 22, TOOL_CALL = 23;
}  // namespace route

/// The 42 rows, in scan order.
extern const std::array<RouteEntry, 42> ROUTE_TABLE;

/// The id of the first row whose method equals `method` exactly and whose path test passes on
/// the raw `path`; NO_ROUTE when none does.
std::uint8_t match_route(std::string_view method, std::string_view path);

}  // namespace tarnwick::web
