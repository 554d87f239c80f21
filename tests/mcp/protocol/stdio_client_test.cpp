// The stdio MCP client against /bin/sh children: a request and the server's own request
// routed through the pipes (cat plays a server that hands every line back), a close that
// returns at once although a process the server left behind still holds its output, and a
// server whose exit alone ends the connection while such a process holds its pipes.
#include "mcp/protocol/stdio_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/process_control.h"
#include "support/posix_shell.h"
#include "support/temp_dir.h"

namespace tarnwick::mcp::protocol {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = std::expected<nlohmann::json, std::string>;

class StdioClientTest : public ::testing::Test {
  protected:
    void SetUp() override { TARNWICK_SKIP_WITHOUT_POSIX_SHELL(); }
    void TearDown() override {
        work_.reset();
        runner_.join();
    }

    std::shared_ptr<StdioClient> start(const std::string& script) {
        platform::SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", script};
        options.cwd = dir_.path();
        auto client = StdioClient::spawn(io_.get_executor(), std::move(options));
        EXPECT_TRUE(client) << client.error();
        return client ? *client : nullptr;
    }

    Answer request(StdioClient& client, std::chrono::milliseconds limit) {
        return asio::co_spawn(io_,
                              client.request("tools/list", nlohmann::json::object(), limit,
                                             CancellationToken()),
                              asio::use_future)
            .get();
    }

    // A server that leaves a process holding its pipes (its input too: taken through fd 3, as
    // sh gives a background command /dev/null before its own redirections) and exits at once.
    static constexpr const char* LEAVES_A_HOLDER =
        "exec 3<&0; setsid sleep 1000 <&3 3<&- & echo $! > holder";

    // The process id of the holder that LEAVES_A_HOLDER started; 0 when none turned up.
    int wait_for_holder() {
        for (auto until = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
            const std::string text = test::read_file(dir_ / "holder");
            if (!text.empty() && text.back() == '\n') return std::stoi(text);
        }
        return 0;
    }

    test::TempDir dir_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread runner_{[this] { io_.run(); }};
};

TEST_F(StdioClientTest, RequestsAndTheServersOwnRequestsTravelThroughThePipes) {
    // cat hands the request back: the client takes it for a request of the server's and
    // refuses it, and that refusal, handed back too, is the answer to its own request.
    auto client = start("exec cat");
    ASSERT_TRUE(client);
    const Answer answer = request(*client, 10s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "MCP error -32601: Method not found");
    client->close();
    EXPECT_EQ(request(*client, 10s).error(), "connection closed");
}

TEST_F(StdioClientTest, CloseReturnsAtOnceWhileALeftBehindProcessHoldsTheOutput) {
    auto client = start(LEAVES_A_HOLDER);
    ASSERT_TRUE(client);
    const int holder = wait_for_holder();
    ASSERT_GT(holder, 0);

    const auto started = std::chrono::steady_clock::now();
    client->close();
    // Far below any hang, far above any scheduling delay.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(request(*client, 10s).error(), "connection closed");
    client.reset();
    (void)platform::signal_process_tree(static_cast<std::uint32_t>(holder), true);
}

// The server exits while a process it left behind holds its pipes open, so its output never
// ends: the exit alone ends the connection, and requests fail at once instead of waiting out
// their limit.
TEST_F(StdioClientTest, AServerThatExitedEndsTheConnectionThoughItsPipesAreStillHeld) {
    auto client = start(LEAVES_A_HOLDER);
    ASSERT_TRUE(client);
    const int holder = wait_for_holder();
    ASSERT_GT(holder, 0);
    const auto state_of = [](int pid) {
        const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
    };
    for (auto until = std::chrono::steady_clock::now() + 10s;
         state_of(client->pid()) != 'Z' && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(state_of(client->pid()), 'Z') << "the server has exited";

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(request(*client, 20s).error(), "connection closed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(client->ended());
    client.reset();
    (void)platform::signal_process_tree(static_cast<std::uint32_t>(holder), true);
}

}  // namespace
}  // namespace tarnwick::mcp::protocol
