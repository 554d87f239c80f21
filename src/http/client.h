// The one HTTP client of the agent: every outgoing request (self-registration, downloads,
// probes, relay, tunnel API, update, grants) goes through `perform`, a blocking libcurl
// transfer meant for the blocking pool. Redirects are off unless a caller asks, only http and
// https are spoken, no header (the bearer token included) holds a line break or NUL, a request
// to a loopback host never goes through a proxy, an international host name is sent in its
// ASCII form, and a credential (a bearer token, a credential header, or a body the caller
// marks as one) never travels over plain http except to loopback: such a request is refused
// unsent and the refusal logged once per host. Credentials go only to the origin they were
// set for: once a redirect leaves it, the bearer token, the Cookie header and every credential
// header stay behind, and a credential body is never re-sent there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/cancellation.h"

namespace tarnwick::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The default whole-request time-out.
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};

struct Request {
    std::string method = "GET";
    std::string url{};
    /// Extra request headers, sent as given.
    Headers headers{};
    /// The request body (sent for any method when not empty, or when `method` is POST/PUT).
    std::string body{};
    /// Streams this file as the body instead of `body`.
    std::optional<std::filesystem::path> body_file{};
    /// Whole request, connect included.
    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
    /// Connect phase only; zero leaves libcurl's default.
    std::chrono::milliseconds connect_timeout{0};
    bool follow_redirects = false;
    long max_redirects = 10;
    /// Ignores proxy settings of the environment (a loopback host is always reached directly).
    bool no_proxy = false;
    /// Sent as "Authorization: Bearer …"; the request is refused unless it goes over https or
    /// to a loopback host. Like the Cookie header and every credential header, it goes to the
    /// request's own origin only: a followed redirect to another origin goes on without them,
    /// also after a later redirect back.
    std::optional<std::string> bearer_token{};
    /// The setting `bearer_token` comes from (e.g. "relay_token"), named when the token is
    /// refused for a line break or NUL.
    std::string token_setting{};
    /// The body carries a credential (a device token, a registration key) or the answer will
    /// (an API token): the same rule as for a bearer token, on every hop. A redirect that would
    /// re-send the body to another origin (307, 308) is refused unsent. Headers whose names
    /// are credential names (credential_header) count on their own.
    bool carries_credential = false;
    /// When set, body bytes go here instead of Response::body; returning false stops the
    /// transfer (an Aborted error, unless `stop_is_ok`).
    std::function<bool(std::string_view)> on_body{};
    /// Called with the status of each final (not 1xx) answer once its head is in, before any
    /// of its body; returning false ends the transfer there, unread body and all, and the
    /// Response carries the status and headers.
    std::function<bool(long status)> on_head{};
    bool stop_is_ok = false;
    /// Keeps at most this many body bytes in Response::body; the transfer stops there and
    /// the response is marked truncated.
    std::optional<std::uint64_t> max_body_bytes{};
    /// Cancelling it aborts the transfer (an Aborted error).
    CancellationToken cancel{};
    /// A loopback port that only the device's owner may be reached on: before a connection to
    /// a loopback address on it is made, and again once it is made, the listeners there are
    /// looked up (platform::loopback_listener_owner) and, unless all run as the device's
    /// owner, the request is refused before anything is sent (a Refused error).
    std::optional<std::uint16_t> owner_only_port{};
};

struct Response {
    long status = 0;
    /// The reason phrase of the status line, or the standard one when the server sent none.
    std::string reason;
    /// Header names lower-cased, in arrival order (of the last response when redirected).
    Headers headers;
    std::string body;
    bool truncated = false;
    /// Where a redirect that was not followed points.
    std::optional<std::string> redirect_url;
    /// The URL finally answered.
    std::string effective_url;

    /// The first header named `lower_name`.
    std::optional<std::string> header(std::string_view lower_name) const;
};

/// Why a request failed. After InvalidUrl, Refused, Init and Connect (no connection could be
/// set up: the name, the connection, the proxy or the TLS handshake failed) nothing of the
/// request was sent (when redirects are followed: nothing of the hop that failed).
enum class ErrorKind { InvalidUrl, Refused, Timeout, Connect, Aborted, Transfer, Init };

struct Error {
    ErrorKind kind = ErrorKind::Transfer;
    /// libcurl's text for the failure, or ours for a refusal.
    std::string message;
};

/// Runs one request to its end. Blocking: call it on the blocking pool. An HTTP error status
/// is a Response, not an Error.
std::expected<Response, Error> perform(const Request& request);

/// The standard reason phrase of an HTTP status, or "" for one that has none.
std::string reason_phrase(long status);

/// True for "localhost" and names under ".localhost" (any case; the transfer resolves them to
/// loopback itself), 127.0.0.0/8, ::1 and the IPv4-mapped IPv6 addresses of 127.0.0.0/8
/// (::ffff:127.0.0.1), with or without brackets; a name or IPv4 address may end in the dot of
/// a fully qualified name ("localhost.", "127.0.0.1.").
bool is_loopback_host(std::string_view host);

/// True when two absolute URLs share their origin: the same scheme, host (compared in its
/// ASCII form, without regard to case) and port (a missing port is the scheme's default).
/// False when either does not parse.
bool same_origin(std::string_view a, std::string_view b);

/// The host of an absolute URL, through libcurl's URL parser, without IPv6 brackets and in its
/// ASCII form (platform::host_to_ascii); nothing when the URL does not parse or its host has
/// no ASCII form.
std::optional<std::string> url_host(std::string_view url);

/// The scheme of an absolute URL, lower-cased, through libcurl's URL parser.
std::optional<std::string> url_scheme(std::string_view url);

/// True when a bearer token may be sent to `url`: https, or http to a loopback host.
bool token_allowed(std::string_view url);

/// True for a header name that carries a credential: Authorization, Proxy-Authorization and
/// the names the secret sanitizer takes for sensitive (X-Api-Key, X-Auth-Token ...).
bool credential_header(std::string_view name);

/// True when a header name or value holds CR, LF or NUL, which would end the header line.
bool breaks_header_line(std::string_view text);

/// The text of the rule a refused credential breaks.
inline constexpr std::string_view CREDENTIAL_RULE =
    "credentials travel only over https, or over plain http to a loopback host";

}  // namespace tarnwick::http_client
