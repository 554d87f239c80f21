// The mcp-client plugin: the four tools that open, use and close the bridge's client session
// to one other MCP server. The plugin holds no state; the session lives in the process-wide
// slot.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "plugins/mcp_client/session.h"
#include "plugins/mod.h"

namespace tarnwick {

/// The default server URL of the http transport.
inline constexpr std::string_view MCP_DEFAULT_URL = "http://127.0.0.1:9229/mcp";

class McpClientPlugin final : public Plugin {
  public:
    std::string id() const override { return "mcp-client"; }
    std::string name() const override { return "MCP Client"; }
    std::string description() const override {
        return "Bridge to local browser MCP servers (playwright-mcp)";
    }
    std::vector<ToolRoute> tool_router() const override;
    /// Disconnects the bridge (its stdio server ends, an http peer is told the session is
    /// over); a call that holds the connection past `deadline` is not waited for.
    boost::asio::awaitable<void> stop(std::chrono::steady_clock::time_point deadline) override;
};

/// The four routes: connect, list, call, disconnect.
std::vector<ToolRoute> mcp_client_tool_list();

/// The mcp_client_connect handler.
boost::asio::awaitable<McpOutcome> mcp_client_connect(nlohmann::json args,
                                                      CancellationToken cancel);

/// The mcp_client_list handler.
boost::asio::awaitable<McpOutcome> mcp_client_list(nlohmann::json args, CancellationToken cancel);

}  // namespace tarnwick
