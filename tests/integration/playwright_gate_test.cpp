// The browser server's gate: the owner's connections reach the private port after the key,
// byte for byte both ways, on either loopback address; another account's never leave the gate
// and are told why; a private port held by another account gets nothing; a connection that
// comes while the server starts waits for it; a closed or dropped gate frees its port at once.
// And node's side: a server loaded with the gate module answers only connections that bring
// the key, and what it does with a key's first bytes tells nothing of the key.
#include "plugins/playwright/gate.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/process.h"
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

std::uint16_t free_port() {
    return *pick_private_port();
}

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

    std::shared_ptr<PlaywrightGate> open_gate(std::uint16_t port, std::uint16_t upstream) {
        auto opened =
            asio::co_spawn(io_, PlaywrightGate::open(io_.get_executor(), port, upstream, key_),
                           asio::use_future)
                .get();
        EXPECT_TRUE(opened) << opened.error().error.message();
        return opened ? *opened : nullptr;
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
    std::shared_ptr<PlaywrightGate> gate_ = open_gate(port_, server_.local_endpoint().port());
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
    auto gate = open_gate(port, private_port);
    ASSERT_TRUE(gate);
    // Whether the server is still starting or has answered, nothing goes there.
    for (const bool ready : {false, true}) {
        if (ready) gate->server_ready();
        const std::string answer = test::exchange_as(std::nullopt, port, "GET / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
    }
    EXPECT_EQ(planted.received(), "");
    close_gate(*gate);
}

TEST_F(GateTest, AConnectionWaitsForAStartingServerAndIsToldWhenItHasGone) {
    // Nothing listens on the private port yet: the owner's connection waits for it.
    const auto private_port = free_port();
    const auto port = free_port();
    auto gate = open_gate(port, private_port);
    ASSERT_TRUE(gate);
    tcp::socket client(local_);
    client.connect({asio::ip::address_v4::loopback(), port});
    const std::string early = "GET /early HTTP/1.1\r\n\r\n";
    asio::write(client, asio::buffer(early));
    std::this_thread::sleep_for(300ms);
    tcp::acceptor late(local_, {asio::ip::address_v4::loopback(), private_port});
    tcp::socket upstream(local_);
    ASSERT_TRUE(accept_within(late, upstream)) << "the gate passed nothing on";
    std::string seen(PLAYWRIGHT_GATE_KEY_BYTES + early.size(), '\0');
    asio::read(upstream, asio::buffer(seen));
    EXPECT_EQ(seen, std::string(key_.bytes.begin(), key_.bytes.end()) + early);

    // Once the server has answered, a connection that finds it gone is told so at once.
    gate->server_ready();
    late.close();
    const std::string answer = test::exchange_as(std::nullopt, port, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("the browser server is not running\n")) << answer;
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
    auto refused = asio::co_spawn(io_, PlaywrightGate::open(io_.get_executor(), port_, 1, key_),
                                  asio::use_future)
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
    const auto upstream_port = server_.local_endpoint().port();
    gate_ = open_gate(port_, upstream_port);
    ASSERT_TRUE(gate_);
    gate_.reset();
    gate_ = open_gate(port_, upstream_port);
    ASSERT_TRUE(gate_);
    close_gate(*gate_);
    tcp::acceptor again(local_, {asio::ip::address_v4::loopback(), port_});
}

TEST(GateModule, NodeServesOnlyConnectionsThatBringTheKey) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::TempDir dir;
    test::write_file(dir.path() / "gate.cjs", std::string(playwright_gate_module_source()));
    test::write_file(dir.path() / "server.js",
                     "require('http').createServer((req, res) => res.end('served ' + req.url))"
                     ".listen(+process.argv[2], '127.0.0.1');\n");
    const auto key = *PlaywrightGateKey::generate();
    const auto port = free_port();
    platform::SpawnOptions options;
    options.program = *platform::find_executable("node", std::nullopt);
    options.args = {"--require", (dir.path() / "gate.cjs").string(),
                    (dir.path() / "server.js").string(), std::to_string(port)};
    options.set_env(std::string(PLAYWRIGHT_GATE_KEY_VAR), key.hex());
    options.stdout_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child);
    ASSERT_TRUE(test::wait_until_listening(port, 10s)) << "the server did not start";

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
    (void)child->kill();
    (void)child->wait();
}

}  // namespace
}  // namespace tarnwick
