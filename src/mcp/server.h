// mcp/: the Model Context Protocol: the JSON-RPC and session layer in protocol/ (the server
// side, event streams, the stdio client of other servers), and the agent's endpoint at /mcp with
// its server (this header) and diagnostics log. Beside http/, doors/, life/, files/, text/,
// platform/, async/ and command-core/, it includes plugins/ for the tool registry and web/ for
// the endpoint's bearer check.
//
// The agent's side of its MCP endpoint: the server identity every session receives, the
// per-session request handler that lists the registry's tools and dispatches tool calls to
// them (cancellation race, panic guard, one mcp_diag line per call), the process-wide list
// of notification sinks, and the text of an unresolvable listen host.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "command-core/events.h"
#include "command-core/result.h"
#include "mcp/protocol/handler.h"
#include "plugins/mod.h"

namespace tarnwick::mcp {

/// The newest protocol version the agent speaks: the answer to a client that asks for one the
/// agent does not serve.
inline constexpr std::string_view MCP_PROTOCOL_VERSION = "2025-11-25";
/// The revisions the agent serves (its tool surface is the same in each): a client asking for
/// one of them is answered with it.
inline constexpr std::string_view SERVED_PROTOCOL_VERSIONS[] = {"2025-03-26", "2025-06-18",
                                                                "2025-11-25"};
inline constexpr std::string_view SERVER_NAME = "tarnwick-agent";
inline constexpr std::string_view SERVER_TITLE = "Tarnwick Agent";
inline constexpr std::string_view SERVER_INSTRUCTIONS =
    "Tarnwick Command device access: Terminal (PTY/SSH/Serial) tools.";
/// An error text in the diagnostics line is cut to this many bytes.
inline constexpr std::size_t DIAG_ERROR_MAX_BYTES = 120;

/// The initialize result: protocol version, tools-only capabilities, the server's name, title
/// and version, and the instructions. A fresh value on every call.
nlohmann::json server_info(std::string_view protocol_version = MCP_PROTOCOL_VERSION);

/// The version an initialize is answered with: the client's `protocolVersion` when it is one
/// of SERVED_PROTOCOL_VERSIONS, else MCP_PROTOCOL_VERSION.
std::string_view negotiate_protocol_version(const nlohmann::json& initialize_params);

/// Adds a sink to the process-wide notification sink list; earlier sinks stay.
void register_event_publisher(EventSink sink);

/// A copy of the process-wide notification sink list, in the order the sinks were added.
std::vector<EventSink> event_publishers();

/// The error "cannot resolve host {host}: {error}".
Error host_resolve_error(std::string_view host, const std::error_code& error);

/// The status part of a diagnostics line: "ok", or "error=" and the error's text cut to 120
/// bytes on a character boundary.
std::string diag_status(const ToolOutcome& outcome);

/// The MCP call result of an outcome: one text item holding the value as compact JSON, or
/// the error's text with isError set.
nlohmann::json call_result(const ToolOutcome& outcome);

/// The compact JSON text of call_result(outcome), the same bytes, with the value serialised
/// once, straight into its escaped place in the text.
std::string call_result_text(const ToolOutcome& outcome);

/// Receives each diagnostics message (without its time stamp).
using DiagSink = std::function<void(std::string_view)>;

/// The request handler of one MCP session, over the shared server state. Requests of one
/// session may run concurrently; the handler keeps nothing between calls.
class McpRequestHandler final : public protocol::McpHandler {
  public:
    /// `diag` receives the "[call] ..." lines; by default they go to mcp_diag.log.
    explicit McpRequestHandler(std::shared_ptr<const ServerState> state, DiagSink diag = {});

    nlohmann::json initialize(const nlohmann::json& params) override;
    boost::asio::awaitable<protocol::RpcOutcome> handle_request(
        std::string method, nlohmann::json params, protocol::RequestContext context) override;
    /// As handle_request; a tool call's result is written with call_result_text.
    boost::asio::awaitable<protocol::RpcTextOutcome> handle_request_text(
        std::string method, nlohmann::json params, protocol::RequestContext context) override;

    /// tools/list: the definitions of all plugins' tools, each name once, at its last place.
    nlohmann::json list_tools() const;

    /// tools/call: runs the named tool against the request's cancellation and answers its
    /// call result, or a JSON-RPC error when the call cannot start.
    boost::asio::awaitable<protocol::RpcOutcome> dispatch_tool_call(
        nlohmann::json params, protocol::RequestContext context);

  private:
    /// Runs the named tool; a JSON-RPC error when the call cannot start.
    boost::asio::awaitable<std::expected<ToolOutcome, protocol::JsonRpcError>> run_tool_call(
        nlohmann::json params, protocol::RequestContext context);

    std::shared_ptr<const ServerState> state_;
    DiagSink diag_;
};

/// A factory giving every new MCP session its own handler over `state`.
protocol::HandlerFactory mcp_handler_factory(std::shared_ptr<const ServerState> state,
                                             DiagSink diag = {});

}  // namespace tarnwick::mcp
