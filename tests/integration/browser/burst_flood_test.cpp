// Bursts of another account's connections cost the owner nothing: uid 65534 opening 50
// connections at a time from 16 threads, to the browser server's port and to the panel page,
// holding each burst a moment and resetting it, never gets the owner's own connections to the
// browser server refused as busy, and the owner's panel page always carries its token.
#include <gtest/gtest.h>

#include <iostream>

#include "support/connection_floods.h"
#include "support/other_account.h"
#include "support/release_browser.h"

namespace tarnwick {
namespace {

using nlohmann::json;

constexpr int BURST_SECONDS = 20;
constexpr int BURST_THREADS = 16;
constexpr int OWNER_THREADS = 6;

class BurstFlood : public test::ReleaseBrowserTest {};

TEST_F(BurstFlood, TheOwnerIsNeverRefusedAndAlwaysGetsTheToken) {
    test::start_with_browser_server(agent_);
    ASSERT_FALSE(HasFatalFailure());
    const std::string panel = "panel:" + std::to_string(agent_.port());
    const std::string gate = "gate:" + std::to_string(test::BROWSER_PORT);
    const std::string probe = "probe:" + std::to_string(test::BROWSER_PORT);
    auto bursts = test::start_python_peer(
        test::NOBODY_UID, "connection_flood.py",
        {"burst", std::to_string(BURST_SECONDS), std::to_string(BURST_THREADS), gate, panel},
        std::chrono::seconds(BURST_SECONDS + 60));
    const json owner =
        test::run_python_peer(std::nullopt, "connection_flood.py",
                              {"timed", std::to_string(BURST_SECONDS),
                               std::to_string(OWNER_THREADS), test::AGENT_TOKEN, probe, panel},
                              std::chrono::seconds(BURST_SECONDS + 60));
    const json flooded = bursts.get();

    ASSERT_FALSE(flooded.contains("fatal")) << flooded;
    EXPECT_GT(flooded["bursts"].get<int>(), 100) << flooded;
    EXPECT_GT(flooded["connected"].get<int>(), 10000) << flooded;
    std::cout << "owner during the bursts: " << owner << "\nbursts: " << flooded << "\n";
    test::expect_owner_served(owner, probe, panel, 100);
    EXPECT_EQ(agent_.output().find("owner check was refused"), std::string::npos)
        << agent_.output().substr(0, 4000);
}

}  // namespace
}  // namespace tarnwick
