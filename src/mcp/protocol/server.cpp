// Streamable HTTP for MCP: request checks, session handling, event-stream answers, and the
// coroutine that runs each request next to the stream that waits for its answer.
#include "mcp/protocol/server.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "async/cancellation_asio.h"
#include "files/logging.h"
#include "mcp/protocol/jsonrpc.h"

namespace tarnwick::mcp::protocol {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace bhttp = boost::beast::http;
using nlohmann::json;

namespace {

constexpr std::string_view SESSION_HEADER = "Mcp-Session-Id";
constexpr std::string_view VERSION_HEADER = "MCP-Protocol-Version";
constexpr std::string_view KEEP_ALIVE_COMMENT = ": keep-alive\n\n";
constexpr std::string_view ALLOWED_METHODS = "GET, POST, DELETE";
/// How long a request's answer is awaited before its event stream is opened; most tool calls
/// answer well within it.
constexpr std::chrono::steady_clock::duration WHOLE_ANSWER_WAIT = std::chrono::milliseconds(10);

spdlog::logger& log() {
    static const auto logger = component_logger("mcp");
    return *logger;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

/// The media type of a Content-Type value, without parameters, in lower case.
std::string media_type(std::string_view content_type) {
    return lower(trim(content_type.substr(0, content_type.find(';'))));
}

/// Whether the client takes an event stream as answer. Clients that name only JSON get a
/// plain JSON body; no Accept header at all means anything goes.
bool wants_event_stream(const http::Request& request) {
    auto accept = request[bhttp::field::accept];
    if (trim(accept).empty()) return true;
    std::string value = lower(accept);
    return value.find("text/event-stream") != std::string::npos ||
           value.find("text/*") != std::string::npos || value.find("*/*") != std::string::npos;
}

/// The host name of a Host header value: without port, IPv6 literals without brackets.
std::string host_name(std::string_view host) {
    host = trim(host);
    if (host.starts_with('[')) {
        auto end = host.find(']');
        return lower(
            host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    auto colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return lower(host);
}

/// One origin: scheme, host and port. Hosts are in lower case, IP literals in their
/// canonical text (IPv6 without brackets).
struct Origin {
    std::string scheme;
    std::string host;
    unsigned port = 0;
    bool operator==(const Origin&) const = default;
};

unsigned default_port(std::string_view scheme) {
    return scheme == "https" ? 443 : 80;
}

/// The address itself, or the IPv4 address an IPv4-mapped IPv6 address stands for (what a
/// dual-stack listener sees of IPv4 peers).
asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

/// The origin of `scheme` and an authority "host[:port]" (a Host header value, or the part
/// of an Origin after the scheme); none when the authority is malformed.
std::optional<Origin> parse_authority(std::string scheme, std::string_view authority) {
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto end = authority.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, end - 1);
        std::string_view rest = authority.substr(end + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
    }
    if (host.empty() || host.find_first_of("/?#@[] \t") != std::string_view::npos) {
        return std::nullopt;
    }
    Origin origin;
    origin.port = default_port(scheme);
    origin.scheme = std::move(scheme);
    origin.host = lower(host);
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        origin.port = static_cast<unsigned>(std::stoul(std::string(port)));
        if (origin.port == 0 || origin.port > 65535) return std::nullopt;
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(origin.host, ec);
    if (!ec) {
        origin.host = unmapped(address).to_string();
    } else if (authority.starts_with('[')) {
        return std::nullopt;
    }
    return origin;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

/// An Origin header value ("scheme://host[:port]", http or https); none for anything else,
/// "null" included.
std::optional<Origin> parse_origin(std::string_view value) {
    const auto separator = value.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    std::string scheme = lower(value.substr(0, separator));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    return parse_authority(std::move(scheme), value.substr(separator + 3));
}

/// Whether `origin` is the agent's own as this request reached it: the origin of the Host
/// header (https when a proxy in front says so), or the listener's address and port, which
/// on loopback may also be named localhost, 127.0.0.1 or [::1]. On a loopback connection a
/// Host that is a domain name does not count: a page whose name was rebound to 127.0.0.1
/// sends its own name as both Host and Origin.
bool own_origin(const http::HttpExchange& exchange, const Origin& origin) {
    const auto& request = exchange.request();
    const auto local = unmapped(exchange.local_address());
    if (auto host = trim(request[bhttp::field::host]); !host.empty()) {
        const std::string scheme = request["X-Forwarded-Proto"] == "https" ? "https" : "http";
        if (parse_authority(scheme, host) == origin &&
            (!local.is_loopback() || origin.host == "localhost" || is_ip_literal(origin.host)))
            return true;
    }
    if (local.is_unspecified() || origin.scheme != "http" || origin.port != exchange.local_port()) {
        return false;
    }
    if (origin.host == local.to_string()) return true;
    return local.is_loopback() &&
           (origin.host == "localhost" || origin.host == "127.0.0.1" || origin.host == "::1");
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& entry) { return lower(entry) == value; });
}

std::string header_value(const http::Request& request, std::string_view name) {
    return std::string(trim(request[name]));
}

http::Response json_response(bhttp::status status, unsigned version, std::string body_text) {
    http::Response response{status, version};
    response.set(bhttp::field::content_type, "application/json");
    response.body() = std::move(body_text);
    return response;
}

http::Response json_response(bhttp::status status, unsigned version, const json& body) {
    return json_response(status, version, wire_text(body));
}

http::ResponseHeader event_stream_header() {
    http::ResponseHeader header;
    header.result(bhttp::status::ok);
    header.set(bhttp::field::content_type, "text/event-stream");
    header.set(bhttp::field::cache_control, "no-cache");
    return header;
}

/// A refusal with a JSON-RPC error body.
struct Refusal {
    bhttp::status status;
    int code;
    std::string message;
    json id = nullptr;
};

// Callers pass plain values, never braced aggregates: GCC 12 mishandles braced temporaries
// inside co_await expressions.
asio::awaitable<void> refuse(http::HttpExchange& exchange, bhttp::status status, int code,
                             std::string message, json id = nullptr) {
    auto response = json_response(status, exchange.request().version(),
                                  error_message(id, JsonRpcError{code, std::move(message), {}}));
    if (status == bhttp::status::method_not_allowed) {
        response.set(bhttp::field::allow, ALLOWED_METHODS);
    }
    co_await exchange.respond(std::move(response));
}

asio::awaitable<void> refuse(http::HttpExchange& exchange, const Refusal& refusal) {
    return refuse(exchange, refusal.status, refusal.code, refusal.message, refusal.id);
}

Refusal missing_session(json id = nullptr) {
    return {bhttp::status::bad_request, SERVER_ERROR,
            "Bad Request: Mcp-Session-Id header is required", std::move(id)};
}

Refusal unknown_session(json id = nullptr) {
    return {bhttp::status::not_found, SESSION_NOT_FOUND, "Session not found", std::move(id)};
}

}  // namespace

asio::awaitable<RpcTextOutcome> McpHandler::handle_request_text(std::string method, json params,
                                                                RequestContext context) {
    RpcOutcome outcome =
        co_await handle_request(std::move(method), std::move(params), std::move(context));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return wire_text(*outcome);
}

struct McpService::Impl {
    Impl(HandlerFactory f, McpSettings s)
        : factory(std::move(f)), settings(std::move(s)), store(settings.max_sessions) {}
    ~Impl() { settings.cancellation.remove_callback(cancel_callback); }

    HandlerFactory factory;
    McpSettings settings;
    SessionStore store;
    std::atomic<std::uint64_t> next_event_id{1};
    std::uint64_t cancel_callback = 0;

    std::string event_text(std::string_view message_text) {
        return fmt::format("id: {}\nretry: {}\nevent: message\ndata: {}\n\n", next_event_id++,
                           settings.retry.count(), message_text);
    }

    std::optional<Refusal> check_origin(const http::HttpExchange& exchange) const {
        const auto& request = exchange.request();
        if (!settings.allowed_hosts.empty()) {
            auto host = request[bhttp::field::host];
            if (host.empty() || !listed(settings.allowed_hosts, host_name(host))) {
                return Refusal{bhttp::status::forbidden, SERVER_ERROR,
                               "Forbidden: Host header is not allowed"};
            }
        }
        // A browser names the page a request comes from: pages of other sites get 403. A
        // page served under the name the request itself uses (its Host) passes, so that the
        // agent's own pages work whatever name the browser reached them by; the device
        // token still stands between such a page and the service.
        if (auto origin = trim(request[bhttp::field::origin]); !origin.empty()) {
            const auto parsed = parse_origin(origin);
            if (!(parsed && own_origin(exchange, *parsed)) &&
                !listed(settings.allowed_origins, lower(origin))) {
                return Refusal{bhttp::status::forbidden, SERVER_ERROR,
                               "Forbidden: Origin is not allowed"};
            }
        }
        return std::nullopt;
    }

    /// The MCP-Protocol-Version header may be absent; present, it must name a version this
    /// layer knows or the one the session agreed on.
    static std::optional<Refusal> check_version(const http::Request& request,
                                                const Session& session, const json& id) {
        std::string version = header_value(request, VERSION_HEADER);
        if (version.empty() || version == session.protocol_version()) return std::nullopt;
        for (auto known : SUPPORTED_PROTOCOL_VERSIONS) {
            if (version == known) return std::nullopt;
        }
        std::string supported;
        for (auto known : SUPPORTED_PROTOCOL_VERSIONS) {
            if (!supported.empty()) supported += ", ";
            supported += known;
        }
        return Refusal{bhttp::status::bad_request, SERVER_ERROR,
                       fmt::format("Bad Request: Unsupported protocol version: {} (supported "
                                   "versions: {})",
                                   version, supported),
                       id};
    }

    /// Sends the answer to a request that needs no handler work: as one whole response, an
    /// event stream holding the one event when the client takes streams.
    asio::awaitable<void> answer_now(http::HttpExchange& exchange, json message, bool stream,
                                     const std::string* session_id) {
        auto response =
            stream ? whole_event_stream(exchange, wire_text(message))
                   : json_response(bhttp::status::ok, exchange.request().version(), message);
        if (session_id) response.set(SESSION_HEADER, *session_id);
        co_await exchange.respond(std::move(response));
    }

    /// An event stream that holds only `message_text` (none for an empty text), sent as one
    /// whole response: one write, where a stream takes three (its header, the event, its end).
    http::Response whole_event_stream(const http::HttpExchange& exchange,
                                      std::string_view message_text) {
        http::Response whole{bhttp::status::ok, exchange.request().version()};
        whole.set(bhttp::field::content_type, "text/event-stream");
        whole.set(bhttp::field::cache_control, "no-cache");
        if (!message_text.empty()) whole.body() = event_text(message_text);
        return whole;
    }

    /// The id of the request a POST carries, for an error answer to it that comes before the
    /// message is taken apart: null for other methods, a body over the limit or not JSON, a
    /// batch, a notification or a response.
    json readable_request_id(const http::Request& request) const {
        if (request.method() != bhttp::verb::post || request.body().size() > settings.body_limit)
            return nullptr;
        auto parsed = parse_message(request.body());
        if (!parsed || parsed->is_array()) return nullptr;
        IncomingMessage message = classify_message(std::move(*parsed));
        if (message.kind != MessageKind::Request && message.kind != MessageKind::Invalid)
            return nullptr;
        return std::move(message.id);
    }

    asio::awaitable<void> serve(http::HttpExchange& exchange) {
        const auto& request = exchange.request();
        if (settings.cancellation.is_cancelled()) {
            co_await refuse(exchange, bhttp::status::service_unavailable, SERVER_ERROR,
                            "Service Unavailable: the server is shutting down",
                            readable_request_id(request));
            co_return;
        }
        if (auto refusal = check_origin(exchange)) {
            refusal->id = readable_request_id(request);
            co_await refuse(exchange, std::move(*refusal));
            co_return;
        }
        switch (request.method()) {
            case bhttp::verb::post:
                co_await post(exchange);
                break;
            case bhttp::verb::get:
                co_await open_stream(exchange);
                break;
            case bhttp::verb::delete_:
                co_await end_session(exchange);
                break;
            default:
                co_await refuse(exchange, bhttp::status::method_not_allowed, SERVER_ERROR,
                                "Method not allowed.");
        }
    }

    asio::awaitable<void> post(http::HttpExchange& exchange) {
        const auto& request = exchange.request();
        if (media_type(request[bhttp::field::content_type]) != "application/json") {
            co_await refuse(exchange, bhttp::status::unsupported_media_type, SERVER_ERROR,
                            "Unsupported Media Type: Content-Type must be application/json",
                            readable_request_id(request));
            co_return;
        }
        if (request.body().size() > settings.body_limit) {
            co_await refuse(exchange, bhttp::status::payload_too_large, SERVER_ERROR,
                            fmt::format("Payload Too Large: a message may have at most {} bytes",
                                        settings.body_limit));
            co_return;
        }
        auto parsed = parse_message(request.body());
        if (!parsed) {
            co_await refuse(exchange, bhttp::status::bad_request, parsed.error().code,
                            std::move(parsed.error().message));
            co_return;
        }
        json body = std::move(*parsed);
        if (body.is_array()) {
            co_await refuse(exchange, bhttp::status::bad_request, INVALID_REQUEST,
                            "Invalid Request: batches are not supported");
            co_return;
        }
        IncomingMessage message = classify_message(std::move(body));
        if (message.kind == MessageKind::Invalid) {
            co_await refuse(exchange, bhttp::status::bad_request, INVALID_REQUEST,
                            "Invalid Request: " + message.problem, message.id);
            co_return;
        }

        const bool stream = wants_event_stream(request);
        const std::string session_id = header_value(request, SESSION_HEADER);
        if (message.kind == MessageKind::Request && message.method == "initialize") {
            co_await initialize(exchange, std::move(message), session_id, stream);
            co_return;
        }
        if (session_id.empty()) {
            // Pings are answered whether or not the client has initialized.
            if (message.kind == MessageKind::Request && message.method == "ping") {
                co_await answer_now(exchange, response_message(message.id, json::object()), stream,
                                    nullptr);
            } else {
                co_await refuse(exchange, missing_session(message.id));
            }
            co_return;
        }
        auto session = store.find(session_id);
        if (!session) {
            co_await refuse(exchange, unknown_session(message.id));
            co_return;
        }
        if (auto refusal = check_version(request, *session, message.id)) {
            co_await refuse(exchange, std::move(*refusal));
            co_return;
        }

        switch (message.kind) {
            case MessageKind::Notification:
                notify(*session, message);
                [[fallthrough]];
            case MessageKind::Response: {
                http::Response accepted{bhttp::status::accepted, request.version()};
                co_await exchange.respond(std::move(accepted));
                co_return;
            }
            case MessageKind::Request:
                co_await handle_request(exchange, std::move(session), std::move(message), stream);
                co_return;
            case MessageKind::Invalid:
                co_return;
        }
    }

    asio::awaitable<void> initialize(http::HttpExchange& exchange, IncomingMessage message,
                                     const std::string& session_id, bool stream) {
        if (!session_id.empty()) {
            if (store.find(session_id)) {
                co_await refuse(exchange, bhttp::status::bad_request, INVALID_REQUEST,
                                "Invalid Request: the session is already initialized", message.id);
            } else {
                co_await refuse(exchange, unknown_session(message.id));
            }
            co_return;
        }
        std::shared_ptr<McpHandler> handler;
        json result;
        std::string failure;
        try {
            handler = factory();
            if (!handler) throw std::runtime_error("the handler factory gave no handler");
            result = handler->initialize(message.params);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty() || !result.is_object()) {
            log().error("initialize failed: {}", failure.empty() ? "no result object" : failure);
            const json failed =
                error_message(message.id, JsonRpcError{INTERNAL_ERROR, "Internal error", {}});
            co_await answer_now(exchange, failed, stream, nullptr);
            co_return;
        }
        std::string version;
        if (auto v = result.find("protocolVersion"); v != result.end() && v->is_string()) {
            version = v->get<std::string>();
        }
        auto session = store.create(std::move(handler), std::move(message.params), version,
                                    settings.cancellation);
        log().debug("session {} opened", session->id());
        co_await answer_now(exchange, response_message(message.id, result), stream, &session->id());
    }

    static void notify(Session& session, const IncomingMessage& message) {
        if (message.method != "notifications/cancelled" || !message.params.is_object()) return;
        auto id = message.params.find("requestId");
        if (id == message.params.end() || !(id->is_string() || id->is_number())) return;
        session.cancel_call(*id);
    }

    asio::awaitable<void> handle_request(http::HttpExchange& exchange,
                                         std::shared_ptr<Session> session, IncomingMessage message,
                                         bool stream) {
        // Methods the layer answers itself, at once.
        std::optional<json> result;
        if (message.method == "ping") {
            result = json::object();
        } else if (message.method == "prompts/list") {
            result = json{{"prompts", json::array()}};
        } else if (message.method == "resources/list") {
            result = json{{"resources", json::array()}};
        } else if (message.method == "resources/templates/list") {
            result = json{{"resourceTemplates", json::array()}};
        } else if (message.method == "initialize") {
            co_await refuse(exchange, bhttp::status::bad_request, INVALID_REQUEST,
                            "Invalid Request: the session is already initialized", message.id);
            co_return;
        }
        if (result) {
            co_await answer_now(exchange, response_message(message.id, *result), stream, nullptr);
            co_return;
        }

        // Everything else runs as a coroutine of its own, so that the requests of a session
        // (each on its own connection) run side by side; this exchange waits for its answer.
        // The call starts on the connection's own executor, in this thread: a call that
        // answers without waiting is done before the wait below begins, and costs no wake-up
        // of another thread.
        auto call = session->begin_call(message.id);
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, run_call(session, call, std::move(message)), asio::detached);

        // A peer that goes away does not cancel the request (only notifications/cancelled
        // does); its answer is then dropped, and its connection closed at once rather than
        // left half-closed until the request ends.
        if (!stream) {
            if (call->finished().is_cancelled()) {
                co_await exchange.respond(json_response(
                    bhttp::status::ok, exchange.request().version(), call->take_answer_text()));
                co_return;
            }
            auto answered = wait_cancelled(call->finished());
            auto departed = exchange.wait_peer_closed();
            auto first = co_await (std::move(answered) || std::move(departed));
            if (first.index() == 1) co_return;
            co_await exchange.respond(json_response(bhttp::status::ok, exchange.request().version(),
                                                    call->take_answer_text()));
            co_return;
        }
        // An answer that is there within a moment goes out as one whole event-stream response.
        if (call->finished().is_cancelled() ||
            !co_await sleep_or_cancelled(std::min(WHOLE_ANSWER_WAIT, settings.keep_alive),
                                         call->finished())) {
            // The client has stopped waiting for a request it cancelled: no answer.
            const std::string answer =
                call->cancelled_by_client() ? std::string() : call->take_answer_text();
            co_await exchange.respond(whole_event_stream(exchange, answer));
            co_return;
        }
        if (!co_await exchange.begin_stream(event_stream_header())) co_return;
        while (co_await sleep_or_cancelled(settings.keep_alive, call->finished())) {
            if (!co_await exchange.stream_write(KEEP_ALIVE_COMMENT)) co_return;
        }
        // The client has stopped waiting for a request it cancelled: no answer.
        if (call->cancelled_by_client()) co_return;
        co_await exchange.stream_write(event_text(call->take_answer_text()));
    }

    static asio::awaitable<void> run_call(std::shared_ptr<Session> session,
                                          std::shared_ptr<PendingCall> call,
                                          IncomingMessage message) {
        RpcTextOutcome outcome;
        RequestContext context{call->cancel(), session->peer_info()};
        try {
            outcome = co_await session->handler()->handle_request_text(
                std::move(message.method), std::move(message.params), std::move(context));
        } catch (const std::exception& e) {
            log().error("request handler failed: {}", e.what());
            outcome = std::unexpected(JsonRpcError{INTERNAL_ERROR, "Internal error", {}});
        } catch (...) {
            log().error("request handler failed");
            outcome = std::unexpected(JsonRpcError{INTERNAL_ERROR, "Internal error", {}});
        }
        adapt_error_code(outcome, session->peer_info().get());
        session->end_call(message.id, call);
        call->complete_text(response_text(message.id, outcome));
    }

    asio::awaitable<void> open_stream(http::HttpExchange& exchange) {
        const auto& request = exchange.request();
        const std::string session_id = header_value(request, SESSION_HEADER);
        if (session_id.empty()) {
            co_await refuse(exchange, missing_session());
            co_return;
        }
        auto session = store.find(session_id);
        if (!session) {
            co_await refuse(exchange, unknown_session());
            co_return;
        }
        if (auto refusal = check_version(request, *session, nullptr)) {
            co_await refuse(exchange, std::move(*refusal));
            co_return;
        }
        // Nothing is ever sent on this stream but the retry announcement and keep-alives;
        // it ends with the session (or the service).
        if (!co_await exchange.begin_stream(event_stream_header())) co_return;
        if (!co_await exchange.stream_write(fmt::format("retry: {}\n\n", settings.retry.count())))
            co_return;
        while (co_await sleep_or_cancelled(settings.keep_alive, session->token())) {
            if (!co_await exchange.stream_write(KEEP_ALIVE_COMMENT)) co_return;
        }
    }

    asio::awaitable<void> end_session(http::HttpExchange& exchange) {
        const std::string session_id = header_value(exchange.request(), SESSION_HEADER);
        if (session_id.empty()) {
            co_await refuse(exchange, missing_session());
            co_return;
        }
        if (!store.remove(session_id)) {
            co_await refuse(exchange, unknown_session());
            co_return;
        }
        log().debug("session {} ended by the client", session_id);
        http::Response done{bhttp::status::ok, exchange.request().version()};
        co_await exchange.respond(std::move(done));
    }
};

McpService::McpService(HandlerFactory factory, McpSettings settings)
    : impl_(std::make_shared<Impl>(std::move(factory), std::move(settings))) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->cancel_callback = impl_->settings.cancellation.on_cancel([weak] {
        if (auto impl = weak.lock()) impl->store.clear();
    });
}

namespace {
// A free coroutine holding the service by value, so that no copy of McpService has to
// outlive the exchange.
asio::awaitable<void> serve_with(std::shared_ptr<McpService::Impl> impl,
                                 http::HttpExchange& exchange) {
    co_await impl->serve(exchange);
}
}  // namespace

asio::awaitable<void> McpService::serve(http::HttpExchange& exchange) const {
    return serve_with(impl_, exchange);
}

http::HttpHandler McpService::handler() const {
    return [service = *this](http::HttpExchange& exchange) { return service.serve(exchange); };
}

std::size_t McpService::session_count() const {
    return impl_->store.size();
}

}  // namespace tarnwick::mcp::protocol
