// Idle connections of another account, up to and beyond the descriptors the agent may hold,
// stall nothing of the owner's: uid 65534 keeping thousands of connections open to the agent's
// port, each with one byte of a request, and opening a new one for each the agent closes, meets
// an agent that holds only its budget of them. The owner's tool calls keep answering, its
// connections to the browser server are passed on and its panel page carries its token, the
// agent lets every connection go once the flood ends and stops at once when asked.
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

constexpr int IDLE_FLOOD_SECONDS = 60;
/// The agent starts with a soft limit below its hard one; the flood goes well past the hard.
constexpr unsigned AGENT_FILES_SOFT = 1024;
constexpr unsigned AGENT_FILES_HARD = 4096;
constexpr int FLOODERS = 3;
constexpr int CONNECTIONS_EACH = 3000;
/// A bound a loaded machine meets, far below the stall of tens of seconds of an agent out of
/// descriptors (the precise figures are bench/owner_connection_flood.sh's).
constexpr double OWNER_CALL_P99_MS = 2000;

class IdleFlood : public test::ReleaseBrowserTest {};

TEST_F(IdleFlood, TheOwnerIsNeitherStalledNorRefused) {
    agent_.set_launcher({"prlimit", "--nofile=" + std::to_string(AGENT_FILES_SOFT) + ":" +
                                        std::to_string(AGENT_FILES_HARD)});
    test::start_with_browser_server(agent_);
    ASSERT_FALSE(HasFatalFailure());
    // The agent takes all the descriptors it may hold.
    EXPECT_EQ(test::open_files_limit_of(agent_.pid()), AGENT_FILES_HARD);

    const auto file = agent_.dir() / "small.txt";
    test::write_file(file, "small\n");
    const json read_args = {{"path", file.string()}};
    test::tool_calls(agent_, json::array({json::array({"system_file_read", read_args})}));
    const std::size_t before = test::open_files_of(agent_.pid());

    const std::string panel = "panel:" + std::to_string(agent_.port());
    const std::string probe = "probe:" + std::to_string(test::BROWSER_PORT);
    std::vector<std::future<json>> flooders;
    for (int i = 0; i < FLOODERS; ++i)
        flooders.push_back(test::start_python_peer(
            test::NOBODY_UID, "connection_flood.py",
            {"idle", std::to_string(IDLE_FLOOD_SECONDS), std::to_string(CONNECTIONS_EACH),
             "127.0.0." + std::to_string(10 + i), panel},
            std::chrono::seconds(IDLE_FLOOD_SECONDS + 60), CONNECTIONS_EACH + 100));
    auto calls = test::start_owner_calls(agent_, "system_file_read", read_args, IDLE_FLOOD_SECONDS);
    // The owner's other connections, once the flood has filled what it can.
    std::this_thread::sleep_for(5s);
    const json owner = test::run_python_peer(
        std::nullopt, "connection_flood.py",
        {"timed", std::to_string(IDLE_FLOOD_SECONDS - 10), "2", test::AGENT_TOKEN, probe, panel},
        std::chrono::seconds(IDLE_FLOOD_SECONDS + 60));
    const json called = calls.get();
    int opened = 0;
    int most_open = 0;
    for (auto& flooder : flooders) {
        const json flooded = flooder.get();
        ASSERT_FALSE(flooded.contains("fatal")) << flooded;
        opened += flooded["connected"].get<int>();
        most_open += flooded["most_open"].get<int>();
    }
    // The flood went past all the agent may hold.
    EXPECT_GT(most_open, static_cast<int>(AGENT_FILES_HARD));

    ASSERT_FALSE(called.contains("fatal")) << called;
    const auto ms = called["ms"].get<std::vector<double>>();
    std::cout << "owner's calls during the flood: " << ms.size() << ", p50 "
              << test::percentile_of(ms, 0.5) << " ms, p99 " << test::percentile_of(ms, 0.99)
              << " ms; flood: " << opened << " connections, " << most_open
              << " open at most\nowner's other connections: " << owner << "\n";
    EXPECT_EQ(called["errors"], 0);
    EXPECT_GT(ms.size(), 100u);
    EXPECT_LT(test::percentile_of(ms, 0.99), OWNER_CALL_P99_MS)
        << "max " << test::percentile_of(ms, 1.0) << " ms over " << ms.size();

    test::expect_owner_served(owner, probe, panel, 10);

    // Every connection of the flood is let go within 5 s of its end.
    EXPECT_TRUE(test::open_files_back_to(agent_.pid(), before, 5s))
        << test::open_files_of(agent_.pid()) << " open, " << before << " before";

    agent_.signal(SIGINT);
    EXPECT_EQ(agent_.wait(2s), std::optional<int>(0)) << agent_.output().substr(0, 4000);
}

}  // namespace
}  // namespace tarnwick
