// Every grant the console takes is recorded: with a console that takes every grant, another
// account asks the released agent for the panel page with a fresh grant from 100 threads for
// 15 s. No redemption goes unrecorded, and after a restart panel-grants-redeemed.txt holds
// every grant the console took, so a taken grant asked for again is refused without asking
// the console.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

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

TEST(PanelGrantRecord, EveryGrantTheConsoleTookIsRecordedAcrossARestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's requests need root";
    test::TempDir console_dir;
    test::FakeHttp console(console_dir.path());
    ASSERT_TRUE(console.started());
    console.set_scenario(
        {{"POST " + std::string(REDEEM), {{"status", 200}, {"json", {{"ok", true}}}}}});

    test::AgentInstall agent(test::RELEASE_AGENT);
    agent.set_console_url(console.base());
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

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

}  // namespace
}  // namespace tarnwick
