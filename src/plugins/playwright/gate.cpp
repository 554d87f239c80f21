// The browser server's gate: the owner check on 9229 of both loopback addresses, the byte relay
// over the private hop, and node's side of the hop and the key.
#include "plugins/playwright/gate.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include <span>
#include <utility>
#include <vector>

#include "doors/connection_budget.h"
#include "doors/owner_lane.h"
#include "files/logging.h"
#include "files/rate_limited_log.h"
#include "platform/agent_process.h"
#include "platform/peer_account.h"
#include "platform/private_hop.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "plugins/playwright/byte_relay.h"

namespace tarnwick {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

/// How long the relay waits for a server whose hop is busy (its queue or pipe instances full)
/// to take a connection, and how often it tries meanwhile.
constexpr std::chrono::seconds UPSTREAM_CONNECT_LIMIT{4};
constexpr std::chrono::milliseconds BUSY_HOP_POLL{10};
/// While the server starts, how often a waiting connection looks for it to listen, and how long
/// it waits at most (longer than any start takes).
constexpr std::chrono::milliseconds STARTING_POLL{50};
constexpr std::chrono::seconds GATE_START_WAIT{180};
/// The answers of connections that are not passed on.
constexpr std::string_view GATE_BUSY_TEXT =
    "too many connections are waiting for the owner check: try again";
constexpr std::string_view GATE_NOT_RUNNING_TEXT = "the browser server is not running";
constexpr std::string_view GATE_STOPPING_TEXT = "the agent is stopping";
constexpr std::string_view GATE_FOREIGN_TEXT =
    "the browser server's hop is served by a program other than the browser server";
/// The longest line of a server's standard output that is looked at for the listening line.
constexpr std::size_t LISTENING_LINE_MAX = 64;

/// How long an open waits for gates that are closing to free their port, and how often it
/// looks.
constexpr std::chrono::seconds CLOSING_GATES_WAIT{2};
constexpr std::chrono::milliseconds CLOSING_GATES_POLL{10};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Gates of this process whose listener is open: a gate dropped without being closed closes
/// on its strand a moment later, and an open meanwhile waits for that.
std::atomic<int> open_listeners{0};

// Loaded with `node --require` before the server's script. Every HTTP server of the process
// listens on the private hop the agent named (its first; later ones on that name with ".2",
// ".3" and so on added), never on a TCP port, whatever port and address the server asked for:
// on POSIX a Unix socket in the agent's private folder, made owner-only before anything is said
// of it; on Windows a named pipe. The server is told that it listens at the port it asked for,
// which is the gate's, as clients name it. Once the first server listens, one line goes to the
// agent on standard output, a pipe only the agent reads.
//
// The key and the hop come through the environment and are removed from it at once, so that
// the browser and anything else the server starts never sees them. A Windows pipe that node
// makes lets every account open it for reading, so every connection must begin with the key
// (on POSIX too, where only the agent's account can connect: one rule on both), or it is closed
// before the HTTP server is told of it: it is held until the key's length in
// bytes has arrived (or its time is up), and only then compared, once and whole, so what a
// wrong first byte and a right one earn is the same. The bytes after the key are handed back
// to the socket for the server to read as if they had come first. Connections waiting for
// their key are few: beyond a bound the one waiting longest goes, but only once it has had a
// whole turn of node's event loop to read what came with it. The gate sends the key as soon as
// it is connected, so a burst of other connections never pushes its own out, and the waiting
// set stays at the bound and what one turn accepts.
constexpr std::string_view GATE_MODULE_SOURCE = R"js('use strict';
const http = require('http');
const net = require('net');
const fs = require('fs');
const crypto = require('crypto');
const key = Buffer.from(process.env.TARNWICK_PW_GATE_KEY || '', 'hex');
const hop = process.env.TARNWICK_PW_GATE_HOP || '';
delete process.env.TARNWICK_PW_GATE_KEY;
delete process.env.TARNWICK_PW_GATE_HOP;
const KEY_WAIT_MS = 5000;
const WAITING_MAX = 256;
const BACKLOG_MAX = 0x7fffffff;
const LISTENING_LINE = 'tarnwick-gate-listening\n';
const waiting = new Map();
let servers = 0;
let turn = 0;
let sweeping = false;
const sweep = () => {
  turn++;
  for (const [socket, since] of waiting) {
    if (waiting.size <= WAITING_MAX || since > turn - 2) break;
    waiting.delete(socket);
    socket.destroy();
  }
  sweeping = waiting.size > WAITING_MAX;
  if (sweeping) setImmediate(sweep);
};
const listen = net.Server.prototype.listen;
http.Server.prototype.listen = function (...args) {
  const done = typeof args[args.length - 1] === 'function' ? [args[args.length - 1]] : [];
  const asked = args[0] !== null && typeof args[0] === 'object' ? args[0].port : args[0];
  const port = Number.isInteger(Number(asked)) ? Number(asked) : 0;
  if (!hop) {
    process.nextTick(() => this.emit('error', new Error('no private hop to listen on')));
    return this;
  }
  const first = servers++ === 0;
  const path = first ? hop : hop + '.' + servers;
  this.address = () => ({ address: '127.0.0.1', family: 'IPv4', port });
  this.once('listening', () => {
    try {
      if (process.platform !== 'win32') fs.chmodSync(path, 0o600);
      if (first) fs.writeSync(1, LISTENING_LINE);
    } catch (error) {
      this.close();
    }
  });
  return listen.call(this, { path, backlog: BACKLOG_MAX }, ...done);
};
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
  waiting.set(socket, turn);
  if (!sweeping && waiting.size > WAITING_MAX) {
    sweeping = true;
    setImmediate(sweep);
  }
  return true;
};
)js";

using Link = RelayLink;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = component_logger("playwright");
    return logger;
}

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

}  // namespace

// Where the gate passes the owner's connections: no server, one that starts, or one that has
// answered. Each server has a number of its own, so that what is said of a server that has
// been replaced changes nothing.
enum class Phase { None, Starting, Ready };

struct Upstream {
    std::uint64_t server = 0;
    Phase phase = Phase::None;
    // Where the server listens, and its process: 0 until it has said that it listens.
    std::string hop;
    std::uint32_t pid = 0;
    PlaywrightGateKey key{};
};

struct PlaywrightGate::State : std::enable_shared_from_this<PlaywrightGate::State> {
    explicit State(const asio::any_io_executor& executor)
        : executor(executor), strand(asio::make_strand(executor)) {}

    Upstream upstream() {
        std::lock_guard lock(mutex);
        return current;
    }

    std::uint64_t start_server(const PlaywrightGateKey& key, const std::string& hop) {
        std::lock_guard lock(mutex);
        current = Upstream{++servers, Phase::Starting, hop, 0, key};
        return current.server;
    }

    // The process is taken once: a second report of the same server changes nothing.
    void server_listening(std::uint64_t server, std::uint32_t pid) {
        std::lock_guard lock(mutex);
        if (current.server == server && current.phase != Phase::None && current.pid == 0)
            current.pid = pid;
    }

    void server_ready(std::uint64_t server) {
        std::lock_guard lock(mutex);
        if (current.server == server && current.phase == Phase::Starting)
            current.phase = Phase::Ready;
    }

    void server_stopped(std::uint64_t server) {
        std::lock_guard lock(mutex);
        if (current.server == server) current = Upstream{server, Phase::None, {}, 0, {}};
    }

    bool is_closed() const { return links.closed(); }

    // On the strand: stops the listeners and ends every connection on its own strand.
    void close_now() {
        if (!links.close()) return;
        for (auto& acceptor : acceptors) {
            error_code ignored;
            acceptor.close(ignored);
        }
        --open_listeners;
    }

    void note_refusal(const platform::TcpConnection& from, OwnerVerdict verdict) {
        // Any account can knock as often as it likes: a few lines a minute, then a count.
        if (verdict == OwnerVerdict::Busy) {
            if (refusal_warning_due("playwright", "browser server: connections answered busy"))
                log()->warn(
                    "browser server: refused a connection from port {}: too many owner checks "
                    "are pending",
                    from.remote.port);
        } else if (refusal_warning_due("playwright", "browser server: connections refused")) {
            log()->warn(
                "browser server: refused a connection from port {}: its process does not run "
                "as the device's owner",
                from.remote.port);
        }
    }

    void note_foreign_server(const std::string& hop) {
        if (first_notice(fmt::format("playwright-gate-upstream-{}", hop)))
            log()->warn(
                "browser server: {} is served by a process other than the browser server; "
                "nothing is passed to it",
                hop);
    }

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    // 127.0.0.1, and ::1 where the system has IPv6 loopback.
    std::vector<tcp::acceptor> acceptors;
    // The agent is stopping: nothing is passed on any more.
    std::atomic<bool> stopping{false};
    // Refused connections whose answer is still being read by their client.
    std::atomic<unsigned> lingering{0};
    // The connections passed on, ended when the gate closes.
    RelayLinks links;
    std::mutex mutex;
    // The server behind the gate, and the number of the last one that started.
    Upstream current;
    std::uint64_t servers = 0;
};

namespace {

using State = PlaywrightGate::State;

asio::awaitable<void> refuse(State& state, Link& link, std::string_view reply) {
    co_await refuse_connection(link, reply, state.lingering);
}

enum class Reach { Connected, NotRunning, Foreign, Gone, Stopping };

// How a connection to the server ended, and the key of the server it reached.
struct Reached {
    Reach how = Reach::NotRunning;
    PlaywrightGateKey key{};
};

// Connects the link to the private hop of the server behind the gate: a local stream that only
// the agent's account can open, served by the server's own process (any other process serving
// that address gets nothing). While the server starts, a connection waits for it to say that
// it listens, for as long as the start lasts; with no server behind, it is told so at once.
asio::awaitable<Reached> reach_server(State& state, Link& link) {
    const auto until = std::chrono::steady_clock::now() + GATE_START_WAIT;
    for (;;) {
        if (state.stopping) co_return Reached{Reach::Stopping};
        const Upstream server = state.upstream();
        if (server.phase == Phase::None || state.is_closed()) co_return Reached{};
        if (server.pid != 0) {
            // A server whose queue is full takes the connection a moment later.
            const auto busy_until = std::chrono::steady_clock::now() + UPSTREAM_CONNECT_LIMIT;
            for (;;) {
                const auto connected = link.hop.connect(server.hop, server.pid);
                if (connected == platform::HopConnect::Connected)
                    co_return Reached{Reach::Connected, server.key};
                if (connected == platform::HopConnect::Foreign) {
                    state.note_foreign_server(server.hop);
                    co_return Reached{Reach::Foreign};
                }
                if (connected != platform::HopConnect::Busy ||
                    std::chrono::steady_clock::now() >= busy_until)
                    break;
                co_await pause_for(BUSY_HOP_POLL);
            }
        }
        // A server that has answered and cannot be reached has gone, unless another one has
        // started behind the gate meanwhile.
        if (server.phase == Phase::Ready && state.upstream().server == server.server)
            co_return Reached{};
        if (std::chrono::steady_clock::now() >= until) co_return Reached{};
        if (platform::peer_has_closed(link.client.native_handle())) co_return Reached{Reach::Gone};
        co_await pause_for(STARTING_POLL);
    }
}

// Serves one accepted connection on its own strand: the owner check, the connection over the
// private hop, the key, then bytes both ways until either side ends. Until its peer is found
// to be the owner, the connection holds `ticket`'s place in the budget of connections that
// have proven nothing; closed to make room there, it takes its check back.
asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Link> link,
                            ConnectionBudget::Ticket ticket) {
    static const std::string stopping = plain_reply("503 Service Unavailable", GATE_STOPPING_TEXT);
    if (state->stopping) {
        co_await refuse(*state, *link, stopping);
        co_return;
    }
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
        static const std::string forbidden =
            plain_reply("403 Forbidden", PLAYWRIGHT_GATE_REFUSAL_TEXT);
        static const std::string busy = plain_reply("503 Service Unavailable", GATE_BUSY_TEXT);
        co_await refuse(*state, *link, verdict == OwnerVerdict::Busy ? busy : forbidden);
        co_return;
    }
    ticket.prove();
    const Reached reached = co_await reach_server(*state, *link);
    if (reached.how == Reach::Gone) {
        link->close();
        co_return;
    }
    if (reached.how != Reach::Connected) {
        static const std::string not_running =
            plain_reply("503 Service Unavailable", GATE_NOT_RUNNING_TEXT);
        static const std::string foreign = plain_reply("502 Bad Gateway", GATE_FOREIGN_TEXT);
        co_await refuse(*state, *link,
                        reached.how == Reach::Foreign    ? foreign
                        : reached.how == Reach::Stopping ? stopping
                                                         : not_running);
        co_return;
    }
    // The key goes first, with the connection: the server's gate module closes a connection
    // without it only after it has had its turn to read it.
    const error_code key_error = co_await link->hop.write_all(std::span<const char>(
        reinterpret_cast<const char*>(reached.key.bytes.data()), reached.key.bytes.size()));
    if (key_error) {
        link->close();
        co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    co_await (pump(*link, link->client, link->hop) && pump(*link, link->hop, link->client));
    link->close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state, tcp::acceptor& acceptor) {
    // Named: a temporary with a destructor inside a co_await expression is not safe with every
    // compiler this builds with.
    auto work = accept_links(
        acceptor, state->executor,
        [state](const std::shared_ptr<Link>& link) { return state->links.add(link); },
        [state](std::shared_ptr<Link> link, ConnectionBudget::Ticket ticket) {
            return serve(state, std::move(link), std::move(ticket));
        });
    co_await std::move(work);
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

bool PlaywrightGateListeningReader::feed(std::string_view piece) {
    for (const char c : piece) {
        if (found_) return false;
        if (c != '\n') {
            if (line_.size() < LISTENING_LINE_MAX)
                line_ += c;
            else
                overlong_ = true;
            continue;
        }
        std::string_view line = line_;
        if (line.ends_with('\r')) line.remove_suffix(1);
        found_ = !overlong_ && line == PLAYWRIGHT_GATE_LISTENING_LINE;
        line_.clear();
        overlong_ = false;
        if (found_) return true;
    }
    return false;
}

PlaywrightGate::PlaywrightGate(std::shared_ptr<State> state) : state_(std::move(state)) {}

PlaywrightGate::~PlaywrightGate() {
    asio::post(state_->strand, [state = state_] { state->close_now(); });
}

void PlaywrightGate::agent_stopping() {
    state_->stopping = true;
}

void PlaywrightGate::hold_until_exit(std::shared_ptr<PlaywrightGate> gate) {
    // Never destroyed: the process's end closes the listeners, and nothing before it.
    static std::mutex mutex;
    static auto* held = new std::vector<std::shared_ptr<PlaywrightGate>>;
    std::lock_guard lock(mutex);
    held->push_back(std::move(gate));
}

PlaywrightGateServer PlaywrightGate::server_starting(const PlaywrightGateKey& key,
                                                     const std::string& hop) {
    return PlaywrightGateServer(state_, state_->start_server(key, hop), hop);
}

PlaywrightGateServer::PlaywrightGateServer(std::shared_ptr<PlaywrightGate::State> state,
                                           std::uint64_t number, std::string hop)
    : state_(std::move(state)), number_(number), hop_(std::move(hop)) {}

PlaywrightGateServer::PlaywrightGateServer(PlaywrightGateServer&& other) noexcept
    : state_(std::move(other.state_)),
      number_(std::exchange(other.number_, 0)),
      hop_(std::move(other.hop_)),
      output_(std::move(other.output_)) {}

PlaywrightGateServer& PlaywrightGateServer::operator=(PlaywrightGateServer&& other) noexcept {
    if (this != &other) {
        stopped();
        state_ = std::move(other.state_);
        number_ = std::exchange(other.number_, 0);
        hop_ = std::move(other.hop_);
        output_ = std::move(other.output_);
    }
    return *this;
}

PlaywrightGateServer::~PlaywrightGateServer() {
    stopped();
}

void PlaywrightGateServer::listening(std::uint32_t server_pid) const {
    if (state_) state_->server_listening(number_, server_pid);
}

void PlaywrightGateServer::follow_output(const asio::any_io_executor& executor,
                                         platform::AsyncPipe output, std::uint32_t server_pid) {
    auto reader = std::make_shared<PlaywrightGateListeningReader>();
    output_ = platform::PipeDrain::start(executor, std::move(output),
                                         [reader, gate = std::weak_ptr<State>(state_),
                                          number = number_, server_pid](std::string_view piece) {
                                             if (reader->feed(piece)) {
                                                 if (const auto state = gate.lock())
                                                     state->server_listening(number, server_pid);
                                             }
                                             return true;
                                         });
}

void PlaywrightGateServer::ready() const {
    if (state_) state_->server_ready(number_);
}

void PlaywrightGateServer::stopped() {
    output_.stop();
    if (state_) {
        state_->server_stopped(number_);
        platform::remove_private_hop(hop_);
    }
    state_.reset();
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
PlaywrightGate::open(const asio::any_io_executor& executor, std::uint16_t port) {
    auto state = std::make_shared<State>(executor);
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
