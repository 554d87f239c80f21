// The browser server's gate: the owner check on 9229 of both loopback addresses, the byte relay
// to the private port, and node's side of the key.
#include "plugins/playwright/gate.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "connection_budget.h"
#include "logging.h"
#include "owner_lane.h"
#include "platform/agent_process.h"
#include "platform/descriptors.h"
#include "platform/peer_account.h"
#include "platform/random.h"
#include "platform/socket.h"

namespace tarnwick {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

/// How long the relay waits for the server's private port to take a connection.
constexpr std::chrono::seconds UPSTREAM_CONNECT_LIMIT{2};
/// While the server starts, how often a waiting connection looks for its port, and how long it
/// waits at most (longer than any start takes).
constexpr std::chrono::milliseconds STARTING_POLL{50};
constexpr std::chrono::seconds GATE_START_WAIT{180};
/// A refused connection: how long its answer may take to go out, how long and how much of
/// what the client sent meanwhile is read away before the close, and how many refused
/// connections may be read from at once (beyond, they are closed right after the answer).
constexpr std::chrono::seconds REFUSAL_WRITE_LIMIT{2};
constexpr std::chrono::milliseconds REFUSAL_LINGER_LIMIT{500};
constexpr std::size_t REFUSAL_DRAIN_BYTES = 64 * 1024;
constexpr unsigned REFUSAL_LINGER_MAX = 128;
/// The answers of connections that are not passed on.
constexpr std::string_view GATE_BUSY_TEXT =
    "too many connections are waiting for the owner check: try again";
constexpr std::string_view GATE_NOT_RUNNING_TEXT = "the browser server is not running";
constexpr std::string_view GATE_FOREIGN_TEXT =
    "the browser server's port is held by a program of another account";
/// Pause after a failed accept (out of descriptors with none to spare, say) before the next.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};
/// Bytes moved per read in each direction of a relayed connection.
constexpr std::size_t RELAY_BUFFER_BYTES = 64 * 1024;

/// How long an open waits for gates that are closing to free their port, and how often it
/// looks.
constexpr std::chrono::seconds CLOSING_GATES_WAIT{2};
constexpr std::chrono::milliseconds CLOSING_GATES_POLL{10};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Gates of this process whose listener is open: a gate dropped without being closed closes
/// on its strand a moment later, and an open meanwhile waits for that.
std::atomic<int> open_listeners{0};

// Loaded with `node --require` before the server's script. The key comes through the
// environment and is removed from it at once, so that the browser and anything else the
// server starts never sees it. A connection is held until the key's length in bytes has
// arrived (or its time is up), and only then compared, once and whole: what a wrong first
// byte and a right one earn is the same, so the key cannot be learnt a byte at a time. A
// connection whose first bytes are not the key is destroyed before the HTTP server is told
// of it; the bytes after the key are handed back to the socket for the server to read as if
// they had come first. Connections still waiting for their key are few: beyond a small bound
// the oldest goes.
constexpr std::string_view GATE_MODULE_SOURCE = R"js('use strict';
const http = require('http');
const crypto = require('crypto');
const key = Buffer.from(process.env.TARNWICK_PW_GATE_KEY || '', 'hex');
delete process.env.TARNWICK_PW_GATE_KEY;
const KEY_WAIT_MS = 5000;
const WAITING_MAX = 16;
const waiting = new Set();
const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (event, socket, ...rest) {
  if (event !== 'connection') return emit.call(this, event, socket, ...rest);
  if (key.length < 16) {
    socket.destroy();
    return true;
  }
  let seen = Buffer.alloc(0);
  const settle = () => {
    clearTimeout(timer);
    waiting.delete(socket);
  };
  const refuse = () => {
    settle();
    socket.destroy();
  };
  const timer = setTimeout(refuse, KEY_WAIT_MS);
  const onData = (chunk) => {
    seen = Buffer.concat([seen, chunk]);
    if (seen.length < key.length) return;
    if (!crypto.timingSafeEqual(seen.subarray(0, key.length), key)) return refuse();
    settle();
    socket.removeListener('data', onData);
    socket.removeListener('error', refuse);
    socket.removeListener('end', refuse);
    socket.removeListener('close', settle);
    socket.pause();
    const after = seen.subarray(key.length);
    if (after.length) socket.unshift(after);
    emit.call(this, 'connection', socket);
    socket.resume();
  };
  socket.on('error', refuse);
  socket.on('end', refuse);
  socket.on('close', settle);
  socket.on('data', onData);
  waiting.add(socket);
  if (waiting.size > WAITING_MAX) {
    const oldest = waiting.values().next().value;
    waiting.delete(oldest);
    oldest.destroy();
  }
  return true;
};
)js";

platform::TcpConnection connection_of(const tcp::socket& socket) {
    error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return {};
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return {};
    return {{local.address(), local.port()}, {remote.address(), remote.port()}};
}

std::string plain_reply(std::string_view status, std::string_view text) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}\n",
        status, text.size() + 1, text);
}

// One relayed connection: the client's socket and the one to the server, on one strand.
struct Link {
    explicit Link(tcp::socket accepted)
        : client(std::move(accepted)), upstream(client.get_executor()) {}

    // Ends both sockets; any read or write waiting on them ends.
    void close() {
        error_code ignored;
        client.close(ignored);
        upstream.close(ignored);
    }

    tcp::socket client;
    tcp::socket upstream;
};

// Moves bytes from one socket to the other until the first ends; an end of input passes on as
// the end of output, and a failure ends both sockets.
asio::awaitable<void> pump(Link& link, tcp::socket& from, tcp::socket& to) {
    std::vector<char> buffer(RELAY_BUFFER_BYTES);
    for (;;) {
        auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
        if (n > 0) {
            auto [write_error, written] =
                co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
            (void)written;
            if (write_error) break;
        }
        if (read_error == asio::error::eof) {
            error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (read_error) break;
    }
    link.close();
}

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = component_logger("playwright");
    return logger;
}

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

}  // namespace

struct PlaywrightGate::State : std::enable_shared_from_this<PlaywrightGate::State> {
    State(const asio::any_io_executor& executor, std::uint16_t upstream_port,
          const PlaywrightGateKey& key)
        : executor(executor),
          strand(asio::make_strand(executor)),
          upstream_port(upstream_port),
          key(key) {}

    // Registers a connection; false once the gate is closed.
    bool add(const std::shared_ptr<Link>& link) {
        std::lock_guard lock(mutex);
        if (closed) return false;
        std::erase_if(links, [](const std::weak_ptr<Link>& held) { return held.expired(); });
        links.push_back(link);
        return true;
    }

    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }

    // On the strand: stops the listeners and ends every connection on its own strand.
    void close_now() {
        std::vector<std::weak_ptr<Link>> ending;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            ending.swap(links);
        }
        for (auto& acceptor : acceptors) {
            error_code ignored;
            acceptor.close(ignored);
        }
        --open_listeners;
        for (auto& held : ending) {
            if (auto link = held.lock())
                asio::post(link->client.get_executor(), [link] { link->close(); });
        }
    }

    void note_refusal(const platform::TcpConnection& from, OwnerVerdict verdict) {
        // The first refusal is worth a warning; a client that keeps knocking is not worth one
        // a connection.
        const auto level = refused.fetch_add(1) == 0 ? spdlog::level::warn : spdlog::level::debug;
        if (verdict == OwnerVerdict::Busy)
            log()->log(level,
                       "browser server: refused a connection from port {}: too many owner "
                       "checks are pending",
                       from.remote.port);
        else
            log()->log(level,
                       "browser server: refused a connection from port {}: its process does not "
                       "run as the device's owner",
                       from.remote.port);
    }

    void note_foreign_server() {
        if (first_notice(fmt::format("playwright-gate-upstream-{}", upstream_port)))
            log()->warn(
                "browser server: 127.0.0.1:{} is held by a process that does not run as the "
                "device's owner; nothing is passed to it",
                upstream_port);
    }

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    // 127.0.0.1, and ::1 where the system has IPv6 loopback.
    std::vector<tcp::acceptor> acceptors;
    const std::uint16_t upstream_port;
    const PlaywrightGateKey key;
    // Set once the server behind answered: connections are passed on at once from then on.
    std::atomic<bool> ready{false};
    std::atomic<unsigned> refused{0};
    // Refused connections whose answer is still being read by their client.
    std::atomic<unsigned> lingering{0};
    std::mutex mutex;
    bool closed = false;
    std::vector<std::weak_ptr<Link>> links;
};

namespace {

using State = PlaywrightGate::State;

// Answers a connection that is not passed on with `reply`, then lets the client read it: the
// end of output goes after it, and what the client sent meanwhile is read away (bounded), so
// that the close does not reset the connection before the answer is read.
asio::awaitable<void> refuse(State& state, Link& link, std::string_view reply) {
    using namespace asio::experimental::awaitable_operators;
    auto& client = link.client;
    {
        asio::steady_timer limit(client.get_executor(), REFUSAL_WRITE_LIMIT);
        const auto sent = co_await (asio::async_write(client, asio::buffer(reply), use_tuple) ||
                                    limit.async_wait(use_tuple));
        if (sent.index() != 0 || std::get<0>(std::get<0>(sent))) {
            link.close();
            co_return;
        }
    }
    error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
    if (state.lingering.fetch_add(1) < REFUSAL_LINGER_MAX) {
        asio::steady_timer limit(client.get_executor(), REFUSAL_LINGER_LIMIT);
        auto drain = [&client]() -> asio::awaitable<void> {
            std::array<char, 4096> buffer;
            for (std::size_t drained = 0; drained < REFUSAL_DRAIN_BYTES;) {
                auto [error, n] = co_await client.async_read_some(asio::buffer(buffer), use_tuple);
                if (error) co_return;
                drained += n;
            }
        };
        co_await (drain() || limit.async_wait(use_tuple));
    }
    --state.lingering;
    link.close();
}

enum class Reach { Connected, NotRunning, Foreign, Gone };

// Connects the link to the server's private port. The port is the server's only while its
// process runs: whatever listens there must be the owner's, looked up before the connection is
// made and again once it is (a listener that took the port in between is caught). Until the
// server has answered, a connection waits for it to listen, for as long as the start lasts.
asio::awaitable<Reach> reach_server(State& state, Link& link) {
    using namespace asio::experimental::awaitable_operators;
    const tcp::endpoint server(asio::ip::address_v4::loopback(), state.upstream_port);
    const auto until = std::chrono::steady_clock::now() + GATE_START_WAIT;
    for (;;) {
        const bool starting = !state.ready.load();
        const auto listener = co_await check_listener_owner(state.upstream_port);
        if (listener == platform::ListenerOwner::Other) {
            state.note_foreign_server();
            co_return Reach::Foreign;
        }
        if (listener == platform::ListenerOwner::Owner) {
            asio::steady_timer limit(link.client.get_executor(), UPSTREAM_CONNECT_LIMIT);
            const auto connected = co_await (link.upstream.async_connect(server, use_tuple) ||
                                             limit.async_wait(use_tuple));
            if (connected.index() == 0 && !std::get<0>(std::get<0>(connected))) {
                if (co_await check_listener_owner(state.upstream_port) ==
                    platform::ListenerOwner::Owner)
                    co_return Reach::Connected;
                state.note_foreign_server();
                co_return Reach::Foreign;
            }
            error_code ignored;
            link.upstream.close(ignored);
        }
        if (!starting || state.is_closed() || std::chrono::steady_clock::now() >= until)
            co_return Reach::NotRunning;
        if (platform::peer_has_closed(link.client.native_handle())) co_return Reach::Gone;
        co_await pause_for(STARTING_POLL);
    }
}

// Serves one accepted connection on its own strand: the owner check, the connection to the
// private port, the key, then bytes both ways until either side ends. Until its peer is found
// to be the owner, the connection holds `ticket`'s place in the budget of connections that
// have proven nothing; closed to make room there, it takes its check back.
asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Link> link,
                            ConnectionBudget::Ticket ticket) {
    const platform::TcpConnection from = connection_of(link->client);
    const auto verdict =
        co_await check_peer_owner(from, link->client.native_handle(), ticket.closing());
    if (verdict == OwnerVerdict::Gone) {
        link->close();
        co_return;
    }
    if (verdict != OwnerVerdict::Owner) {
        state->note_refusal(from, verdict);
        static const std::string forbidden =
            plain_reply("403 Forbidden", PLAYWRIGHT_GATE_REFUSAL_TEXT);
        static const std::string busy = plain_reply("503 Service Unavailable", GATE_BUSY_TEXT);
        co_await refuse(*state, *link, verdict == OwnerVerdict::Busy ? busy : forbidden);
        co_return;
    }
    ticket.prove();
    const Reach reached = co_await reach_server(*state, *link);
    if (reached == Reach::Gone) {
        link->close();
        co_return;
    }
    if (reached != Reach::Connected) {
        static const std::string not_running =
            plain_reply("503 Service Unavailable", GATE_NOT_RUNNING_TEXT);
        static const std::string foreign = plain_reply("502 Bad Gateway", GATE_FOREIGN_TEXT);
        co_await refuse(*state, *link, reached == Reach::Foreign ? foreign : not_running);
        co_return;
    }
    auto [key_error, written] =
        co_await asio::async_write(link->upstream, asio::buffer(state->key.bytes), use_tuple);
    (void)written;
    if (key_error) {
        link->close();
        co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    co_await (pump(*link, link->client, link->upstream) &&
              pump(*link, link->upstream, link->client));
    link->close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state, tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] =
            co_await acceptor.async_accept(asio::make_strand(state->executor), use_tuple);
        if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
        if (error) {
            // Out of descriptors: the connection waiting first goes, so the queue keeps moving.
            if (platform::out_of_descriptors(error) &&
                platform::drop_waiting_connection(acceptor.native_handle()))
                continue;
            asio::steady_timer pause(state->strand, ACCEPT_RETRY_PAUSE);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto link = std::make_shared<Link>(std::move(socket));
        if (!state->add(link)) co_return;
        std::weak_ptr<Link> weak = link;
        auto ticket = connection_budget().admit([weak] {
            if (auto held = weak.lock())
                asio::post(held->client.get_executor(), [held] { held->close(); });
        });
        asio::co_spawn(link->client.get_executor(), serve(state, link, std::move(ticket)),
                       asio::detached);
    }
}

}  // namespace

std::expected<PlaywrightGateKey, std::string> PlaywrightGateKey::generate() {
    PlaywrightGateKey key;
    if (auto filled = platform::random_bytes(key.bytes); !filled)
        return std::unexpected(filled.error().message);
    return key;
}

std::string PlaywrightGateKey::hex() const {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) out += fmt::format("{:02x}", byte);
    return out;
}

std::string_view playwright_gate_module_source() {
    return GATE_MODULE_SOURCE;
}

std::expected<std::uint16_t, std::error_code> pick_private_port() {
    asio::io_context io;
    tcp::acceptor probe(io);
    error_code ec;
    probe.open(tcp::v4(), ec);
    if (!ec) probe.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (ec) return std::unexpected(std::error_code(ec));
    const auto endpoint = probe.local_endpoint(ec);
    if (ec) return std::unexpected(std::error_code(ec));
    return endpoint.port();
}

PlaywrightGate::PlaywrightGate(std::shared_ptr<State> state) : state_(std::move(state)) {}

PlaywrightGate::~PlaywrightGate() {
    asio::post(state_->strand, [state = state_] { state->close_now(); });
}

void PlaywrightGate::server_ready() {
    state_->ready.store(true);
}

namespace {

error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec && platform::LISTENER_REUSE_ADDRESS)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// A system without IPv6 loopback: the gate holds 127.0.0.1 alone, as nothing else can listen
// on ::1 either.
bool no_ipv6_loopback(const error_code& ec) {
    return ec == asio::error::address_family_not_supported ||
           ec == std::errc::address_not_available || ec == asio::error::invalid_argument;
}

// Binds every loopback address of the port, the first failure's error and address otherwise.
std::expected<void, PlaywrightGateOpenError> listen_on_loopback(State& state, std::uint16_t port) {
    for (const auto& address : std::initializer_list<asio::ip::address>{
             asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()}) {
        tcp::acceptor acceptor(state.strand);
        const error_code ec = listen_on(acceptor, {address, port});
        if (ec && address.is_v6() && no_ipv6_loopback(ec)) continue;
        if (ec) {
            for (auto& held : state.acceptors) {
                error_code ignored;
                held.close(ignored);
            }
            state.acceptors.clear();
            return std::unexpected(PlaywrightGateOpenError{std::error_code(ec), address});
        }
        state.acceptors.push_back(std::move(acceptor));
    }
    return {};
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<PlaywrightGate>, PlaywrightGateOpenError>>
PlaywrightGate::open(const asio::any_io_executor& executor, std::uint16_t port,
                     std::uint16_t upstream_port, const PlaywrightGateKey& key) {
    auto state = std::make_shared<State>(executor, upstream_port, key);
    auto listening = listen_on_loopback(*state, port);
    // A gate of this process that is still closing holds the port for a moment: waited for,
    // never taken for some other program's listener.
    const auto until = std::chrono::steady_clock::now() + CLOSING_GATES_WAIT;
    while (!listening && listening.error().error == std::errc::address_in_use &&
           open_listeners.load() > 0 && std::chrono::steady_clock::now() < until) {
        co_await pause_for(CLOSING_GATES_POLL);
        listening = listen_on_loopback(*state, port);
    }
    if (!listening) co_return std::unexpected(listening.error());
    ++open_listeners;
    for (auto& acceptor : state->acceptors)
        asio::co_spawn(state->strand, accept_loop(state, acceptor), asio::detached);
    co_return std::shared_ptr<PlaywrightGate>(new PlaywrightGate(std::move(state)));
}

namespace {

asio::awaitable<void> close_on_strand(std::shared_ptr<State> state) {
    state->close_now();
    co_return;
}

}  // namespace

asio::awaitable<void> PlaywrightGate::close() {
    // The work is a named object: a temporary with a destructor inside a co_await expression
    // is not safe with every compiler this builds with.
    auto work = close_on_strand(state_);
    co_await asio::co_spawn(state_->strand, std::move(work), asio::use_awaitable);
}

}  // namespace tarnwick
