// The boundary between the MCP protocol layer (streamable HTTP, JSON-RPC, sessions) and the
// agent: every MCP session gets its own McpHandler from the service's factory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "async/cancellation.h"

namespace tarnwick::mcp::protocol {

/// A JSON-RPC error answer.
struct JsonRpcError {
    int code = 0;
    std::string message;
    std::optional<nlohmann::json> data;
};

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

/// The result of one request: the JSON-RPC `result` value or an error.
using RpcOutcome = std::expected<nlohmann::json, JsonRpcError>;
/// The same with the `result` value already as compact JSON text, ready for the wire.
using RpcTextOutcome = std::expected<std::string, JsonRpcError>;

/// What the layer hands the handler with each request.
struct RequestContext {
    /// Fires when the client cancels the request (notifications/cancelled) or the session ends.
    CancellationToken cancel;
    /// The client's `initialize` params, shared by every request of the session; null
    /// before initialization.
    std::shared_ptr<const nlohmann::json> peer_info;
};

/// One MCP session's request handler.
class McpHandler {
  public:
    virtual ~McpHandler() = default;
    /// The initialize result (protocolVersion, capabilities, serverInfo, instructions) for a
    /// client whose initialize params are `params`.
    virtual nlohmann::json initialize(const nlohmann::json& params) = 0;
    /// Any request other than initialize and ping; methods it does not know get
    /// METHOD_NOT_FOUND (the layer itself answers prompts/list, resources/list and
    /// resources/templates/list with empty lists before asking the handler).
    virtual boost::asio::awaitable<RpcOutcome> handle_request(std::string method,
                                                              nlohmann::json params,
                                                              RequestContext context) = 0;
    /// The same request answered with its result already serialised; what the layer calls.
    /// A handler whose results hold large texts overrides it to write each value once,
    /// straight into the text; by default it serialises handle_request's value.
    virtual boost::asio::awaitable<RpcTextOutcome> handle_request_text(std::string method,
                                                                       nlohmann::json params,
                                                                       RequestContext context);
};

using HandlerFactory = std::function<std::shared_ptr<McpHandler>()>;

}  // namespace tarnwick::mcp::protocol
