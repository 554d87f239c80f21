// Another account that holds as many idle connections as it can to every listener of the
// browser server's processes costs the owner nothing: with the agent (and so node) at a small
// descriptor limit, uid 65534 finds no TCP port of the server's to open and cannot open its
// hop, the owner's initializes through 9229 on 4 threads all succeed meanwhile, and node's
// memory stays where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "support/connection_floods.h"
#include "support/other_account.h"
#include "support/release_browser.h"
#include "support/server_listeners.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int FLOOD_SECONDS = 30;
constexpr unsigned AGENT_FILES_SOFT = 1024;
constexpr unsigned AGENT_FILES_HARD = 4096;
constexpr int FLOODERS = 3;
constexpr int CONNECTIONS_EACH = 3000;
constexpr int OWNER_THREADS = 4;
constexpr int WARM_SECONDS = 10;
/// Warm-up rounds end once one grows node's memory by less than this, after at most
/// WARM_ROUNDS_MAX rounds.
constexpr long WARM_SETTLED_KB = 10 * 1024;
constexpr int WARM_ROUNDS_MAX = 8;
/// What node's resident memory may grow by during the flood.
constexpr long NODE_GROWTH_MAX_KB = 50 * 1024;

class HopFlood : public test::ReleaseBrowserTest {};

TEST_F(HopFlood, IdleConnectionsToTheServersListenersCostTheOwnerNothing) {
    agent_.set_launcher({"prlimit", "--nofile=" + std::to_string(AGENT_FILES_SOFT) + ":" +
                                        std::to_string(AGENT_FILES_HARD)});
    test::start_with_browser_server(agent_);
    ASSERT_FALSE(HasFatalFailure());
    const auto servers = test::processes_with((agent_.dir() / "components" / "playwright" /
                                               "node_modules" / "@playwright" / "mcp" / "cli.js")
                                                  .string());
    ASSERT_EQ(servers.size(), 1u);
    const int node = servers[0].first;

    // Every listener of the server's processes, as another account would find them.
    const std::set<int> tree = test::tree_of(node);
    const std::set<unsigned short> ports = test::listening_ports(tree);
    std::vector<std::string> targets;
    for (const unsigned short port : ports) targets.push_back("gate:" + std::to_string(port));
    for (const std::string& path : test::listening_unix_paths(tree))
        if (!path.empty()) targets.push_back("unix:" + path);
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(test::listening_ports({node}), std::set<unsigned short>{})
        << "node listens on a TCP port";

    // The owner's loop runs first until node's memory stops growing, so that it is measured at
    // the size the loop alone takes it to (some 100 MB of heap that the sessions' garbage grows
    // into; on a busy machine the loop gets through fewer sessions a round and needs more
    // rounds to get there).
    const std::string init = "init:" + std::to_string(test::BROWSER_PORT);
    long node_before = test::resident_kb_of(node);
    for (int round = 0; round < WARM_ROUNDS_MAX; ++round) {
        const json warm = test::run_python_peer(
            std::nullopt, "connection_flood.py",
            {"timed", std::to_string(WARM_SECONDS), std::to_string(OWNER_THREADS), "serverInfo",
             init},
            std::chrono::seconds(WARM_SECONDS + 60));
        ASSERT_GT(warm.value(init, json::object()).value("token", 0), 0) << warm;
        const long now = test::resident_kb_of(node);
        const bool settled = round > 0 && now - node_before < WARM_SETTLED_KB;
        node_before = std::max(node_before, now);
        if (settled) break;
    }

    std::vector<std::future<json>> flooders;
    for (int i = 0; i < FLOODERS; ++i) {
        std::vector<std::string> args = {"idle", std::to_string(FLOOD_SECONDS),
                                         std::to_string(CONNECTIONS_EACH),
                                         "127.0.0." + std::to_string(10 + i)};
        args.insert(args.end(), targets.begin(), targets.end());
        flooders.push_back(test::start_python_peer(test::NOBODY_UID, "connection_flood.py", args,
                                                   std::chrono::seconds(FLOOD_SECONDS + 60),
                                                   CONNECTIONS_EACH + 100));
    }
    auto owner = test::start_python_peer(
        std::nullopt, "connection_flood.py",
        {"timed", std::to_string(FLOOD_SECONDS), std::to_string(OWNER_THREADS), "serverInfo", init},
        std::chrono::seconds(FLOOD_SECONDS + 60));
    long node_most = node_before;
    while (owner.wait_for(500ms) != std::future_status::ready)
        node_most = std::max(node_most, test::resident_kb_of(node));
    const json calls = owner.get();
    int connected = 0;
    for (auto& flooder : flooders) {
        const json flooded = flooder.get();
        ASSERT_FALSE(flooded.contains("fatal")) << flooded;
        connected += flooded["connected"].get<int>();
    }

    ASSERT_FALSE(calls.contains("fatal")) << calls;
    const json& inits = calls[init];
    std::cout << "listeners: " << json(targets) << "; the flood opened " << connected
              << " connections; the owner's initializes: " << inits << "; node's memory "
              << node_before << " kB before, " << node_most << " kB at most\n";
    EXPECT_GT(inits["read"].get<int>(), 100) << inits;
    EXPECT_EQ(inits["failed"], 0) << inits;
    EXPECT_EQ(inits["token"], inits["read"]) << "initializes without an answer: " << inits;
    EXPECT_EQ(connected, 0) << "another account opened connections to the server";
    EXPECT_LT(node_most - node_before, NODE_GROWTH_MAX_KB);
}

}  // namespace
}  // namespace tarnwick
