// Calling a tool of the connected server: the request it sends, the one recovery after a
// recycled session, the page URL kept for a later recovery, the screenshot a reply names
// (copied into the evidence folder and returned as a picture) and the action records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command-core/result.h"
#include "plugins/mcp_client/session.h"

namespace tarnwick {

/// {"arguments": arguments, "name": tool}.
nlohmann::json mcp_call_params(std::string_view tool, const nlohmann::json& arguments);

/// The page URL a browser tool's reply reports ("- Page URL: ..."), when it looks like one.
std::optional<std::string> page_url_from_reply(const nlohmann::json& result);

/// "mcp: {tool} {key=value ...}" for the action record, cut to 200 bytes with "…".
std::string call_script_text(std::string_view tool, const nlohmann::json& arguments);

/// The file name of a ".playwright-mcp" screenshot named in a reply as a Markdown link; when
/// the reply names no ".playwright-mcp" path, of the first Markdown link to a ".png", ".jpg"
/// or ".jpeg" file (a server given an output folder names its screenshots so).
std::optional<std::string> screenshot_from_reply(const nlohmann::json& result);

/// The text and image items of a result's "content", one per line.
std::string join_content_items(const nlohmann::json& result);

/// Appends the record of a screenshot copy at `path` and announces the change; the append's
/// error when the record could not be written (nothing is announced then).
Result<void> record_mcp_action(const std::filesystem::path& path,
                               const std::optional<std::string>& run_id);

/// The mcp_client_call tool handler.
boost::asio::awaitable<McpOutcome> mcp_client_call(nlohmann::json args, CancellationToken cancel);

}  // namespace tarnwick
