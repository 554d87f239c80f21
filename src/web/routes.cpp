// The route table and its matcher.
#include "web/routes.h"

namespace tarnwick::web {

namespace {
// Turns a request's method and path into a route id by scanning a constant table from the top,
// where the first row that fits wins. match_route compares the method and leaves the path to
// path_matches, which applies the row's kind. Row order is therefore part of the behaviour: an
// exact row must stand above a prefix row that would also accept its path. These short aliases
// keep each row on one line.
constexpr MatchKind E = MatchKind::Exact;
constexpr MatchKind L = MatchKind::PrefixAndLonger;
constexpr MatchKind P = MatchKind::Prefix;
constexpr MatchKind S = MatchKind::PrefixAndSuffix;
constexpr AccessClass PUB = AccessClass::Public;
constexpr AccessClass PANEL = AccessClass::PanelWithBearer;
constexpr AccessClass API = AccessClass::ApiWithBearer;
constexpr AccessClass MCP = AccessClass::Mcp;

bool path_matches(const RouteEntry& row, std::string_view path) {
    // Every kind needs the prefix, so the cases below test only what is left; for an exact row,
    // equal length then means equal text.
    if (!path.starts_with(row.path)) return false;
    switch (row.kind) {
        case MatchKind::Exact:
            return path.size() == row.path.size();
        case MatchKind::PrefixAndLonger:
            // "/api/sessions/" has 14 characters and fails its own row, while "/api/sessions/a"
            // with 15 passes, so something always follows the prefix.
            return path.size() > row.path.size();
        case MatchKind::Prefix:
            return true;
        case MatchKind::PrefixAndSuffix:
            // Prefix and suffix may share the slash: "/api/sessions/control" has 21 characters and
            // matches, though the two parts add up to 22. Code that cuts out the middle must allow
            // for that.
            return path.ends_with(row.suffix);
    }
    // Reached only when kind holds a value outside the four enumerators.
    return false;
}
}  // namespace

// clang-format off
const std::array<RouteEntry, 42> ROUTE_TABLE = {{
    {E, "/api/spec", "", "GET", API, 0},
    {E, "/api/status", "", "GET", API, 1},
    {E, "/api/sessions", "", "GET", API, 2},
    {L, "/api/sessions/", "", "GET", API, 3},
    {E, "/api/logs", "", "GET", API, 4},
    {E, "/api/boots", "", "GET", API, 5},
    {E, "/api/vitals/history", "", "GET", API, 6},
    {E, "/api/update", "", "GET", API, 7},
    {E, "/api/monitors", "", "GET", API, 8},
    {E, "/api/run/mark-exit", "", "POST", API, 9},
    {E, "/api/monitors/add", "", "POST", API, 10},
    {E, "/api/monitors/remove", "", "POST", API, 11},
    {E, "/api/monitors/probe", "", "POST", API, 12},
    {S, "/api/sessions/", "/control", "POST", API, 13},
    {S, "/api/sessions/", "/approval", "POST", API, 14},
    {S, "/api/sessions/", "/grants", "POST", API, 15},
    {E, "/api/events/poll", "", "GET", API, 16},
    {E, "/api/settings", "", "GET", API, 17},
    {E, "/api/settings", "", "PUT", API, 18},
    {E, "/api/gateway/connect", "", "POST", API, 19},
    {E, "/api/plugins/status", "", "GET", API, 20},
    {E, "/api/plugins/playwright/start", "", "POST", API, 21},
    {E, "/api/plugins/playwright/stop", "", "POST", API, 22},
    {P, "/api/tools/", "", "POST", API, 23},
    {E, "/api/events", "", "GET", PANEL, 24},
    {E, "/api/events/term", "", "GET", PANEL, 25},
    {E, "/api/browser/pwshots", "", "GET", PANEL, 26},
    {E, "/api/browser/pwshot", "", "GET", PANEL, 27},
    {E, "/api/browser/actions", "", "GET", PANEL, 28},
    {E, "/api/operation", "", "GET", PANEL, 29},
    {E, "/mcp", "", "GET", MCP, 30},
    {E, "/mcp", "", "POST", MCP, 30},
    {E, "/panel", "", "GET", PUB, 31},
    {E, "/panel/", "", "GET", PUB, 31},
    {E, "/desktop", "", "GET", PUB, 31},
    {E, "/desktop/", "", "GET", PUB, 31},
    {P, "/panel/", "", "GET", PUB, 32},
    {P, "/desktop/", "", "GET", PUB, 32},
    {P, "/panel/", "", "OPTIONS", PUB, 33},
    {P, "/desktop/", "", "OPTIONS", PUB, 33},
    {E, "/", "", "GET", PUB, 34},
    {E, "/.well-known/oauth-protected-resource", "", "GET", PUB, 35},
}};
// clang-format on

std::uint8_t match_route(std::string_view method, std::string_view path) {
    // GET "/panel/" stops at the exact row with id 31, while "/panel/x" falls through to the
    // prefix row with id 32. The method also separates rows: "/api/sessions/a/control" gives 3 for
    // GET and 13 for POST.
    for (const RouteEntry& row : ROUTE_TABLE) {
        if (row.method == method && path_matches(row, path)) return row.id;
    }
    // A known path with an unlisted method ends here too, such as DELETE "/api/settings", so the
    // result does not tell a wrong method from an unknown path.
    return NO_ROUTE;
}

}  // namespace tarnwick::web
