// The Playwright MCP server manager on the fixed port 9229: a real @playwright/mcp started and
// held once, fakes where the real server cannot serve (a server that dies with diagnostics or
// without, one that floods its standard error before it answers, servers started and stopped
// behind the port the agent keeps), and a port some other program already holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "plugins/mcp_client/browser_child.h"
#include "plugins/playwright/manager.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Outcome = std::expected<json, CommandError>;

// A start's outcome as text: the reply as compact JSON, or the error's display form.
std::string shown(const Outcome& outcome) {
    return outcome ? outcome->dump() : outcome.error().to_string();
}

// Ends a server's tree and waits (bounded) until it is gone.
void end_server(platform::AsyncChild& process) {
    process.end_tree(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        auto ended = process.try_wait();
        if (!ended || *ended) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the server did not end";
}

class PlaywrightManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        fs::create_directories(pw_);
        fs::create_symlink(*platform::find_executable("node", std::nullopt), pw_ / "node");
    }
    void TearDown() override {
        std::optional<PlaywrightChild> held;
        {
            std::lock_guard lock(manager_.mutex);
            held.swap(manager_.child);
        }
        if (held) end_server(held->process);
        held.reset();
        // The gate is held until closed, as the agent's stop closes it.
        boost::asio::co_spawn(io_, manager_.close_gate(), boost::asio::use_future).get();
        work_.reset();
        runner_.join();
    }

    // A server script in place of the real one.
    void fake_server(const std::string& source) {
        const fs::path dir = pw_ / "node_modules" / "@playwright" / "mcp";
        fs::create_directories(dir);
        test::write_file(dir / "cli.js", source);
    }

    // A start on the runtime, which goes on serving the held server's pipes after it.
    Outcome start() {
        std::promise<Outcome> out;
        boost::asio::co_spawn(io_, playwright_start(manager_),
                              [&](std::exception_ptr, Outcome value) { out.set_value(value); });
        return out.get_future().get();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_);
    std::thread runner_{[this] { io_.run(); }};
    test::TempDir dir_;
    fs::path pw_ = dir_.path() / "components" / "playwright";
    std::vector<json> notes_;
    PlaywrightManager manager_{
        [this](const json& note) { notes_.push_back(note); },
        PlaywrightFolders{dir_.path() / "components", dir_.path() / "pwout"}};
};

TEST_F(PlaywrightManagerTest, AServerThatDiesGivesTheLast500CharactersOfItsDiagnostics) {
    fake_server(
        "process.stderr.write('a'.repeat(1000) + 'é'.repeat(1000), () => process.exit(3));");
    const auto failed = start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error().to_string(),
        "Internal error: playwright-mcp did not become healthy on localhost:9229: " + [] {
            std::string s;
            for (int i = 0; i < 500; ++i) s += "é";
            return s;
        }());
    fake_server("process.exit(1);");
    const auto silent = start();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().to_string(),
              "Internal error: playwright-mcp did not become healthy on localhost:9229");
    EXPECT_TRUE(notes_.empty());
}

TEST_F(PlaywrightManagerTest, AFloodedStandardErrorNeverStallsTheServer) {
    // Writes far more than a pipe holds before it listens: it only gets there when the manager
    // drains its standard error.
    fake_server(R"js(
const http = require('http');
const chunk = 'x'.repeat(65536) + '\n';
for (let i = 0; i < 64; ++i) process.stderr.write(chunk);
http.createServer((req, res) => {
  res.writeHead(400, {'content-type': 'application/json'});
  res.end('{"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":"fake"}}}');
}).listen(+process.argv[process.argv.indexOf('--port') + 1], '127.0.0.1');
setInterval(() => process.stderr.write(chunk), 5);
)js");
    EXPECT_EQ(shown(start()), R"({"port":9229,"status":"started"})");
    EXPECT_EQ(shown(start()), R"({"status":"already_running"})");
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].dump(), R"({"ev":"playwright-changed"})");
}

// The boot start and a panel click overlap: each launches a server, and the second, unable
// to take the port, lingers a while before it exits while the first answers the probes. Only
// the server that holds the port may be reported "started", and it is the one held.
TEST_F(PlaywrightManagerTest, OverlappingStartsNeverReportADeadServer) {
    fake_server(R"js(
const http = require('http');
const server = http.createServer((req, res) => {
  res.writeHead(200, {'content-type': 'application/json'});
  res.end('{"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":"fake"}}}');
});
server.on('error', () => setTimeout(() => process.exit(1), 3000));
server.listen(+process.argv[process.argv.indexOf('--port') + 1], '127.0.0.1');
setInterval(() => {}, 1000);
)js");
    // Both starts run at once on the runtime, which goes on serving the held server after them.
    std::promise<Outcome> first;
    std::promise<Outcome> second;
    for (auto* out : {&first, &second})
        boost::asio::co_spawn(io_, playwright_start(manager_),
                              [out](std::exception_ptr, Outcome o) { out->set_value(o); });
    const std::vector<std::string> outcomes = {shown(first.get_future().get()),
                                               shown(second.get_future().get())};
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), R"({"port":9229,"status":"started"})"),
              1)
        << outcomes[0] << " / " << outcomes[1];
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), R"({"status":"already_running"})"), 1)
        << outcomes[0] << " / " << outcomes[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    {
        std::lock_guard lock(manager_.mutex);
        ASSERT_TRUE(manager_.child);
        EXPECT_EQ(manager_.child->try_exited(), std::optional<bool>(false));
    }
    EXPECT_TRUE(loopback_port_accepts(PLAYWRIGHT_PORT, std::chrono::seconds(2)));
    EXPECT_EQ(notes_.size(), 1u);
}

// Whether this process can take 127.0.0.1:9229 itself (and lets it go at once).
bool port_is_free() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) probe.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind({boost::asio::ip::address_v4::loopback(), PLAYWRIGHT_PORT}, ec);
    if (!ec) probe.listen(1, ec);
    return !ec;
}

// The port is the agent's from the first server that started: a stop keeps it, each later
// start puts its server behind it; a first start that fails lets it go.
TEST_F(PlaywrightManagerTest, ThePortStaysTheAgentsFromTheFirstServerThatStarted) {
    fake_server("process.exit(1);");
    ASSERT_FALSE(start());
    EXPECT_TRUE(port_is_free());

    fake_server(R"js(
require('http').createServer((req, res) => {
  res.writeHead(200, {'content-type': 'application/json'});
  res.end('{"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":"fake"}}}');
}).listen(+process.argv[process.argv.indexOf('--port') + 1], '127.0.0.1');
)js");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(shown(start()), R"({"port":9229,"status":"started"})");
        const auto stopped =
            boost::asio::co_spawn(io_, manager_.stop_held(), boost::asio::use_future).get();
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(port_is_free());
        EXPECT_TRUE(manager_.held_gate());
    }
    // A start that fails behind the held gate keeps it too.
    fake_server("process.exit(1);");
    ASSERT_FALSE(start());
    EXPECT_FALSE(port_is_free());
}

TEST_F(PlaywrightManagerTest, TheRealServerIsStartedOnceAndHeld) {
    fs::create_directory_symlink(test::peers_dir() / "node_modules", pw_ / "node_modules");
    ::setenv("PLAYWRIGHT_MCP_EXECUTABLE_PATH", "/usr/bin/chromium", 1);
    EXPECT_EQ(shown(start()), R"({"port":9229,"status":"started"})");
    EXPECT_EQ(shown(start()), R"({"status":"already_running"})");
    EXPECT_EQ(notes_.size(), 1u);
    std::uint64_t started_at = 0;
    {
        std::lock_guard lock(manager_.mutex);
        ASSERT_TRUE(manager_.child);
        EXPECT_EQ(manager_.child->try_exited(), std::optional<bool>(false));
        started_at = manager_.child->started_at;
        // A held server that has exited is dropped by the next start, which starts anew.
        end_server(manager_.child->process);
    }
    EXPECT_EQ(shown(start()), R"({"port":9229,"status":"started"})");
    std::lock_guard lock(manager_.mutex);
    EXPECT_GE(manager_.child->started_at, started_at);
}

TEST_F(PlaywrightManagerTest, APortHeldByAnotherProgramIsReportedAndLeftAlone) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor other(
        io, {boost::asio::ip::address_v4::loopback(), PLAYWRIGHT_PORT});
    EXPECT_EQ(shown(start()), R"({"external":true,"port":9229,"status":"already_running"})");
    EXPECT_TRUE(notes_.empty());
}

TEST(PlaywrightLookup, NodeAndServerScriptErrors) {
    test::TempDir dir;
    const auto cli = playwright_mcp_cli_path(dir.path());
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error().to_string(),
              "Internal error: playwright-mcp not found: " +
                  (dir.path() / "playwright" / "node_modules" / "@playwright" / "mcp" / "cli.js")
                      .string() +
                  " (the agent installer bundles playwright-mcp under components/playwright/)");
    // node is on this machine's search path.
    EXPECT_TRUE(find_node_exe(dir.path()));
}

}  // namespace
}  // namespace tarnwick
