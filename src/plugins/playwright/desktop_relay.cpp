// The relay to the desktop view's DevTools port: its listener, the owner checks on both sides
// of each connection, the discovery answers pointed at the relay, the byte relay of WebSocket
// upgrades, and the agent's one relay, opened at first use.
#include "plugins/playwright/desktop_relay.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "doors/owner_lane.h"
#include "files/logging.h"
#include "files/rate_limited_log.h"
#include "plugins/mcp_client/browser_child.h"
#include "plugins/playwright/byte_relay.h"

namespace tarnwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

/// How long a client has to send its request (head and body) once it passed its check.
constexpr std::chrono::seconds REQUEST_READ_LIMIT{10};
/// How long the view's port has to take the relay's connection.
constexpr std::chrono::seconds VIEW_CONNECT_LIMIT{2};
/// How long the view has to take a request and answer it in full, and how long the client
/// has to take the answer.
constexpr std::chrono::seconds VIEW_ANSWER_LIMIT{10};
constexpr std::chrono::seconds ANSWER_WRITE_LIMIT{10};
/// Sizes of a request head and body a client may send, and of an answer body of the view
/// (DevTools' protocol description is the largest, some hundred kilobytes).
constexpr std::uint32_t REQUEST_HEAD_MAX = 16 * 1024;
constexpr std::uint64_t REQUEST_BODY_MAX = 64 * 1024;
constexpr std::uint64_t ANSWER_BODY_MAX = 32 * 1024 * 1024;
/// How long a close waits for the connections' work to end, and how often it looks.
constexpr std::chrono::seconds CLOSE_WAIT{2};
constexpr std::chrono::milliseconds CLOSE_POLL{10};

constexpr std::string_view RELAY_REFUSAL_TEXT = "this port serves the device's owner only";
constexpr std::string_view RELAY_BUSY_TEXT =
    "too many connections are waiting for the owner check: try again";
constexpr std::string_view BAD_REQUEST_TEXT = "the request could not be read as HTTP";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = component_logger("playwright");
    return logger;
}

// A WebSocket address pointed at the relay: "ws://" or "wss://", then the authority replaced,
// the path kept. None for anything else.
std::optional<std::string> pointed_ws_url(std::string_view url, std::string_view authority) {
    for (const std::string_view scheme : {"ws://", "wss://"}) {
        if (!url.starts_with(scheme)) continue;
        const std::string_view rest = url.substr(scheme.size());
        const auto slash = rest.find('/');
        const std::string_view path =
            slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        return fmt::format("ws://{}{}", authority, path);
    }
    return std::nullopt;
}

// A front-end address whose ws= (or wss=) query part names the relay, the path kept.
std::string pointed_frontend_url(std::string_view url, std::string_view authority) {
    const auto query = url.find('?');
    if (query == std::string_view::npos) return std::string(url);
    const auto fragment = url.find('#', query);
    const std::string_view params =
        url.substr(query + 1, fragment == std::string_view::npos ? fragment : fragment - query - 1);
    std::string out(url.substr(0, query + 1));
    bool first = true;
    for (std::size_t at = 0; at <= params.size();) {
        const auto amp = params.find('&', at);
        const std::string_view param =
            params.substr(at, amp == std::string_view::npos ? amp : amp - at);
        if (!first) out += '&';
        first = false;
        const auto eq = param.find('=');
        const std::string_view name = param.substr(0, eq);
        if (eq != std::string_view::npos && (name == "ws" || name == "wss")) {
            const std::string_view value = param.substr(eq + 1);
            const auto slash = value.find('/');
            out += fmt::format(
                "ws={}{}", authority,
                slash == std::string_view::npos ? std::string_view() : value.substr(slash));
        } else {
            out += param;
        }
        if (amp == std::string_view::npos) break;
        at = amp + 1;
    }
    if (fragment != std::string_view::npos) out += url.substr(fragment);
    return out;
}

// Points the addresses of one target (or version) object; true when it held any.
bool point_target(nlohmann::ordered_json& target, std::string_view authority) {
    if (!target.is_object()) return false;
    bool held = false;
    for (auto it = target.begin(); it != target.end();) {
        const std::string& name = it.key();
        if (!it->is_string() || !(name == "webSocketDebuggerUrl" ||
                                  std::string_view(name).starts_with("devtoolsFrontendUrl"))) {
            ++it;
            continue;
        }
        held = true;
        const auto& value = it->get_ref<const std::string&>();
        if (name != "webSocketDebuggerUrl") {
            *it = pointed_frontend_url(value, authority);
            ++it;
        } else if (auto pointed = pointed_ws_url(value, authority)) {
            *it = std::move(*pointed);
            ++it;
        } else {
            it = target.erase(it);
        }
    }
    return held;
}

}  // namespace

std::string desktop_relay_foreign_text(std::uint16_t upstream_port) {
    return fmt::format(
        "the desktop view's DevTools port 127.0.0.1:{} is held by a program of another "
        "account: nothing is passed to it",
        upstream_port);
}

std::string desktop_relay_absent_text(std::uint16_t upstream_port) {
    return fmt::format("the desktop view's DevTools port 127.0.0.1:{} does not answer",
                       upstream_port);
}

std::optional<std::string> point_devtools_answer_at(std::string_view body,
                                                    std::string_view relay_authority) {
    auto answer = nlohmann::ordered_json::parse(body, nullptr, false);
    if (answer.is_discarded()) return std::nullopt;
    bool held = false;
    if (answer.is_array()) {
        for (auto& target : answer) held = point_target(target, relay_authority) || held;
    } else {
        held = point_target(answer, relay_authority);
    }
    if (!held) return std::nullopt;
    return answer.dump();
}

namespace {

using Link = RelayLink;

}  // namespace

struct DesktopViewRelay::State : std::enable_shared_from_this<DesktopViewRelay::State> {
    State(const asio::any_io_executor& executor, std::uint16_t upstream_port)
        : executor(executor),
          strand(asio::make_strand(executor)),
          acceptor(strand),
          upstream_port(upstream_port) {}

    // On the strand: stops the listener and ends every connection on its own strand.
    void close_now() {
        if (!links.close()) return;
        ErrorCode ignored;
        acceptor.close(ignored);
    }

    void note_refusal(const platform::TcpConnection& from, OwnerVerdict verdict) {
        // Any account can knock as often as it likes: a few lines a minute, then a count.
        const bool busy = verdict == OwnerVerdict::Busy;
        if (refusal_warning_due("playwright", busy ? "desktop view relay: connections answered busy"
                                                   : "desktop view relay: connections refused"))
            log()->warn("desktop view relay: refused a connection from port {}: {}",
                        from.remote.port,
                        busy ? "too many owner checks are pending"
                             : "its process does not run as the device's owner");
    }

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    const std::uint16_t upstream_port;
    std::uint16_t port = 0;
    // Coroutines of the relay still running (the accept loop and one per connection).
    std::atomic<unsigned> active{0};
    // Refused connections whose answer is still being read by their client.
    std::atomic<unsigned> lingering{0};
    // The connections passed on, ended when the relay closes.
    RelayLinks links;
};

namespace {

using State = DesktopViewRelay::State;

// Counts a coroutine of the relay as running for its whole life.
class Running {
  public:
    explicit Running(State& state) : state_(state) { ++state_.active; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { --state_.active; }

  private:
    State& state_;
};

const boost::system::error_category& http_error_category() {
    return make_error_code(http::error::bad_target).category();
}

std::string authority_of(std::uint16_t port) {
    return fmt::format("127.0.0.1:{}", port);
}

enum class Reach { Connected, Absent, Foreign };

// Who listens on the view's port, as the desktop view's probe reads it; true for the owner's.
asio::awaitable<bool> view_is_owners(const State& state, platform::ListenerOwner& seen) {
    seen = co_await check_listener_owner(state.upstream_port, asio::ip::address_v4::loopback(),
                                         platform::ListenerRule::DeviceOwnerOrConsoleUser);
    co_return note_desktop_port_listener(seen, state.upstream_port);
}

// Connects the link to the view's port, only while the owner's program listens there: looked
// up before the connection is made and again once it is (a listener that took the port in
// between is caught).
asio::awaitable<Reach> reach_view(State& state, Link& link) {
    using namespace asio::experimental::awaitable_operators;
    const auto missing = [](platform::ListenerOwner seen) {
        return seen == platform::ListenerOwner::Other ? Reach::Foreign : Reach::Absent;
    };
    platform::ListenerOwner seen = platform::ListenerOwner::None;
    if (!co_await view_is_owners(state, seen)) co_return missing(seen);
    // A relay closed meanwhile has closed the client: a connect would open the socket anew.
    if (!link.client.is_open()) co_return Reach::Absent;
    asio::steady_timer limit(link.client.get_executor(), VIEW_CONNECT_LIMIT);
    const tcp::endpoint view(asio::ip::address_v4::loopback(), state.upstream_port);
    const auto connected =
        co_await (link.upstream.async_connect(view, use_tuple) || limit.async_wait(use_tuple));
    if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) {
        ErrorCode ignored;
        link.upstream.close(ignored);
        co_return Reach::Absent;
    }
    if (co_await view_is_owners(state, seen)) co_return Reach::Connected;
    ErrorCode ignored;
    link.upstream.close(ignored);
    co_return missing(seen);
}

// Runs `operation` (an awaitable giving an error code first) within `limit`; false when it
// failed or the time ran out.
template <class Operation>
asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, Operation operation) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    const auto done = co_await (std::move(operation) || timer.async_wait(use_tuple));
    co_return done.index() == 0 && !std::get<0>(std::get<0>(done));
}

// Header fields that belong to one connection and are not passed on, with those the relay
// sets itself.
bool connection_field(http::field field) {
    switch (field) {
        case http::field::connection:
        case http::field::keep_alive:
        case http::field::proxy_connection:
        case http::field::te:
        case http::field::trailer:
        case http::field::transfer_encoding:
        case http::field::upgrade:
        case http::field::host:
        case http::field::content_length:
            return true;
        default:
            return false;
    }
}

template <class Fields>
void copy_fields(const Fields& from, Fields& to) {
    for (const auto& field : from)
        if (!connection_field(field.name())) to.insert(field.name_string(), field.value());
}

// A request other than an upgrade: passed on as the one request of a connection to the view,
// and its answer handed back, pointed at the relay when it names WebSocket addresses; the
// client's connection ends after it.
asio::awaitable<void> pass_request(State& state, Link& link,
                                   http::request<http::string_body> request) {
    http::request<http::string_body> out;
    out.method_string(request.method_string());
    out.target(request.target());
    out.version(11);
    copy_fields(request.base(), out.base());
    out.set(http::field::host, authority_of(state.upstream_port));
    out.keep_alive(false);
    out.body() = std::move(request.body());
    out.prepare_payload();

    const bool head = request.method() == http::verb::head;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> answer;
    answer.body_limit(ANSWER_BODY_MAX);
    answer.skip(head);
    const auto exchange = [&]() -> asio::awaitable<std::tuple<ErrorCode>> {
        auto [sent, n] = co_await http::async_write(link.upstream, out, use_tuple);
        (void)n;
        if (sent) co_return sent;
        auto [read, m] = co_await http::async_read(link.upstream, buffer, answer, use_tuple);
        (void)m;
        co_return read;
    };
    if (!co_await within(VIEW_ANSWER_LIMIT, exchange())) {
        static const std::string unreadable =
            plain_reply("502 Bad Gateway", "the desktop view's DevTools answer could not be read");
        ErrorCode ignored;
        link.upstream.close(ignored);
        co_await refuse_connection(link, unreadable, state.lingering);
        co_return;
    }
    ErrorCode ignored;
    link.upstream.close(ignored);

    auto got = answer.release();
    http::response<http::string_body> back;
    back.result(got.result_int());
    back.reason(got.reason());
    back.version(11);
    copy_fields(got.base(), back.base());
    if (auto pointed = point_devtools_answer_at(got.body(), authority_of(state.port)))
        got.body() = std::move(*pointed);
    back.body() = std::move(got.body());
    back.keep_alive(false);
    if (head) {
        if (auto length = got.find(http::field::content_length); length != got.end())
            back.set(http::field::content_length, length->value());
    } else {
        back.prepare_payload();
    }
    const auto written = [&]() -> asio::awaitable<std::tuple<ErrorCode>> {
        auto [error, n] = co_await http::async_write(link.client, back, use_tuple);
        (void)n;
        co_return error;
    };
    if (co_await within(ANSWER_WRITE_LIMIT, written()))
        link.client.shutdown(tcp::socket::shutdown_send, ignored);
    link.close();
}

// A WebSocket upgrade: the head goes to the view with the view's own host, then whatever the
// client sent after it, then bytes both ways until either side ends.
asio::awaitable<void> pass_upgrade(State& state, Link& link,
                                   http::request<http::string_body> request,
                                   beast::flat_buffer& buffer) {
    using namespace asio::experimental::awaitable_operators;
    request.set(http::field::host, authority_of(state.upstream_port));
    const auto head = [&]() -> asio::awaitable<std::tuple<ErrorCode>> {
        auto [error, n] = co_await http::async_write(link.upstream, request, use_tuple);
        (void)n;
        if (error || buffer.size() == 0) co_return error;
        auto [more, m] = co_await asio::async_write(link.upstream, buffer.data(), use_tuple);
        (void)m;
        co_return more;
    };
    if (!co_await within(VIEW_ANSWER_LIMIT, head())) {
        link.close();
        co_return;
    }
    co_await (pump(link, link.client, link.upstream) && pump(link, link.upstream, link.client));
    link.close();
}

// Serves one accepted connection on its own strand: the owner check of the client, its
// request, the owner check of the view's port, then the request passed on.
// Until the client is found to be the owner, the connection holds `ticket`'s place in the
// budget of connections that have proven nothing.
asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Link> link,
                            ConnectionBudget::Ticket ticket) {
    const Running running(*state);
    const platform::TcpConnection from = connection_of(link->client);
    ticket.checking(true);
    const auto verdict =
        co_await check_peer_owner(from, link->client.native_handle(), ticket.closing());
    ticket.checking(false);
    if (verdict == OwnerVerdict::Gone) {
        link->close();
        co_return;
    }
    if (verdict != OwnerVerdict::Owner) {
        state->note_refusal(from, verdict);
        static const std::string forbidden = plain_reply("403 Forbidden", RELAY_REFUSAL_TEXT);
        static const std::string busy = plain_reply("503 Service Unavailable", RELAY_BUSY_TEXT);
        co_await refuse_connection(*link, verdict == OwnerVerdict::Busy ? busy : forbidden,
                                   state->lingering);
        co_return;
    }
    ticket.prove();

    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(REQUEST_HEAD_MAX);
    parser.body_limit(REQUEST_BODY_MAX);
    ErrorCode read_error;
    const auto read = [&]() -> asio::awaitable<std::tuple<ErrorCode>> {
        auto [error, n] = co_await http::async_read_header(link->client, buffer, parser, use_tuple);
        (void)n;
        // An upgrade's bytes after the head are the WebSocket's, not a body.
        if (!error && !parser.is_done() && !beast::websocket::is_upgrade(parser.get())) {
            auto [rest, m] = co_await http::async_read(link->client, buffer, parser, use_tuple);
            (void)m;
            error = rest;
        }
        read_error = error;
        co_return error;
    };
    if (!co_await within(REQUEST_READ_LIMIT, read())) {
        if (read_error && read_error.category() == http_error_category()) {
            static const std::string bad = plain_reply("400 Bad Request", BAD_REQUEST_TEXT);
            co_await refuse_connection(*link, bad, state->lingering);
        } else {
            link->close();
        }
        co_return;
    }

    const Reach reached = co_await reach_view(*state, *link);
    if (reached != Reach::Connected) {
        const std::string answer =
            plain_reply("502 Bad Gateway", reached == Reach::Foreign
                                               ? desktop_relay_foreign_text(state->upstream_port)
                                               : desktop_relay_absent_text(state->upstream_port));
        co_await refuse_connection(*link, answer, state->lingering);
        co_return;
    }
    const bool upgrade = beast::websocket::is_upgrade(parser.get());
    auto request = parser.release();
    if (upgrade) {
        co_await pass_upgrade(*state, *link, std::move(request), buffer);
    } else {
        co_await pass_request(*state, *link, std::move(request));
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    const Running running(*state);
    // Named: a temporary with a destructor inside a co_await expression is not safe with every
    // compiler this builds with.
    auto work = accept_links(
        state->acceptor, state->executor,
        [state](const std::shared_ptr<Link>& link) { return state->links.add(link); },
        [state](std::shared_ptr<Link> link, ConnectionBudget::Ticket ticket) {
            return serve(state, std::move(link), std::move(ticket));
        });
    co_await std::move(work);
}

asio::awaitable<void> close_on_strand(std::shared_ptr<State> state) {
    state->close_now();
    co_return;
}

}  // namespace

DesktopViewRelay::DesktopViewRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

DesktopViewRelay::~DesktopViewRelay() {
    asio::post(state_->strand, [state = state_] { state->close_now(); });
}

std::expected<std::shared_ptr<DesktopViewRelay>, std::error_code> DesktopViewRelay::open(
    const asio::any_io_executor& executor, std::uint16_t upstream_port) {
    auto state = std::make_shared<State>(executor, upstream_port);
    auto& acceptor = state->acceptor;
    ErrorCode ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint bound;
    if (!ec) bound = acceptor.local_endpoint(ec);
    if (ec) {
        ErrorCode ignored;
        acceptor.close(ignored);
        return std::unexpected(std::error_code(ec));
    }
    state->port = bound.port();
    asio::co_spawn(state->strand, accept_loop(state), asio::detached);
    return std::shared_ptr<DesktopViewRelay>(new DesktopViewRelay(std::move(state)));
}

std::uint16_t DesktopViewRelay::port() const {
    return state_->port;
}

std::string DesktopViewRelay::endpoint() const {
    return "http://" + authority_of(state_->port);
}

asio::awaitable<void> DesktopViewRelay::close() {
    // The work is a named object: a temporary with a destructor inside a co_await expression
    // is not safe with every compiler this builds with.
    auto work = close_on_strand(state_);
    co_await asio::co_spawn(state_->strand, std::move(work), asio::use_awaitable);
    const auto until = std::chrono::steady_clock::now() + CLOSE_WAIT;
    while (state_->active.load() > 0 && std::chrono::steady_clock::now() < until) {
        asio::steady_timer pause(co_await asio::this_coro::executor, CLOSE_POLL);
        co_await pause.async_wait(use_tuple);
    }
}

namespace {

// The agent's one relay to the desktop view.
struct AgentRelay {
    std::mutex mutex;
    std::optional<asio::any_io_executor> executor;
    std::shared_ptr<DesktopViewRelay> relay;
    bool closed = false;
};

// Never destroyed: the relay's connections may outlive static destruction at exit.
AgentRelay& agent_relay() {
    static AgentRelay* const instance = new AgentRelay;
    return *instance;
}

}  // namespace

void serve_desktop_view_relay_on(const asio::any_io_executor& executor) {
    auto& agent = agent_relay();
    std::lock_guard lock(agent.mutex);
    agent.executor = executor;
}

std::optional<std::string> desktop_view_relay_endpoint() {
    auto& agent = agent_relay();
    std::lock_guard lock(agent.mutex);
    if (agent.closed || !agent.executor) return std::nullopt;
    if (!agent.relay) {
        auto opened = DesktopViewRelay::open(*agent.executor, DESKTOP_CDP_PORT);
        if (!opened) {
            log()->warn(
                "desktop view: no relay to 127.0.0.1:{} ({}); the browser tools do not attach "
                "to the view",
                DESKTOP_CDP_PORT, opened.error().message());
            return std::nullopt;
        }
        agent.relay = std::move(*opened);
        log()->info("desktop view: the browser tools reach 127.0.0.1:{} through {}",
                    DESKTOP_CDP_PORT, agent.relay->endpoint());
    }
    return agent.relay->endpoint();
}

asio::awaitable<void> close_desktop_view_relay() {
    std::shared_ptr<DesktopViewRelay> relay;
    {
        auto& agent = agent_relay();
        std::lock_guard lock(agent.mutex);
        agent.closed = true;
        relay.swap(agent.relay);
    }
    if (relay) co_await relay->close();
}

}  // namespace tarnwick
