// At the tightest descriptor limit (soft and hard 1024, the smallest budget of connections that
// have proven nothing), another account's idle connections to the browser server's port, each
// asking for an owner check and reopened as fast as the agent closes them, never make the
// owner's panel page come without its token: whatever page comes is the token page. A
// connection the flood closed to make room while its owner check waited gets no page at all.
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

constexpr int FLOOD_SECONDS = 30;
constexpr unsigned AGENT_FILES = 1024;
constexpr int FLOODERS = 3;
constexpr int CONNECTIONS_EACH = 3000;
/// The owner's page loads that must have come, a small part of what a loaded machine makes.
constexpr int OWNER_PAGES_AT_LEAST = 20;

class TightLimitFlood : public test::ReleaseBrowserTest {};

TEST_F(TightLimitFlood, TheOwnersPanelPageNeverComesWithoutItsToken) {
    const std::string files = std::to_string(AGENT_FILES);
    agent_.set_launcher({"prlimit", "--nofile=" + files + ":" + files});
    test::start_with_browser_server(agent_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(test::open_files_limit_of(agent_.pid()), AGENT_FILES);

    const std::string panel = "panel:" + std::to_string(agent_.port());
    const std::string gate = "gate:" + std::to_string(test::BROWSER_PORT);
    std::vector<std::future<json>> flooders;
    for (int i = 0; i < FLOODERS; ++i)
        flooders.push_back(test::start_python_peer(
            test::NOBODY_UID, "connection_flood.py",
            {"idle", std::to_string(FLOOD_SECONDS), std::to_string(CONNECTIONS_EACH),
             "127.0.0." + std::to_string(10 + i), gate},
            std::chrono::seconds(FLOOD_SECONDS + 60), CONNECTIONS_EACH + 100));
    // The owner's page loads, once the flood has filled what it can.
    std::this_thread::sleep_for(3s);
    const json owner = test::run_python_peer(
        std::nullopt, "connection_flood.py",
        {"timed", std::to_string(FLOOD_SECONDS - 6), "4", test::AGENT_TOKEN, panel},
        std::chrono::seconds(FLOOD_SECONDS + 60));
    int closed_by_agent = 0;
    for (auto& flooder : flooders) {
        const json flooded = flooder.get();
        ASSERT_FALSE(flooded.contains("fatal")) << flooded;
        closed_by_agent += flooded["closed_by_server"].get<int>();
    }
    std::cout << "owner's page loads: " << owner
              << "\nflood connections the agent closed: " << closed_by_agent << "\n";

    ASSERT_FALSE(owner.contains("fatal")) << owner;
    const json& pages = owner[panel];
    // The flood kept the budget full: the agent closed its connections for room all along.
    EXPECT_GT(closed_by_agent, 10 * static_cast<int>(AGENT_FILES)) << owner;
    // Every page that came is the token page; a load without a page is a connection closed
    // for room.
    int answered = 0;
    for (const auto& [line, count] : pages["status"].items())
        if (!line.empty()) answered += count.get<int>();
    EXPECT_GE(answered, OWNER_PAGES_AT_LEAST) << owner;
    EXPECT_EQ(pages["token"].get<int>(), answered) << owner;

    agent_.signal(SIGINT);
    EXPECT_EQ(agent_.wait(5s), std::optional<int>(0)) << agent_.output().substr(0, 4000);
}

}  // namespace
}  // namespace tarnwick
