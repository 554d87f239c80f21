// The MCP protocol server over streamable HTTP: stateful sessions in an in-memory store,
// one JSON-RPC message per POST, answers on server-sent-event streams, the session's
// standalone event stream on GET, session end on DELETE. The agent's logic lives behind
// the McpHandler each session gets from the factory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "async/cancellation.h"
#include "http/exchange.h"
#include "mcp/protocol/handler.h"
#include "mcp/protocol/session_store.h"

namespace tarnwick::mcp::protocol {

/// Interval of the comment lines that keep an idle event stream open.
inline constexpr std::chrono::seconds SSE_KEEP_ALIVE_INTERVAL{15};
/// Reconnection delay announced to clients on every event stream.
inline constexpr std::chrono::milliseconds SSE_RETRY_INTERVAL{3000};
/// Largest POST body taken as one JSON-RPC message.
inline constexpr std::size_t DEFAULT_MESSAGE_LIMIT = 4 * 1024 * 1024;
/// Protocol versions accepted in the MCP-Protocol-Version header (besides the one a session
/// agreed on).
inline constexpr std::string_view SUPPORTED_PROTOCOL_VERSIONS[] = {
    "2024-10-07", "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

struct McpSettings {
    std::chrono::steady_clock::duration keep_alive = SSE_KEEP_ALIVE_INTERVAL;
    std::chrono::milliseconds retry = SSE_RETRY_INTERVAL;
    /// Accepted Host header names (without port, compared without case); empty: no check.
    std::vector<std::string> allowed_hosts = {"localhost", "127.0.0.1", "::1"};
    /// Origin header values accepted besides the service's own origins (compared without
    /// case). A request naming any other origin gets 403; requests without an Origin header
    /// always pass.
    std::vector<std::string> allowed_origins;
    /// Cancelling it ends every session of the service and their event streams.
    CancellationToken cancellation;
    std::size_t body_limit = DEFAULT_MESSAGE_LIMIT;
    std::size_t max_sessions = DEFAULT_MAX_SESSIONS;
};

/// The MCP service. Copies share one service (sessions and settings).
class McpService {
  public:
    McpService(HandlerFactory factory, McpSettings settings);

    /// Answers one HTTP exchange on the MCP endpoint (every method; POST, GET and DELETE are
    /// served, others get 405). Never throws for bad input.
    boost::asio::awaitable<void> serve(http::HttpExchange& exchange) const;

    /// The service as an HTTP handler (holds a copy of the service).
    http::HttpHandler handler() const;

    /// Number of open sessions.
    std::size_t session_count() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::mcp::protocol
