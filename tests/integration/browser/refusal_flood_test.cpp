// Another account's floods at the agent's smallest limits, as the agent is released, run as
// root with uid 65534 flooding. Idle connections to both 9229 addresses and to the panel page,
// past the budget of an agent held to 1024 descriptors, never make the owner-check lane answer
// busy: the owner's connections to the browser server are all passed on and each of its panel
// pages carries its token. And refusals (wrong tokens on the API, keyless bursts on 9229,
// idle connections closed for room) add only a few kilobytes to each log, so that the owner's
// line written before is still in access.log.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

#include "support/connection_floods.h"
#include "support/other_account.h"
#include "support/release_browser.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr unsigned AGENT_FILES = 1024;
constexpr int FLOOD_SECONDS = 20;
constexpr int FLOODERS = 3;
constexpr int CONNECTIONS_EACH = 1500;
/// What a minute of refusals may add to a log: a few lines a kind, and its count.
constexpr std::uintmax_t LOG_GROWTH_MAX = 64 * 1024;

class RefusalFlood : public test::ReleaseBrowserTest {
  protected:
    void start_small() {
        const std::string files = std::to_string(AGENT_FILES);
        agent_.set_launcher({"prlimit", "--nofile=" + files + ":" + files});
        test::start_with_browser_server(agent_);
    }

    // uid 65534's idle connections for `seconds`, each flooder from its own source address, to
    // `targets`.
    std::vector<std::future<json>> idle_floods(const std::vector<std::string>& targets,
                                               int seconds = FLOOD_SECONDS) {
        std::vector<std::future<json>> floods;
        for (int i = 0; i < FLOODERS; ++i) {
            std::vector<std::string> args = {"idle", std::to_string(seconds),
                                             std::to_string(CONNECTIONS_EACH),
                                             "127.0.0." + std::to_string(10 + i)};
            args.insert(args.end(), targets.begin(), targets.end());
            floods.push_back(test::start_python_peer(test::NOBODY_UID, "connection_flood.py", args,
                                                     std::chrono::seconds(seconds + 60),
                                                     CONNECTIONS_EACH + 100));
        }
        return floods;
    }

    std::string panel() const { return "panel:" + std::to_string(agent_.port()); }
};

std::uintmax_t size_of(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : size;
}

TEST_F(RefusalFlood, IdleConnectionsPastTheSmallestBudgetNeverMakeTheOwnerBusy) {
    start_small();
    ASSERT_FALSE(HasFatalFailure());
    const std::string gate = "gate:" + std::to_string(test::BROWSER_PORT);
    const std::string gate6 = "gate6:" + std::to_string(test::BROWSER_PORT);
    const std::string probe = "probe:" + std::to_string(test::BROWSER_PORT);
    auto floods = idle_floods({panel(), gate, gate6});
    std::this_thread::sleep_for(3s);
    const json owner = test::run_python_peer(
        std::nullopt, "connection_flood.py",
        {"timed", std::to_string(FLOOD_SECONDS - 5), "4", test::AGENT_TOKEN, probe, panel()},
        std::chrono::seconds(FLOOD_SECONDS + 60));
    int most_open = 0;
    for (auto& flood : floods) {
        const json flooded = flood.get();
        ASSERT_FALSE(flooded.contains("fatal")) << flooded;
        most_open += flooded["most_open"].get<int>();
    }
    std::cout << "owner during the idle flood: " << owner << "\nflood: " << most_open
              << " open at most\n";
    // The flood went past what the agent may hold.
    EXPECT_GT(most_open, static_cast<int>(AGENT_FILES));
    test::expect_owner_served(owner, probe, panel(), 10);
    EXPECT_EQ(agent_.output().find("owner check was refused"), std::string::npos)
        << agent_.output().substr(0, 4000);
    EXPECT_EQ(agent_.output().find("answered busy"), std::string::npos)
        << agent_.output().substr(0, 4000);
}

TEST_F(RefusalFlood, AnotherAccountsRefusalsLeaveTheOwnersLinesInTheLogs) {
    start_small();
    ASSERT_FALSE(HasFatalFailure());
    const auto access = agent_.logs() / "access.log";
    const auto agent_log = agent_.logs() / "agent.log";
    ASSERT_EQ(test::agent_api(agent_, "GET", "/api/status").first, 200);
    const auto owners_line_written = [&] {
        return test::read_file(access).find("GET /api/status 200 ") != std::string::npos;
    };
    for (int i = 0; i < 100 && !owners_line_written(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(owners_line_written());
    const std::uintmax_t access_before = size_of(access);
    const std::uintmax_t agent_log_before = size_of(agent_log);

    // Wrong tokens and keyless bursts first, then idle connections past the budget (which
    // would otherwise close the refused requests' connections for room).
    const std::string gate = "gate:" + std::to_string(test::BROWSER_PORT);
    const int phase = FLOOD_SECONDS / 2;
    auto bursts = test::start_python_peer(test::NOBODY_UID, "connection_flood.py",
                                          {"burst", std::to_string(phase), "8", gate},
                                          std::chrono::seconds(phase + 60));
    const json refused = test::run_python_peer(
        test::NOBODY_UID, "connection_flood.py",
        {"refused", std::to_string(phase), "8", std::to_string(agent_.port())},
        std::chrono::seconds(phase + 60));
    const json burst = bursts.get();
    ASSERT_FALSE(refused.contains("fatal")) << refused;
    ASSERT_FALSE(burst.contains("fatal")) << burst;
    std::cout << "refused requests: " << refused << "\nbursts: " << burst << "\n";
    EXPECT_GT(refused["status"].value("HTTP/1.1 401 Unauthorized", 0), 1000) << refused;
    EXPECT_GT(burst["connected"].get<int>(), 1000) << burst;
    for (auto& flood : idle_floods({panel()}, phase)) {
        const json flooded = flood.get();
        ASSERT_FALSE(flooded.contains("fatal")) << flooded;
        EXPECT_GT(flooded["closed_by_server"].get<int>(), 0) << flooded;
    }

    // A stop writes the counts not yet summarized.
    agent_.signal(SIGINT);
    EXPECT_EQ(agent_.wait(5s), std::optional<int>(0)) << agent_.output().substr(0, 4000);
    EXPECT_TRUE(owners_line_written());
    EXPECT_FALSE(std::filesystem::exists(agent_.logs() / "access.log.old"));
    const std::string access_text = test::read_file(access);
    const std::string agent_text = test::read_file(agent_log);
    EXPECT_LT(size_of(access) - access_before, LOG_GROWTH_MAX);
    EXPECT_LT(size_of(agent_log) - agent_log_before, LOG_GROWTH_MAX);
    // Counted, not lost: the refused requests' count, and the gate's and the budget's.
    EXPECT_NE(access_text.find("401 answers to requests that proved nothing: "), std::string::npos)
        << access_text.substr(access_text.size() > 4000 ? access_text.size() - 4000 : 0);
    EXPECT_NE(agent_text.find("browser server: connections refused: "), std::string::npos);
    EXPECT_NE(agent_text.find("connections closed to make room: "), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
