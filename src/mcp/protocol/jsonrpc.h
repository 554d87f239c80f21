// JSON-RPC 2.0 framing for the MCP protocol layer: parsing incoming messages (with a nesting
// limit) and telling them apart, building answers, and the error-code rule that depends on
// the client's protocol version.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "mcp/protocol/handler.h"

namespace tarnwick::mcp::protocol {

/// Code of the layer's own refusals that have no JSON-RPC code (bad headers, shutdown).
inline constexpr int SERVER_ERROR = -32000;
/// Code of the refusal of a request naming a session this server does not hold.
inline constexpr int SESSION_NOT_FOUND = -32001;
/// "Resource not found" as older protocol versions report it; newer clients expect
/// INVALID_PARAMS instead.
inline constexpr int RESOURCE_NOT_FOUND = -32002;
/// First protocol version whose clients get INVALID_PARAMS in place of RESOURCE_NOT_FOUND.
inline constexpr std::string_view INVALID_PARAMS_FOR_MISSING_FROM = "2026-07-28";

/// Deepest nesting of arrays and objects in a message (the outermost value is level 1).
inline constexpr int MAX_JSON_DEPTH = 128;

enum class MessageKind { Request, Notification, Response, Invalid };

/// One incoming JSON-RPC message, taken apart.
struct IncomingMessage {
    MessageKind kind = MessageKind::Invalid;
    /// The id of a request or response (null when absent or unusable): a string or an
    /// integer, which the answer echoes exactly as sent.
    nlohmann::json id;
    /// The method of a request or notification.
    std::string method;
    /// The params of a request or notification; an empty object when absent.
    nlohmann::json params = nlohmann::json::object();
    /// Why an invalid message is invalid.
    std::string problem;
};

/// Parses a POST body. Text that is not JSON, or that nests deeper than MAX_JSON_DEPTH, is a
/// PARSE_ERROR; the nesting is counted while parsing, so a deeper body is never built.
std::expected<nlohmann::json, JsonRpcError> parse_message(std::string_view text);

/// Takes one JSON-RPC message (a POST body that is not a batch) apart. An id must be a
/// string or an integer that fits 64 bits: other numbers (fractions, exponents, larger
/// integers) could not be echoed as sent and make the message invalid.
IncomingMessage classify_message(nlohmann::json message);

/// The response to request `id`, carrying the outcome's result or error.
nlohmann::json response_message(const nlohmann::json& id, const RpcOutcome& outcome);

/// The wire text of the response to request `id` whose result is already the compact JSON
/// text `result` (or an error): the same bytes as wire_text(response_message(...)).
std::string response_text(const nlohmann::json& id, const RpcTextOutcome& outcome);

/// An error response to request `id` (null when the request's id is unknown).
nlohmann::json error_message(const nlohmann::json& id, const JsonRpcError& error);

/// Rewrites RESOURCE_NOT_FOUND as INVALID_PARAMS for a client whose initialize params name a
/// protocol version at or after INVALID_PARAMS_FOR_MISSING_FROM (compared as byte strings).
/// Without peer information (null) the code stays.
void adapt_error_code(RpcOutcome& outcome, const nlohmann::json* peer_info);
void adapt_error_code(RpcTextOutcome& outcome, const nlohmann::json* peer_info);

/// Compact JSON text for the wire; invalid UTF-8 in strings is replaced, never thrown on.
std::string wire_text(const nlohmann::json& message);

}  // namespace tarnwick::mcp::protocol
