// The browser server's gate: the owner's connections reach the server's private hop after the
// key, byte for byte both ways, on either loopback address; another account's never leave the
// gate and are told why; a hop served by a process other than the server gets nothing; a
// connection that comes while the server starts waits for it to say that it listens and to
// listen there; the gate outlives its servers, telling the owner at once while none is behind
// it and passing connections to the next one with its own key and hop; a stopping agent's gate
// tells every connection so and keeps its port; a closed or dropped gate frees its port at once.
// And node's side: a server loaded with the gate module listens on its hop alone, owner-only, with
// the largest backlog, never on a TCP port, and says so on its standard output; it answers only
// connections that bring the key, what it does with a key's first bytes tells nothing of the key,
// and a burst of connections without the key is bounded and does not push out one that brings it.
#include "plugins/playwright/gate.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/process.h"
#include "support/agent_config.h"
#include "support/node_peer.h"
#include "support/other_account.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using local_stream = asio::local::stream_protocol;
using namespace std::chrono_literals;

using test::free_port;

// Takes the next connection of `acceptor` into `socket`, waiting at most 10 s for it: false
// when none came.
template <class Acceptor, class Socket>
bool accept_within(Acceptor& acceptor, Socket& socket) {
    acceptor.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    boost::system::error_code ec;
    do {
        acceptor.accept(socket, ec);
        if (ec != asio::error::would_block) break;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    acceptor.non_blocking(false);
    if (!ec) socket.non_blocking(false);
    return !ec;
}

// Reads until the peer ends the connection, bounded in time.
template <class Socket>
std::string read_to_end(Socket& socket) {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
}

class GateTest : public ::testing::Test {
  protected:
    ~GateTest() override {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    std::shared_ptr<PlaywrightGate> open_gate(std::uint16_t port) {
        auto opened =
            asio::co_spawn(io_, PlaywrightGate::open(io_.get_executor(), port), asio::use_future)
                .get();
        EXPECT_TRUE(opened) << opened.error().error.message();
        return opened ? *opened : nullptr;
    }

    // A server of this process behind `gate` with `key` that listens on `hop`.
    static PlaywrightGateServer behind(PlaywrightGate* gate, const std::string& hop,
                                       const PlaywrightGateKey& key) {
        if (!gate) return {};
        PlaywrightGateServer server = gate->server_starting(key, hop);
        server.listening(static_cast<std::uint32_t>(::getpid()));
        return server;
    }

    // A fresh hop's path in the test's folder.
    std::string hop_path(const std::string& name) const { return (dir_.path() / name).string(); }

    void close_gate(PlaywrightGate& gate) {
        asio::co_spawn(io_, gate.close(), asio::use_future).get();
    }

    asio::io_context io_;
    const asio::any_io_executor executor_ = io_.get_executor();
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_ = [this] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io_.run(); });
        return threads;
    }();
    PlaywrightGateKey key_ = *PlaywrightGateKey::generate();
    test::TempDir dir_;
    asio::io_context local_;
    const std::string hop_ = hop_path("hop");
    local_stream::acceptor server_{local_, local_stream::endpoint(hop_)};
    const std::uint16_t port_ = free_port();
    std::shared_ptr<PlaywrightGate> gate_ = open_gate(port_);
    PlaywrightGateServer behind_ = behind(gate_.get(), hop_, key_);
    tcp::socket client_{local_};
    local_stream::socket upstream_{local_};

    // A connection of this process through the gate, and its far end at the server.
    void connect_through() {
        client_.connect({asio::ip::address_v4::loopback(), port_});
        ASSERT_TRUE(accept_within(server_, upstream_)) << "the gate passed nothing on";
    }
};

TEST_F(GateTest, TheOwnersConnectionReachesTheHopAfterTheKey) {
    ASSERT_TRUE(gate_);
    connect_through();
    asio::write(client_, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    std::string seen(PLAYWRIGHT_GATE_KEY_BYTES + 18, '\0');
    asio::read(upstream_, asio::buffer(seen));
    EXPECT_EQ(seen, std::string(key_.bytes.begin(), key_.bytes.end()) + "GET / HTTP/1.1\r\n\r\n");

    // A large answer, then the end of the client's side passes on as the end of input.
    const std::string answer(3 * 1024 * 1024, 'a');
    std::thread writer([&] { asio::write(upstream_, asio::buffer(answer)); });
    std::string got(answer.size(), '\0');
    asio::read(client_, asio::buffer(got));
    writer.join();
    EXPECT_TRUE(got == answer);
    client_.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_to_end(upstream_), "");
    // The hop's socket goes with its server.
    behind_.stopped();
    EXPECT_FALSE(fs::exists(fs::symlink_status(hop_)));
    upstream_.close();
    EXPECT_EQ(read_to_end(client_), "");
    close_gate(*gate_);
}

// Whether `answer` is the gate's refusal of another account.
void expect_refusal(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nthis port serves the device's owner only\n")) << answer;
}

TEST_F(GateTest, AnotherAccountsConnectionNeverLeavesTheGate) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to connect as another account";
    ASSERT_TRUE(gate_);
    for (const char* request :
         {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:9229\r\nContent-Length: 0\r\n\r\n",
          "POST /mcp HTTP/1.0\r\n\r\n", ""}) {
        expect_refusal(test::exchange_as(test::NOBODY_UID, port_, request));
    }
    // The gate closed them without connecting on: nothing waits at the hop.
    server_.non_blocking(true);
    boost::system::error_code ec;
    server_.accept(upstream_, ec);
    EXPECT_EQ(ec, asio::error::would_block);
    // The owner still gets through.
    server_.non_blocking(false);
    connect_through();
    close_gate(*gate_);
}

TEST_F(GateTest, AHopServedByAnotherProcessGetsNothing) {
    const std::string hop = hop_path("planted");
    local_stream::acceptor planted(local_, local_stream::endpoint(hop));
    const auto port = free_port();
    auto gate = open_gate(port);
    ASSERT_TRUE(gate);
    // The server is process 1, not this one that listens there.
    auto server = gate->server_starting(key_, hop);
    server.listening(1);
    // Whether the server is still starting or has answered, nothing goes there.
    for (const bool ready : {false, true}) {
        if (ready) server.ready();
        const std::string answer = test::exchange_as(std::nullopt, port, "GET / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
        local_stream::socket upstream(local_);
        if (accept_within(planted, upstream)) {
            EXPECT_EQ(read_to_end(upstream), "");
        }
    }
    close_gate(*gate);
}

TEST_F(GateTest, AConnectionWaitsForAStartingServerAndIsToldWhenItHasGone) {
    // The server has not said where it listens yet, then nothing listens there yet: the
    // owner's connection waits for both.
    const auto port = free_port();
    auto gate = open_gate(port);
    ASSERT_TRUE(gate);
    const std::string hop = hop_path("late");
    auto server = gate->server_starting(key_, hop);
    tcp::socket client(local_);
    client.connect({asio::ip::address_v4::loopback(), port});
    const std::string early = "GET /early HTTP/1.1\r\n\r\n";
    asio::write(client, asio::buffer(early));
    std::this_thread::sleep_for(300ms);
    server.listening(static_cast<std::uint32_t>(::getpid()));
    std::this_thread::sleep_for(300ms);
    local_stream::acceptor late(local_, local_stream::endpoint(hop));
    local_stream::socket upstream(local_);
    ASSERT_TRUE(accept_within(late, upstream)) << "the gate passed nothing on";
    std::string seen(PLAYWRIGHT_GATE_KEY_BYTES + early.size(), '\0');
    asio::read(upstream, asio::buffer(seen));
    EXPECT_EQ(seen, std::string(key_.bytes.begin(), key_.bytes.end()) + early);

    // Once the server has answered, a connection that finds it gone is told so at once.
    server.ready();
    late.close();
    const std::string answer = test::exchange_as(std::nullopt, port, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("the browser server is not running\n")) << answer;
    close_gate(*gate);
}

// Whether `answer` is the gate's word that no server is behind it.
void expect_not_running(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nthe browser server is not running\n")) << answer;
}

TEST_F(GateTest, TheGateOutlivesItsServersEachWithItsOwnKeyAndHop) {
    const auto port = free_port();
    auto gate = open_gate(port);
    ASSERT_TRUE(gate);
    // With no server behind, the owner is told so at once on either address (a connection
    // that waited for a server would get nothing within the exchange's 10 s), and another
    // account is refused as ever.
    auto nothing_behind = [&] {
        for (const auto family : {test::Loopback::V4, test::Loopback::V6})
            expect_not_running(
                test::exchange_as(std::nullopt, port, "GET / HTTP/1.0\r\n\r\n", 10s, family));
        expect_refusal(test::exchange_as(test::NOBODY_UID, port, "GET / HTTP/1.0\r\n\r\n"));
    };
    // A connection through the gate, and what arrives first where it was passed on.
    auto passed_on = [&](local_stream::acceptor& server, const std::string& bytes) {
        tcp::socket client(local_);
        client.connect({asio::ip::address_v4::loopback(), port});
        asio::write(client, asio::buffer(bytes));
        local_stream::socket upstream(local_);
        if (!accept_within(server, upstream)) return std::string("nothing passed on");
        std::string seen(PLAYWRIGHT_GATE_KEY_BYTES + bytes.size(), '\0');
        asio::read(upstream, asio::buffer(seen));
        return seen;
    };
    auto keyed = [](const PlaywrightGateKey& key, const std::string& bytes) {
        return std::string(key.bytes.begin(), key.bytes.end()) + bytes;
    };
    nothing_behind();

    const std::string first_hop = hop_path("first");
    local_stream::acceptor first(local_, local_stream::endpoint(first_hop));
    auto one = behind(gate.get(), first_hop, key_);
    one.ready();
    EXPECT_EQ(passed_on(first, "one"), keyed(key_, "one"));
    one.stopped();
    nothing_behind();

    // The next server has a key and a hop of its own; what is said of a server that another
    // has replaced changes nothing.
    const auto key_two = *PlaywrightGateKey::generate();
    const std::string second_hop = hop_path("second");
    local_stream::acceptor second(local_, local_stream::endpoint(second_hop));
    const std::string replaced_hop = hop_path("replaced");
    local_stream::acceptor replaced_server(local_, local_stream::endpoint(replaced_hop));
    auto replaced = gate->server_starting(key_, replaced_hop);
    auto two = behind(gate.get(), second_hop, key_two);
    replaced.listening(static_cast<std::uint32_t>(::getpid()));
    replaced.ready();
    replaced = PlaywrightGateServer();
    two.ready();
    EXPECT_EQ(passed_on(second, "two"), keyed(key_two, "two"));
    for (auto* earlier : {&first, &replaced_server}) {
        earlier->non_blocking(true);
        local_stream::socket stray(local_);
        boost::system::error_code ec;
        earlier->accept(stray, ec);
        EXPECT_EQ(ec, asio::error::would_block) << "an earlier server got a connection";
    }
    // Dropping the server's place is its stop.
    two = PlaywrightGateServer();
    nothing_behind();
    close_gate(*gate);
}

TEST_F(GateTest, BothLoopbackAddressesAreTheGates) {
    ASSERT_TRUE(gate_);
    // No other account can take the port on ::1 beside the gate's 127.0.0.1, nor the reverse.
    EXPECT_FALSE(test::can_listen_as(test::NOBODY_UID, port_, test::Loopback::V6));
    EXPECT_FALSE(test::can_listen_as(test::NOBODY_UID, port_, test::Loopback::V4));
    expect_refusal(test::exchange_as(test::NOBODY_UID, port_, "GET / HTTP/1.0\r\n\r\n", 10s,
                                     test::Loopback::V6));
    // The owner goes through ::1 as through 127.0.0.1.
    tcp::socket client(local_);
    client.connect({asio::ip::address_v6::loopback(), port_});
    ASSERT_TRUE(accept_within(server_, upstream_)) << "the gate passed nothing on";
    asio::write(client, asio::buffer(std::string("v6")));
    std::string seen(PLAYWRIGHT_GATE_KEY_BYTES + 2, '\0');
    asio::read(upstream_, asio::buffer(seen));
    EXPECT_EQ(seen, std::string(key_.bytes.begin(), key_.bytes.end()) + "v6");
    close_gate(*gate_);
    // A gate that cannot have ::1 does not open, and says where.
    test::ListenerAs planted(test::NOBODY_UID, port_, test::Loopback::V6);
    ASSERT_TRUE(planted.listening());
    auto refused =
        asio::co_spawn(io_, PlaywrightGate::open(io_.get_executor(), port_), asio::use_future)
            .get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().address, asio::ip::address_v6::loopback());
    EXPECT_EQ(refused.error().error, std::errc::address_in_use);
}

TEST_F(GateTest, AClosedOrDroppedGateFreesItsPortAndEndsItsConnections) {
    ASSERT_TRUE(gate_);
    connect_through();
    close_gate(*gate_);
    EXPECT_EQ(read_to_end(client_), "");
    // Dropped right after its open: the next open waits for it to let the port go.
    gate_ = open_gate(port_);
    ASSERT_TRUE(gate_);
    gate_.reset();
    gate_ = open_gate(port_);
    ASSERT_TRUE(gate_);
    close_gate(*gate_);
    tcp::acceptor again(local_, {asio::ip::address_v4::loopback(), port_});
}

TEST_F(GateTest, AStoppingAgentsGateSaysSoAndKeepsItsPort) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to act as another account";
    const auto port = free_port();
    auto gate = open_gate(port);
    ASSERT_TRUE(gate);
    // A connection waiting for a starting server, and every later one on either address, of
    // the owner or not, is told that the agent stops; nothing is passed on, and the port
    // stays the gate's.
    const std::string hop = hop_path("stopping");
    local_stream::acceptor listener(local_, local_stream::endpoint(hop));
    auto server = gate->server_starting(key_, hop);
    tcp::socket waiting(local_);
    waiting.connect({asio::ip::address_v4::loopback(), port});
    asio::write(waiting, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
    std::this_thread::sleep_for(200ms);
    gate->agent_stopping();
    server.listening(static_cast<std::uint32_t>(::getpid()));
    std::vector<std::string> answers = {read_to_end(waiting)};
    for (const auto family : {test::Loopback::V4, test::Loopback::V6})
        for (const auto account : {std::optional<uid_t>(), std::optional<uid_t>(test::NOBODY_UID)})
            answers.push_back(
                test::exchange_as(account, port, "GET / HTTP/1.0\r\n\r\n", 10s, family));
    for (const std::string& answer : answers) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nthe agent is stopping\n")) << answer;
    }
    listener.non_blocking(true);
    boost::system::error_code ec;
    listener.accept(upstream_, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a connection was passed on";
    for (const auto family : {test::Loopback::V4, test::Loopback::V6})
        EXPECT_FALSE(test::can_listen_as(test::NOBODY_UID, port, family));
    close_gate(*gate);
}

// node running `script` (given `args`) with the gate module before it and `key` and a hop in
// its environment, its standard output on a pipe; ended with the object.
class GatedNode {
  public:
    GatedNode(const std::string& script, const PlaywrightGateKey& key,
              std::vector<std::string> args = {}) {
        test::write_file(dir_.path() / "gate.cjs", std::string(playwright_gate_module_source()));
        test::write_file(dir_.path() / "server.js", script);
        platform::SpawnOptions options;
        options.program = *platform::find_executable("node", std::nullopt);
        options.args = {"--require", (dir_.path() / "gate.cjs").string(),
                        (dir_.path() / "server.js").string()};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.set_env(std::string(PLAYWRIGHT_GATE_KEY_VAR), key.hex());
        options.set_env(std::string(PLAYWRIGHT_GATE_HOP_VAR), hop());
        options.stdout_mode = platform::StdioMode::Pipe;
        options.stderr_mode = platform::StdioMode::Null;
        if (auto spawned = platform::spawn(options)) {
            child_.emplace(std::move(*spawned));
            output_ = child_->take_stdout();
        }
    }
    GatedNode(const GatedNode&) = delete;
    GatedNode& operator=(const GatedNode&) = delete;
    ~GatedNode() {
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
    }

    // Where the server is to listen.
    std::string hop() const { return (dir_.path() / "hop").string(); }
    int pid() const { return child_ ? child_->id() : 0; }

    // Reads the output until `done` says so of all that came, at most 10 s; whether it did.
    bool read_until(const std::function<bool(const std::string&)>& done) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!done(seen_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !output_.is_open()) return false;
            std::array<char, 4096> buffer;
            const auto n = output_.read_within(buffer, left);
            if (!n || !*n || **n == 0) return false;
            seen_.append(buffer.data(), **n);
        }
        return true;
    }

    // Waits at most 10 s for `text` on the output (from its start); whether it came.
    bool wait_for(const std::string& text) {
        return read_until(
            [&](const std::string& seen) { return seen.find(text) != std::string::npos; });
    }

    // Whether the gate module said that the server listens (waiting at most 10 s).
    bool listening() {
        return read_until(
            [](const std::string& seen) { return PlaywrightGateListeningReader().feed(seen); });
    }

  private:
    test::TempDir dir_;
    std::optional<platform::Child> child_;
    platform::Pipe output_;
    std::string seen_;
};

// The listening sockets of process `pid` as `ss` shows them ("-t" TCP, "-x" Unix): one row
// each of the local address and the backlog.
std::vector<std::pair<std::string, long>> listeners_of(int pid, const std::string& kind) {
    const auto listed =
        platform::run_capture("ss", {"-Hlnp", kind}, std::chrono::milliseconds(5000));
    std::vector<std::pair<std::string, long>> rows;
    if (!listed) return rows;
    std::istringstream lines(listed->output);
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    for (std::string line; std::getline(lines, line);) {
        if (line.find(owner) == std::string::npos) continue;
        std::istringstream row(line);
        std::string state, local;
        long queued = 0, backlog = 0;
        if (kind == "-x") {
            std::string type;
            row >> type;
        }
        row >> state >> queued >> backlog >> local;
        rows.emplace_back(local, backlog);
    }
    return rows;
}

// The number of sockets process `pid` holds.
std::size_t sockets_of(int pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        count += fs::read_symlink(fd.path(), ec).string().starts_with("socket:");
    return count;
}

// A connection of this process to the hop at `path`.
std::unique_ptr<local_stream::socket> connect_hop(asio::io_context& io, const std::string& path) {
    auto socket = std::make_unique<local_stream::socket>(io);
    socket->connect(local_stream::endpoint(path));
    return socket;
}

TEST(GateModule, EveryServerListensOnItsHopAloneAndSaysSoOnItsOutputOnly) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    // The server asks for a port of its own on every address; a second server in the same
    // process asks too, and says at which port it was told it listens.
    const auto asked = free_port();
    GatedNode node(
        "const http = require('http');\n"
        "const one = http.createServer((req, res) => res.end('one'));\n"
        "one.listen(+process.argv[2], '0.0.0.0', () => http.createServer().listen(0, () =>"
        "  process.stdout.write('second at ' + one.address().port + '\\n')));\n",
        *PlaywrightGateKey::generate(), {std::to_string(asked)});
    ASSERT_TRUE(node.listening()) << "no listening line";
    ASSERT_TRUE(node.wait_for("second at " + std::to_string(asked) + "\n"));
    // One listening line, before the second server's.
    EXPECT_TRUE(node.wait_for(std::string(PLAYWRIGHT_GATE_LISTENING_LINE) + "\nsecond"));
    EXPECT_EQ(listeners_of(node.pid(), "-t"), (std::vector<std::pair<std::string, long>>{}))
        << "node listens on a TCP port";
    const auto hops = listeners_of(node.pid(), "-x");
    ASSERT_EQ(hops.size(), 2u);
    const long most = std::stol(test::read_file("/proc/sys/net/core/somaxconn"));
    for (const std::string& hop : {node.hop(), node.hop() + ".2"}) {
        SCOPED_TRACE(hop);
        EXPECT_NE(std::find(hops.begin(), hops.end(), std::pair{hop, most}), hops.end())
            << "not listening there with the largest backlog";
        struct stat st {};
        ASSERT_EQ(::lstat(hop.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST(GateModule, NodeServesOnlyConnectionsThatBringTheKey) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    const auto key = *PlaywrightGateKey::generate();
    GatedNode node(
        "require('http').createServer((req, res) => res.end('served ' + req.url))"
        ".listen(9, '127.0.0.1');\n",
        key);
    ASSERT_TRUE(node.listening()) << "the server did not start";

    asio::io_context io;
    auto exchange = [&](const std::string& bytes) {
        auto socket = connect_hop(io, node.hop());
        asio::write(*socket, asio::buffer(bytes));
        return read_to_end(*socket);
    };
    const std::string request = "GET /x HTTP/1.0\r\n\r\n";
    const std::string keyed = std::string(key.bytes.begin(), key.bytes.end());
    EXPECT_EQ(exchange(request + std::string(32, ' ')), "");
    EXPECT_EQ(exchange(keyed.substr(0, 31) + "!" + request), "");
    const std::string answer = exchange(keyed + request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200") && answer.ends_with("served /x")) << answer;

    // A key's right first byte and a wrong one are held alike until the whole key's length
    // has come; the full length is judged at once.
    auto connect = [&](const std::string& bytes) {
        auto socket = connect_hop(io, node.hop());
        asio::write(*socket, asio::buffer(bytes));
        return socket;
    };
    const char wrong_first = static_cast<char>(key.bytes[0] ^ 1);
    const std::vector<std::string> prefixes = {keyed.substr(0, 1), std::string(1, wrong_first),
                                               keyed.substr(0, 31)};
    std::vector<std::unique_ptr<local_stream::socket>> held;
    for (const auto& prefix : prefixes) held.push_back(connect(prefix));
    auto whole_but_wrong = connect(keyed.substr(0, 31) + static_cast<char>(key.bytes[31] ^ 1));
    EXPECT_EQ(read_to_end(*whole_but_wrong), "");
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE(i);
        held[i]->non_blocking(true);
        char byte = 0;
        boost::system::error_code ec;
        held[i]->read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::would_block)
            << "closed before the key's length: " << ec.message();
    }
}

TEST(GateModule, KeylessConnectionsAreBoundedAndNeverPushOutOneThatBringsTheKey) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    const auto key = *PlaywrightGateKey::generate();
    GatedNode node(
        "require('http').createServer((req, res) => res.end('served ' + req.url))"
        ".listen();\n",
        key);
    ASSERT_TRUE(node.listening()) << "the server did not start";
    asio::io_context io;
    // Bursts of connections that never bring the key come before and after the owner's, which
    // brings it as it connects, as the gate does: node takes them all in one go.
    constexpr int BURST = 1000;
    std::vector<std::unique_ptr<local_stream::socket>> burst;
    for (int i = 0; i < BURST; ++i) burst.push_back(connect_hop(io, node.hop()));
    auto owner = connect_hop(io, node.hop());
    const std::string keyed(key.bytes.begin(), key.bytes.end());
    asio::write(*owner, asio::buffer(keyed + "GET /owner HTTP/1.0\r\n\r\n"));
    for (int i = 0; i < BURST; ++i) burst.push_back(connect_hop(io, node.hop()));
    const std::string answer = read_to_end(*owner);
    EXPECT_TRUE(answer.ends_with("served /owner")) << answer;
    // Node holds a bounded number of them: the rest were closed, the longest waiting first.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::size_t open = burst.size();
    while (std::chrono::steady_clock::now() < until) {
        open = sockets_of(node.pid());
        if (open < 400) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(open, 400u) << "node holds every connection without its key";
    burst.front()->non_blocking(true);
    char byte = 0;
    boost::system::error_code ec;
    burst.front()->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << "the longest waiting is still held";
}

}  // namespace
}  // namespace tarnwick
