// The browser server's gate: the owner's connections reach the private port after the key,
// byte for byte both ways; another account's never leave the gate; a private port held by
// another account gets nothing; a closed or dropped gate frees its port at once. And node's
// side: a server loaded with the gate module answers only connections that bring the key.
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
        EXPECT_TRUE(opened) << opened.error().message();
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
        server_.accept(upstream_);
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

TEST_F(GateTest, AnotherAccountsConnectionNeverLeavesTheGate) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to connect as another account";
    ASSERT_TRUE(gate_);
    for (const char* request :
         {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:9229\r\nContent-Length: 0\r\n\r\n",
          "POST /mcp HTTP/1.0\r\n\r\n"}) {
        EXPECT_EQ(test::exchange_as(test::NOBODY_UID, port_, request), "");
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
    EXPECT_EQ(test::exchange_as(std::nullopt, port, "GET / HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(planted.received(), "");
    close_gate(*gate);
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
    EXPECT_EQ(test::exchange_as(std::nullopt, port, request), "");
    EXPECT_EQ(test::exchange_as(std::nullopt, port, keyed.substr(0, 31) + "!" + request), "");
    const std::string answer = test::exchange_as(std::nullopt, port, keyed + request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200") && answer.ends_with("served /x")) << answer;
    (void)child->kill();
    (void)child->wait();
}

}  // namespace
}  // namespace tarnwick
