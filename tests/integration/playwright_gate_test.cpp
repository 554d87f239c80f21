// The browser server's gate: the owner's connections reach the private port after the key,
// byte for byte both ways, on either loopback address; another account's never leave the gate
// and are told why; a private port held by another account gets nothing; a connection that
// comes while the server starts waits for it to say where it listens and to listen there; the
// gate outlives its servers, telling the owner at once while none is behind it and passing
// connections to the next one with its own key and port; a stopping agent's gate tells every
// connection so and keeps its port; a closed or dropped gate frees its port at once. And node's
// side: a server loaded with the gate module listens where the system picks, with the largest
// backlog, and says where on its standard output; it answers only connections that bring the key,
// what it does with a key's first bytes tells nothing of the key, and a burst of connections
// without the key does not push out one that brings it.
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
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/process.h"
#include "support/agent_config.h"
#include "support/node_peer.h"
#include "support/other_account.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test::free_port;

// Takes the next connection of `acceptor` into `socket`, waiting at most 10 s for it: false
// when none came.
bool accept_within(tcp::acceptor& acceptor, tcp::socket& socket) {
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
std::string read_to_end(tcp::socket& socket) {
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

    // A server behind `gate` with `key` that listens on `upstream`.
    static PlaywrightGateServer behind(PlaywrightGate* gate, std::uint16_t upstream,
                                       const PlaywrightGateKey& key) {
        if (!gate) return {};
        PlaywrightGateServer server = gate->server_starting(key);
        server.listening(upstream);
        return server;
    }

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
    asio::io_context local_;
    tcp::acceptor server_{local_, {asio::ip::address_v4::loopback(), 0}};
    const std::uint16_t port_ = free_port();
    std::shared_ptr<PlaywrightGate> gate_ = open_gate(port_);
    PlaywrightGateServer behind_ = behind(gate_.get(), server_.local_endpoint().port(), key_);
    tcp::socket client_{local_};
    tcp::socket upstream_{local_};

    // A connection of this process through the gate, and its far end at the server.
    void connect_through() {
        client_.connect({asio::ip::address_v4::loopback(), port_});
        ASSERT_TRUE(accept_within(server_, upstream_)) << "the gate passed nothing on";
    }
};

TEST_F(GateTest, TheOwnersConnectionReachesThePrivatePortAfterTheKey) {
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
    // The gate closed them without connecting on: nothing waits at the private port.
    server_.non_blocking(true);
    boost::system::error_code ec;
    server_.accept(upstream_, ec);
    EXPECT_EQ(ec, asio::error::would_block);
    // The owner still gets through.
    server_.non_blocking(false);
    connect_through();
    close_gate(*gate_);
}

TEST_F(GateTest, APrivatePortHeldByAnotherAccountGetsNothing) {
    const auto private_port = free_port();
    test::ListenerAs planted(test::NOBODY_UID, private_port);
    ASSERT_TRUE(planted.listening());
    const auto port = free_port();
    auto gate = open_gate(port);
    ASSERT_TRUE(gate);
    auto server = behind(gate.get(), private_port, key_);
    // Whether the server is still starting or has answered, nothing goes there.
    for (const bool ready : {false, true}) {
        if (ready) server.ready();
        const std::string answer = test::exchange_as(std::nullopt, port, "GET / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
    }
    EXPECT_EQ(planted.received(), "");
    close_gate(*gate);
}

TEST_F(GateTest, AConnectionWaitsForAStartingServerAndIsToldWhenItHasGone) {
    // The server has not said where it listens yet, then nothing listens there yet: the
    // owner's connection waits for both.
    const auto port = free_port();
    auto gate = open_gate(port);
    ASSERT_TRUE(gate);
    auto server = gate->server_starting(key_);
    tcp::socket client(local_);
    client.connect({asio::ip::address_v4::loopback(), port});
    const std::string early = "GET /early HTTP/1.1\r\n\r\n";
    asio::write(client, asio::buffer(early));
    std::this_thread::sleep_for(300ms);
    const auto private_port = free_port();
    server.listening(private_port);
    std::this_thread::sleep_for(300ms);
    tcp::acceptor late(local_, {asio::ip::address_v4::loopback(), private_port});
    tcp::socket upstream(local_);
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

TEST_F(GateTest, TheGateOutlivesItsServersEachWithItsOwnKeyAndPort) {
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
    auto passed_on = [&](tcp::acceptor& server, const std::string& bytes) {
        tcp::socket client(local_);
        client.connect({asio::ip::address_v4::loopback(), port});
        asio::write(client, asio::buffer(bytes));
        tcp::socket upstream(local_);
        if (!accept_within(server, upstream)) return std::string("nothing passed on");
        std::string seen(PLAYWRIGHT_GATE_KEY_BYTES + bytes.size(), '\0');
        asio::read(upstream, asio::buffer(seen));
        return seen;
    };
    auto keyed = [](const PlaywrightGateKey& key, const std::string& bytes) {
        return std::string(key.bytes.begin(), key.bytes.end()) + bytes;
    };
    nothing_behind();

    tcp::acceptor first(local_, {asio::ip::address_v4::loopback(), 0});
    auto one = behind(gate.get(), first.local_endpoint().port(), key_);
    one.ready();
    EXPECT_EQ(passed_on(first, "one"), keyed(key_, "one"));
    one.stopped();
    nothing_behind();

    // The next server has a key and a port of its own; what is said of a server that another
    // has replaced changes nothing.
    const auto key_two = *PlaywrightGateKey::generate();
    tcp::acceptor second(local_, {asio::ip::address_v4::loopback(), 0});
    auto replaced = gate->server_starting(key_);
    auto two = behind(gate.get(), second.local_endpoint().port(), key_two);
    replaced.listening(first.local_endpoint().port());
    replaced.ready();
    replaced = PlaywrightGateServer();
    two.ready();
    EXPECT_EQ(passed_on(second, "two"), keyed(key_two, "two"));
    first.non_blocking(true);
    tcp::socket stray(local_);
    boost::system::error_code ec;
    first.accept(stray, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the first server got a connection";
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
    auto server = gate->server_starting(key_);
    tcp::socket waiting(local_);
    waiting.connect({asio::ip::address_v4::loopback(), port});
    asio::write(waiting, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
    std::this_thread::sleep_for(200ms);
    gate->agent_stopping();
    server.listening(server_.local_endpoint().port());
    std::vector<std::string> answers = {read_to_end(waiting)};
    for (const auto family : {test::Loopback::V4, test::Loopback::V6})
        for (const auto account : {std::optional<uid_t>(), std::optional<uid_t>(test::NOBODY_UID)})
            answers.push_back(
                test::exchange_as(account, port, "GET / HTTP/1.0\r\n\r\n", 10s, family));
    for (const std::string& answer : answers) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nthe agent is stopping\n")) << answer;
    }
    server_.non_blocking(true);
    boost::system::error_code ec;
    server_.accept(upstream_, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a connection was passed on";
    for (const auto family : {test::Loopback::V4, test::Loopback::V6})
        EXPECT_FALSE(test::can_listen_as(test::NOBODY_UID, port, family));
    close_gate(*gate);
}

// node running `script` (given `args`) with the gate module before it and `key` in its
// environment, its standard output on a pipe; ended with the object.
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

    // The port the gate module reported: 0 when none came within 10 s.
    std::uint16_t port() {
        const auto reported = [](const std::string& seen) {
            return PlaywrightGatePortReader().feed(seen).value_or(0);
        };
        return read_until([&](const std::string& seen) { return reported(seen) != 0; })
                   ? reported(seen_)
                   : 0;
    }

  private:
    test::TempDir dir_;
    std::optional<platform::Child> child_;
    platform::Pipe output_;
    std::string seen_;
};

// What `ss` says of the TCP listener on `port`; all empty when there is none.
struct Listener {
    std::string local;
    long queued = 0;
    long backlog = 0;
    bool operator==(const Listener&) const = default;
};

Listener listener_on(std::uint16_t port) {
    const auto listed = platform::run_capture("ss", {"-Hltn", "sport = :" + std::to_string(port)},
                                              std::chrono::milliseconds(5000));
    if (!listed) return {};
    std::istringstream row(listed->output);
    std::string state;
    Listener listener;
    row >> state >> listener.queued >> listener.backlog >> listener.local;
    return listener;
}

TEST(GateModule, EveryServerListensWhereTheSystemPicksAndSaysWhereOnItsOutputOnly) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    // The server asks for a port of its own on every address; a second server in the same
    // process asks too.
    const auto asked = free_port();
    GatedNode node(
        "const http = require('http');\n"
        "http.createServer((req, res) => res.end('one')).listen(+process.argv[2], '0.0.0.0',"
        "  () => http.createServer().listen(+process.argv[2] + 0, () => process.stdout.write("
        "'second\\n')));\n",
        *PlaywrightGateKey::generate(), {std::to_string(asked)});
    const std::uint16_t port = node.port();
    ASSERT_NE(port, 0) << "no port line";
    ASSERT_TRUE(node.wait_for("second\n"));
    EXPECT_NE(port, asked);
    EXPECT_EQ(listener_on(asked), Listener{}) << "a server listens where it asked";
    const Listener listener = listener_on(port);
    EXPECT_EQ(listener.local, "127.0.0.1:" + std::to_string(port));
    // The largest backlog the system allows.
    EXPECT_EQ(listener.backlog, std::stol(test::read_file("/proc/sys/net/core/somaxconn")));
    // One port line, the first server's.
    EXPECT_TRUE(node.wait_for(std::string(PLAYWRIGHT_GATE_PORT_LINE) + std::to_string(port) +
                              "\nsecond\n"));
}

TEST(GateModule, NodeServesOnlyConnectionsThatBringTheKey) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    const auto key = *PlaywrightGateKey::generate();
    GatedNode node(
        "require('http').createServer((req, res) => res.end('served ' + req.url))"
        ".listen(9, '127.0.0.1');\n",
        key);
    const std::uint16_t port = node.port();
    ASSERT_NE(port, 0) << "the server did not start";

    const std::string request = "GET /x HTTP/1.0\r\n\r\n";
    const std::string keyed = std::string(key.bytes.begin(), key.bytes.end());
    EXPECT_EQ(test::exchange_as(std::nullopt, port, request + std::string(32, ' ')), "");
    EXPECT_EQ(test::exchange_as(std::nullopt, port, keyed.substr(0, 31) + "!" + request), "");
    const std::string answer = test::exchange_as(std::nullopt, port, keyed + request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200") && answer.ends_with("served /x")) << answer;

    // A key's right first byte and a wrong one are held alike until the whole key's length
    // has come; the full length is judged at once.
    asio::io_context io;
    auto connect = [&](const std::string& bytes) {
        auto socket = std::make_unique<tcp::socket>(io);
        socket->connect({asio::ip::address_v4::loopback(), port});
        asio::write(*socket, asio::buffer(bytes));
        return socket;
    };
    const char wrong_first = static_cast<char>(key.bytes[0] ^ 1);
    const std::vector<std::string> prefixes = {keyed.substr(0, 1), std::string(1, wrong_first),
                                               keyed.substr(0, 31)};
    std::vector<std::unique_ptr<tcp::socket>> held;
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

TEST(GateModule, ABurstOfConnectionsWithoutTheKeyDoesNotPushOutOneThatBringsIt) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    const auto key = *PlaywrightGateKey::generate();
    GatedNode node(
        "require('http').createServer((req, res) => res.end('served ' + req.url))"
        ".listen();\n",
        key);
    const std::uint16_t port = node.port();
    ASSERT_NE(port, 0) << "the server did not start";
    asio::io_context io;
    auto connect = [&] {
        auto socket = std::make_unique<tcp::socket>(io);
        socket->connect({asio::ip::address_v4::loopback(), port});
        return socket;
    };
    // The gate sends the key once it has checked the port's listener again: a burst can come
    // in between, and node takes all of it before the key arrives.
    auto owner = connect();
    std::vector<std::unique_ptr<tcp::socket>> burst;
    for (int i = 0; i < 200; ++i) burst.push_back(connect());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (listener_on(port).queued > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    const std::string keyed(key.bytes.begin(), key.bytes.end());
    asio::write(*owner, asio::buffer(keyed + "GET /owner HTTP/1.0\r\n\r\n"));
    const std::string answer = read_to_end(*owner);
    EXPECT_TRUE(answer.ends_with("served /owner")) << answer;
}

}  // namespace
}  // namespace tarnwick
