// The server's start attempts: each failure reported and followed by the pause, the end of the
// retries at the first success, and the fatal exit once every attempt failed. The pause is
// scripted, so no test waits for it.
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/env.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Start attempts that fail until the `succeed_at`-th (never when 0), counting themselves, and
// pauses that only record how long they were asked to last.
struct ScriptedStart {
    explicit ScriptedStart(unsigned succeed_at) : succeed_at(succeed_at) {}

    ServerStartAttempt attempt() {
        return [this]() -> boost::asio::awaitable<Result<void>> {
            ++attempts;
            if (attempts == succeed_at) co_return Result<void>{};
            co_return std::unexpected(Error("address in use (" + std::to_string(attempts) + ")"));
        };
    }
    StartRetrySleep sleep() {
        return [this](std::chrono::steady_clock::duration d) -> boost::asio::awaitable<void> {
            pauses.push_back(d);
            co_return;
        };
    }

    unsigned succeed_at;
    unsigned attempts = 0;
    std::vector<std::chrono::steady_clock::duration> pauses;
};

template <class T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return done.get();
}

TEST(StartWithRetries, FiveFailuresAreEachReportedAndFollowedByThePause) {
    ScriptedStart start(0);
    const auto attempt = start.attempt();
    const auto sleep = start.sleep();
    testing::internal::CaptureStderr();
    const auto result = run(start_with_retries(attempt, sleep));
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "address in use (5)");
    EXPECT_EQ(start.attempts, 5u);
    EXPECT_EQ(start.pauses, std::vector<std::chrono::steady_clock::duration>(5, 3s));
    std::string expected;
    for (int n = 1; n <= 5; ++n)
        expected += "  Server bind attempt " + std::to_string(n) + " failed: address in use (" +
                    std::to_string(n) + ")\n  retrying in 3s...\n";
    EXPECT_EQ(err, expected);
}

TEST(StartWithRetries, TheFirstSuccessEndsTheRetries) {
    ScriptedStart start(3);
    const auto attempt = start.attempt();
    const auto sleep = start.sleep();
    testing::internal::CaptureStderr();
    const auto result = run(start_with_retries(attempt, sleep));
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(result);
    EXPECT_EQ(start.attempts, 3u);
    EXPECT_EQ(start.pauses.size(), 2u);
    EXPECT_EQ(err.find("attempt 3"), std::string::npos) << err;

    // Serving returns once the server has run.
    ScriptedStart first_time(1);
    const auto first_attempt = first_time.attempt();
    const auto no_sleep = first_time.sleep();
    run(serve_with_retries(first_attempt, no_sleep));
    EXPECT_EQ(first_time.attempts, 1u);
    EXPECT_TRUE(first_time.pauses.empty());
}

TEST(ServeWithRetriesDeathTest, EveryAttemptFailedEndsTheProcessWithTheFatalMessage) {
    EXPECT_EXIT(
        {
            test::set_env("TARNWICK_NO_PAUSE", "1");
            ScriptedStart start(0);
            const auto attempt = start.attempt();
            const auto sleep = start.sleep();
            run(serve_with_retries(attempt, sleep));
        },
        ::testing::ExitedWithCode(1),
        // Substrings, not one regular expression across lines: Windows builds of GoogleTest
        // match "." against no line end.
        ::testing::AllOf(::testing::HasSubstr("attempt 5 failed: address in use (5)"),
                         ::testing::HasSubstr(
                             "ERROR: Server failed to start after 5 attempts: address in use (5)"),
                         ::testing::HasSubstr("TARNWICK_NO_PAUSE")));
}

// The banner's client configuration is JSON a client takes as it is, whatever the name and
// host hold, and it names the header the agent asks for without printing the token.
TEST(ClientConfigLine, IsJsonWithTheUrlAndTheAuthorizationHeader) {
    struct Case {
        std::string name, host;
        std::uint16_t port;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"tarnwick-agent", "127.0.0.1", 18080, "http://127.0.0.1:18080/mcp"},
        {"lab \"pc\" \\ 2", "0.0.0.0", 8443, "http://0.0.0.0:8443/mcp"},
        {"caf\xc3\xa9", "host.local", 1, "http://host.local:1/mcp"},
    };
    for (const auto& c : cases) {
        const std::string line = client_config_line(c.name, c.host, c.port);
        EXPECT_TRUE(line.starts_with("    { ")) << line;
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << line;
        const auto& server = parsed["mcpServers"][c.name];
        EXPECT_EQ(
            server,
            nlohmann::json(
                {{"type", "http"},
                 {"url", c.url},
                 {"headers", {{"Authorization", "Bearer <device_token from etc/config.yaml>"}}}}))
            << line;
    }
}

}  // namespace
}  // namespace tarnwick
