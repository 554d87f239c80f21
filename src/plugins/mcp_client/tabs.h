// Desktop-view tab selection: right after a connect, make the page the embedded desktop view
// shows the browser MCP server's current tab. Best effort; every step goes to mcp_diag.log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tarnwick {

/// The text of a tab-list result: its "result" text, the value itself as text, or the text
/// items of "/result/content" then "/content", each followed by a line feed.
std::optional<std::string> tab_list_text(const nlohmann::json& value);

/// The first tab line naming an http page that is not one of the desktop's own.
std::optional<std::uint64_t> find_view_tab(std::string_view text);

/// The first tab line naming one of the desktop's own pages.
std::optional<std::uint64_t> find_desktop_tab(std::string_view text);

/// Runs the selection when `browser_tabs_present` and the desktop view is attached; never
/// fails. The session is out of the slot while it works.
boost::asio::awaitable<void> select_embedded_view_tab(bool browser_tabs_present);

}  // namespace tarnwick
