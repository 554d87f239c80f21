// The browser server's gate: the owner check on 127.0.0.1:9229, the byte relay to the private
// port, and node's side of the key.
#include "plugins/playwright/gate.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "async/blocking.h"
#include "logging.h"
#include "platform/agent_process.h"
#include "platform/peer_account.h"
#include "platform/random.h"

namespace tarnwick {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

/// How long the relay waits for the server's private port to take a connection.
constexpr std::chrono::seconds UPSTREAM_CONNECT_LIMIT{2};
/// Pause after a failed accept (out of descriptors, say) before the next.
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
// server starts never sees it. A connection whose first bytes are not the key is destroyed
// before the HTTP server is told of it; the bytes after the key are handed back to the socket
// for the server to read as if they had come first.
constexpr std::string_view GATE_MODULE_SOURCE = R"js('use strict';
const http = require('http');
const crypto = require('crypto');
const key = Buffer.from(process.env.TARNWICK_PW_GATE_KEY || '', 'hex');
delete process.env.TARNWICK_PW_GATE_KEY;
const KEY_WAIT_MS = 5000;
const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (event, socket, ...rest) {
  if (event !== 'connection') return emit.call(this, event, socket, ...rest);
  if (key.length < 16) {
    socket.destroy();
    return true;
  }
  let seen = Buffer.alloc(0);
  const refuse = () => {
    clearTimeout(timer);
    socket.destroy();
  };
  const timer = setTimeout(refuse, KEY_WAIT_MS);
  const onData = (chunk) => {
    seen = Buffer.concat([seen, chunk]);
    const n = Math.min(seen.length, key.length);
    if (!crypto.timingSafeEqual(seen.subarray(0, n), key.subarray(0, n))) return refuse();
    if (seen.length < key.length) return;
    clearTimeout(timer);
    socket.removeListener('data', onData);
    socket.removeListener('error', refuse);
    socket.pause();
    const after = seen.subarray(key.length);
    if (after.length) socket.unshift(after);
    emit.call(this, 'connection', socket);
    socket.resume();
  };
  socket.on('error', refuse);
  socket.once('close', () => clearTimeout(timer));
  socket.on('data', onData);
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

}  // namespace

struct PlaywrightGate::State : std::enable_shared_from_this<PlaywrightGate::State> {
    State(const asio::any_io_executor& executor, std::uint16_t upstream_port,
          const PlaywrightGateKey& key)
        : executor(executor),
          strand(asio::make_strand(executor)),
          acceptor(strand),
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

    // On the strand: stops the listener and ends every connection on its own strand.
    void close_now() {
        std::vector<std::weak_ptr<Link>> ending;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            ending.swap(links);
        }
        error_code ignored;
        acceptor.close(ignored);
        --open_listeners;
        for (auto& held : ending) {
            if (auto link = held.lock())
                asio::post(link->client.get_executor(), [link] { link->close(); });
        }
    }

    void note_refusal(const platform::TcpConnection& from) {
        // The first refusal is worth a warning; a client that keeps knocking is not worth one
        // a connection.
        const auto level = refused.fetch_add(1) == 0 ? spdlog::level::warn : spdlog::level::debug;
        log()->log(level,
                   "browser server: refused a connection from 127.0.0.1:{}: its process does not "
                   "run as the device's owner",
                   from.remote.port);
    }

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    const std::uint16_t upstream_port;
    const PlaywrightGateKey key;
    std::atomic<unsigned> refused{0};
    std::mutex mutex;
    bool closed = false;
    std::vector<std::weak_ptr<Link>> links;
};

namespace {

using State = PlaywrightGate::State;

// Serves one accepted connection on its own strand: the owner check, the connection to the
// private port and its owner check, the key, then bytes both ways until either side ends.
asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Link> link) {
    const platform::TcpConnection from = connection_of(link->client);
    const bool owner =
        co_await run_blocking([from] { return platform::peer_is_device_owner(from); });
    if (!owner) {
        state->note_refusal(from);
        link->close();
        co_return;
    }

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(link->client.get_executor(), UPSTREAM_CONNECT_LIMIT);
    const tcp::endpoint server(asio::ip::address_v4::loopback(), state->upstream_port);
    const auto connected =
        co_await (link->upstream.async_connect(server, use_tuple) || limit.async_wait(use_tuple));
    if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) {
        link->close();
        co_return;
    }
    // The private port is the server's only while its process runs: whatever listens there
    // now must be the owner's before the key or a client's byte goes there. (The listener,
    // not the far end of this connection: that socket has no owner until the server takes
    // the connection from its queue.)
    const auto upstream_port = state->upstream_port;
    if (co_await run_blocking([upstream_port] {
            return platform::loopback_listener_owner(upstream_port);
        }) != platform::ListenerOwner::Owner) {
        if (first_notice(fmt::format("playwright-gate-upstream-{}", state->upstream_port)))
            log()->warn(
                "browser server: 127.0.0.1:{} is held by a process that does not run as the "
                "device's owner; nothing is passed to it",
                state->upstream_port);
        link->close();
        co_return;
    }
    auto [key_error, written] =
        co_await asio::async_write(link->upstream, asio::buffer(state->key.bytes), use_tuple);
    (void)written;
    if (key_error) {
        link->close();
        co_return;
    }
    co_await (pump(*link, link->client, link->upstream) &&
              pump(*link, link->upstream, link->client));
    link->close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
        auto [error, socket] =
            co_await state->acceptor.async_accept(asio::make_strand(state->executor), use_tuple);
        if (!state->acceptor.is_open() || error == asio::error::operation_aborted) co_return;
        if (error) {
            asio::steady_timer pause(state->strand, ACCEPT_RETRY_PAUSE);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto link = std::make_shared<Link>(std::move(socket));
        if (!state->add(link)) co_return;
        asio::co_spawn(link->client.get_executor(), serve(state, link), asio::detached);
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

namespace {

error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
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

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<PlaywrightGate>, std::error_code>>
PlaywrightGate::open(const asio::any_io_executor& executor, std::uint16_t port,
                     std::uint16_t upstream_port, const PlaywrightGateKey& key) {
    auto state = std::make_shared<State>(executor, upstream_port, key);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    error_code ec = listen_on(state->acceptor, endpoint);
    // A gate of this process that is still closing holds the port for a moment: waited for,
    // never taken for some other program's listener.
    const auto until = std::chrono::steady_clock::now() + CLOSING_GATES_WAIT;
    while (ec == asio::error::address_in_use && open_listeners.load() > 0 &&
           std::chrono::steady_clock::now() < until) {
        asio::steady_timer pause(executor, CLOSING_GATES_POLL);
        co_await pause.async_wait(use_tuple);
        ec = listen_on(state->acceptor, endpoint);
    }
    if (ec) co_return std::unexpected(std::error_code(ec));
    ++open_listeners;
    asio::co_spawn(state->strand, accept_loop(state), asio::detached);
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
