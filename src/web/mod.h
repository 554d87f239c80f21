// web/: the agent's web side: the front dispatcher (this header), the JSON API, the event
// streams, the bearer check, and the panel with its assets. It includes plugins/, remote/,
// mcp/, http/, doors/, life/, files/, text/, platform/, async/ and command-core/.
//
// The agent's web side: the front dispatcher that answers every request other than /mcp (panel
// stage, bearer check, body read, JSON API, access log), the request record its stages share,
// and the reply builders and request helpers that every web route uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/exchange.h"
#include "web/auth.h"

namespace tarnwick {

struct ServerState;

namespace web {

/// The one shared state of the web service: the agent's ServerState.
using WebState = ServerState;

/// Largest request body the web API reads.
inline constexpr std::size_t WEB_BODY_LIMIT = 1024 * 1024;
/// Acting requests of the JSON API (every method but GET, HEAD and OPTIONS) in flight at once,
/// counted from the bearer check to the answer; one more is answered 503 "busy" at once.
inline constexpr std::size_t API_MAX_IN_FLIGHT = 64;
/// The error text of that 503.
inline constexpr std::string_view TOO_MANY_IN_FLIGHT =
    "too many requests in flight (max 64); try again later";
/// The log file of the web requests.
inline constexpr std::string_view ACCESS_LOG_FILE = "access.log";

/// What the stages of one request see of it.
struct WebRequest {
    /// Canonical upper-case name, or the method token as received.
    std::string method;
    /// The path of the target exactly as received (no decoding), without the query.
    std::string path;
    /// The text after the first "?", absent when the target has none.
    std::optional<std::string> query;
    /// The request itself, for its headers (and, once read, its body).
    const http::Request* request = nullptr;
    PeerIp peer_ip;
    bool is_loopback = false;
};

/// What an API route returns: a JSON value (sent as 200) or a finished response.
using ApiReply = std::variant<nlohmann::json, http::Response>;

/// A response with `status`, exactly one Content-Type header and `body`.
http::Response web_response(unsigned status, std::string_view content_type, std::string body);

/// 200, application/json, the value as compact JSON.
http::Response json_reply(const nlohmann::json& value);

/// 400 {"code":"invalid_params","error":<message>,"ok":false}.
http::Response invalid_params_reply(std::string_view message);

/// `status` with {"code":<code>,"error":<message>,"ok":false}.
http::Response coded_error_reply(unsigned status, std::string_view code, std::string_view message);

/// The string under `key`, trimmed of white space; absent when missing, not a string or blank.
std::optional<std::string> json_str_field(const nlohmann::json& object, std::string_view key);

/// The raw value of the first "key=" piece of the query (split at "&"); absent when none.
std::optional<std::string> query_param(const std::optional<std::string>& query,
                                       std::string_view key);

/// The Host header without its port, trimmed; absent when missing or not visible ASCII.
std::optional<std::string> request_host(const http::Request& request);

/// An unsigned decimal with an optional leading "+"; none for anything else or an overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

/// True for an IPv4 address in 127.0.0.0/8 and for ::1 (not for a mapped IPv4 address).
bool is_loopback_peer(const PeerIp& peer);

/// How a request stood when it was answered, for the access log.
enum class RequestProof {
    /// It showed the device token (or came on a connection of the owner's).
    Proven,
    /// It proved nothing: refused for want of the token (401), or answered as a public page.
    /// Any account can send these as often as it likes, so their lines are written a few
    /// times a minute per status and counted past that (rate_limited_log.h).
    None,
};

/// Queues "{method} {path} {status} {ms}ms" for access.log in `logs_folder`, except for paths
/// that begin with "/panel" or "/desktop". A background writer appends the queued lines in
/// order, in batches, within a second; the caller never waits for the file. Failures are
/// ignored. Lines of requests that proved nothing past their share of a minute are counted
/// instead, and one line a minute per status says how many more there were.
void access_log_append(const std::filesystem::path& logs_folder, std::string_view method,
                       std::string_view path, unsigned status, std::uint64_t elapsed_ms,
                       RequestProof proof = RequestProof::Proven);

/// Writes every access-log line queued before the call, on the calling thread. Called once
/// the runtime has ended, so that a graceful stop loses no line.
void access_log_flush();

/// Derives the request record of an exchange.
WebRequest make_web_request(const http::HttpExchange& exchange);

/// Answers one request that is not for /mcp: panel stage, bearer check, body read, API
/// dispatch, access log. Every outcome is an HTTP answer.
boost::asio::awaitable<void> web_dispatch(std::shared_ptr<const WebState> state,
                                          http::HttpExchange& exchange);

/// The fallback service of the router: web_dispatch over `state`.
http::HttpHandler web_handler(std::shared_ptr<const WebState> state);

}  // namespace web
}  // namespace tarnwick
