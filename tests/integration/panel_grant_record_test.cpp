// Every grant the console takes is recorded: with a console that takes every grant, another
// account asks the released agent for the panel page with a fresh grant from 100 threads for
// 15 s. No redemption goes unrecorded, and after a restart panel-grants-redeemed.txt holds
// every grant the console took, so a taken grant asked for again is refused without asking
// the console. Nor is a grant the console may have taken: with a console slow to answer, the
// agent stopped three times during such a flood asks none of the grants the console saw again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/connection_floods.h"
#include "support/fake_http.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int FLOOD_SECONDS = 15;
constexpr int FLOOD_THREADS = 100;
/// How long a client waits for its page: longer than any redemption with this console takes.
constexpr const char* FLOOD_CLIENT_WAIT = "10";
constexpr std::string_view REDEEM = "/api/devices/panel-grant/redeem";

/// How long the slow console takes to answer a redemption: the grants asked of it are in flight
/// this long.
constexpr int SLOW_CONSOLE_MS = 300;
constexpr int STOPS = 3;
/// Grants the slow console sees between two stops.
constexpr std::size_t GRANTS_BETWEEN_STOPS = 8;

/// The grants the console was asked to redeem, in order.
std::vector<std::string> grants_asked(const test::FakeHttp& console) {
    std::vector<std::string> grants;
    for (const auto& request : console.requests()) {
        if (request["url"] != REDEEM) continue;
        const json body = json::parse(request["body"].get<std::string>(), nullptr, false);
        if (body.is_object() && body["grant"].is_string())
            grants.push_back(body["grant"].get<std::string>());
    }
    return grants;
}

/// The grants in the agent's record of redeemed grants (the text after each line's stamp).
std::set<std::string> grants_recorded(const std::filesystem::path& file) {
    std::set<std::string> grants;
    const std::string text = test::read_file(file);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        if (const auto space = line.find(' '); space != std::string::npos)
            grants.insert(line.substr(space + 1));
    }
    return grants;
}

/// The first few lines of `text` that hold `part`.
std::string lines_with(const std::string& text, std::string_view part) {
    std::string found;
    int count = 0;
    for (std::size_t at = 0, end; count < 3 && at < text.size(); at = end + 1) {
        end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.find(part) != std::string::npos) {
            found += line + "\n";
            ++count;
        }
    }
    return found;
}

/// Asks the agent on `port` for the panel page with `grant` as another account; the answer.
std::string page_with_grant(unsigned short port, const std::string& grant) {
    return test::exchange_as(test::NOBODY_UID, port,
                             "GET /panel/?grant=" + grant + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port) + "\r\nConnection: close\r\n\r\n");
}

// A console that takes every grant, and the released agent pointed at it.
class PanelGrantRecord : public ::testing::Test {
  protected:
    /// Starts the agent with the console answering each redemption `delay_ms` after it came.
    void start_taking(int delay_ms) {
        ASSERT_TRUE(console.started());
        json answer = {{"status", 200}, {"json", {{"ok", true}}}};
        if (delay_ms > 0) answer["delay_ms"] = delay_ms;
        console.set_scenario({{"POST " + std::string(REDEEM), answer}});
        agent.set_console_url(console.base());
        agent.start();
        ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    }

    test::TempDir console_dir;
    test::FakeHttp console{console_dir.path()};
    test::AgentInstall agent{test::RELEASE_AGENT};
};

TEST_F(PanelGrantRecord, EveryGrantTheConsoleTookIsRecordedAcrossARestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's requests need root";
    ASSERT_NO_FATAL_FAILURE(start_taking(0));

    const json flooded = test::run_python_peer(
        test::NOBODY_UID, "connection_flood.py",
        {"grants", std::to_string(FLOOD_SECONDS), std::to_string(FLOOD_THREADS),
         std::to_string(agent.port()), FLOOD_CLIENT_WAIT},
        std::chrono::seconds(FLOOD_SECONDS + 60));
    ASSERT_FALSE(flooded.contains("fatal")) << flooded;
    EXPECT_EQ(flooded["given_up"], 0) << flooded;
    const std::vector<std::string> taken = grants_asked(console);
    std::cout << "flood: " << flooded << "\nconsole: took " << taken.size() << " grants\n";
    ASSERT_GT(taken.size(), 100u);

    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output().substr(0, 4000);
    const std::string log = test::read_file(agent.logs() / "agent.log");
    EXPECT_EQ(lines_with(log, "NOT recorded"), "");

    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const std::set<std::string> recorded =
        grants_recorded(agent.dir() / "etc" / "panel-grants-redeemed.txt");
    std::size_t missing = 0;
    for (const auto& grant : taken) {
        if (recorded.contains(grant)) continue;
        if (++missing <= 5) ADD_FAILURE() << "the console took " << grant << ", not recorded";
    }
    EXPECT_EQ(missing, 0u) << "of " << taken.size() << " grants taken";

    // A taken grant asked for again gets the page without the token, the console not asked.
    const std::string again = page_with_grant(agent.port(), taken.front());
    EXPECT_NE(again.find("HTTP/1.1 200"), std::string::npos) << again.substr(0, 400);
    EXPECT_EQ(again.find(test::AGENT_TOKEN), std::string::npos);
    EXPECT_EQ(grants_asked(console).size(), taken.size());
}

/// Waits until the console has been asked for at least `count` grants; whether it has.
bool console_asked(const test::FakeHttp& console, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (grants_asked(console).size() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    return grants_asked(console).size() >= count;
}

TEST_F(PanelGrantRecord, AGrantInFlightAtAStopIsNeverAskedAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's requests need root";
    ASSERT_NO_FATAL_FAILURE(start_taking(SLOW_CONSOLE_MS));

    // Asked for the page with fresh grants through every stop; a client waits longer than the
    // console takes, so at each stop the console holds the answers of the grants in flight.
    constexpr int FLOOD = 12;
    auto flood = test::start_python_peer(
        test::NOBODY_UID, "connection_flood.py",
        {"grants", std::to_string(FLOOD), "20", std::to_string(agent.port()), "3"},
        std::chrono::seconds(FLOOD + 60));
    for (int stop = 1; stop <= STOPS; ++stop) {
        ASSERT_TRUE(console_asked(console, grants_asked(console).size() + GRANTS_BETWEEN_STOPS));
        agent.signal(SIGINT);
        ASSERT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output().substr(0, 4000);
        agent.start();
        ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    }
    const json flooded = flood.get();
    ASSERT_FALSE(flooded.contains("fatal")) << flooded;

    // Every grant the console saw, asked for again: none goes to the console a second time.
    const std::vector<std::string> seen = grants_asked(console);
    std::cout << "flood: " << flooded << "\nconsole: asked for " << seen.size() << " grants\n";
    const std::set<std::string> unique(seen.begin(), seen.end());
    for (const auto& grant : unique) (void)page_with_grant(agent.port(), grant);
    std::map<std::string, int> asked;
    for (const auto& grant : grants_asked(console)) ++asked[grant];
    std::size_t again = 0;
    for (const auto& [grant, times] : asked) {
        if (times == 1) continue;
        if (++again <= 5)
            ADD_FAILURE() << grant << " was asked of the console " << times << " times";
    }
    EXPECT_EQ(again, 0u) << "of " << unique.size() << " grants";

    // The redemptions a stop cut short say so.
    const std::string log = test::read_file(agent.logs() / "agent.log");
    EXPECT_NE(lines_with(log, "error=stopped: the agent is stopping"), "");
    EXPECT_EQ(lines_with(log, "nobody waits"), "");
}

}  // namespace
}  // namespace tarnwick
