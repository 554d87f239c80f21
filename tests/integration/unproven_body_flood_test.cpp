// Bodies that prove nothing cost little and are given back: another account holds 3,000
// connections to the released agent, each a POST /mcp without a token that sends 60 KB of its
// body at once and 4 KB more every second, a connection the agent closes opened again at once,
// for 25 s. They all come from one address, so that the agent holds each while its refusal
// waits out the address's back-off. The owner's tool calls keep answering, the agent's resident
// memory stays within 64 MB of where it started, and 10 s after the flood it is back within 16 MB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include "support/connection_floods.h"
#include "support/other_account.h"
#include "support/server_listeners.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int FLOOD_SECONDS = 25;
constexpr int FLOOD_CONNECTIONS = 3000;
constexpr int BODY_AT_ONCE = 60 * 1024;
constexpr int BODY_EACH_SECOND = 4 * 1024;
/// The flood's loopback addresses.
constexpr int FLOOD_SOURCES = 1;
/// A few seconds after it starts, the agent gives back what start-up alone used. The starting
/// figure is taken after that, once the owner's calls have run a while and a few of the flood's
/// requests have run the code they use.
constexpr auto WARM_UP = 6s;
constexpr int WARM_UP_FLOOD_SECONDS = 2;
constexpr int WARM_UP_CONNECTIONS = 20;
/// How long after the flood the agent must have given its memory back.
constexpr auto GIVEN_BACK_AFTER = 10s;
constexpr double OWNER_CALL_BOUND_MS = 3000;
constexpr long RSS_RISE_BOUND_KB = 64 * 1024;
constexpr long RSS_LEFT_BOUND_KB = 16 * 1024;
/// The flood's open-files limit: its connections and a few more.
constexpr unsigned FLOOD_OPEN_FILES = FLOOD_CONNECTIONS + 200;

/// The most resident memory of process `pid` seen while it is watched, read every 100 ms on a
/// thread of its own.
class ResidentPeak {
  public:
    explicit ResidentPeak(int pid) : pid_(pid), most_(test::resident_kb_of(pid)) {
        thread_ = std::thread([this] {
            while (!stopping_) {
                most_ = std::max(most_.load(), test::resident_kb_of(pid_));
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~ResidentPeak() { stop(); }

    /// Stops watching; the most seen.
    long stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        return most_;
    }

  private:
    const int pid_;
    std::atomic<long> most_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST(UnprovenBodyFlood, BodiesThatProveNothingCostLittleAndAreGivenBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's connections need root";
    test::AgentInstall agent(test::RELEASE_AGENT);
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const auto started = std::chrono::steady_clock::now();

    const auto file = agent.dir() / "small.txt";
    test::write_file(file, "small\n");
    const json read_args = {{"path", file.string()}};
    // Connections of another account, each a POST /mcp without a token.
    const auto flood = [&agent](int seconds, int connections) {
        return test::run_python_peer(
            test::NOBODY_UID, "connection_flood.py",
            {"bodies", std::to_string(seconds), std::to_string(connections),
             std::to_string(agent.port()), std::to_string(BODY_AT_ONCE),
             std::to_string(BODY_EACH_SECOND), std::to_string(FLOOD_SOURCES)},
            std::chrono::seconds(seconds + 60), FLOOD_OPEN_FILES);
    };
    auto calls = test::start_owner_calls(
        agent, "system_file_read", read_args,
        static_cast<int>((WARM_UP + GIVEN_BACK_AFTER).count()) + FLOOD_SECONDS);
    const json warmed = flood(WARM_UP_FLOOD_SECONDS, WARM_UP_CONNECTIONS);
    ASSERT_FALSE(warmed.contains("fatal")) << warmed;
    std::this_thread::sleep_until(started + WARM_UP);
    const long rss_before = test::resident_kb_of(agent.pid());

    ResidentPeak peak(agent.pid());
    const json flooded = flood(FLOOD_SECONDS, FLOOD_CONNECTIONS);
    const long rss_at_end = test::resident_kb_of(agent.pid());
    std::this_thread::sleep_for(GIVEN_BACK_AFTER);
    const long rss_after = test::resident_kb_of(agent.pid());
    const long rss_most = peak.stop();
    const json called = calls.get();

    std::cout << "flood: " << flooded << "\nagent: RSS " << rss_before << " kB before, " << rss_most
              << " kB at most, " << rss_at_end << " kB at the flood's end, " << rss_after << " kB "
              << GIVEN_BACK_AFTER.count() << " s after\n";
    ASSERT_FALSE(flooded.contains("fatal")) << flooded;
    // The flood held its connections, and the agent refused them.
    EXPECT_GE(flooded["most_open"].get<int>(), FLOOD_CONNECTIONS * 9 / 10) << flooded;
    EXPECT_GT(flooded["connected"].get<int>(), FLOOD_CONNECTIONS) << flooded;
    for (const auto& [line, count] : flooded["status"].items())
        EXPECT_TRUE(line.starts_with("HTTP/1.1 401")) << flooded;

    test::expect_owner_calls_answered(called, OWNER_CALL_BOUND_MS);

    EXPECT_LT(rss_most - rss_before, RSS_RISE_BOUND_KB);
    EXPECT_LT(rss_after - rss_before, RSS_LEFT_BOUND_KB);
}

}  // namespace
}  // namespace tarnwick
