// Who gets the panel's token page from the agent as released: on a loopback connection, the
// agent's own account and root get it; any other local account gets the plain page, the same
// page a peer elsewhere would get.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_install.h"
#include "support/other_account.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

/// The agent as released (no test hooks).
const test::AgentBinary& RELEASE = test::RELEASE_AGENT;

/// An account that is neither root, nor the tests' own, nor nobody.
constexpr uid_t THIRD_UID = 65533;

struct Case {
    const char* name;
    /// The account the request is made as; none: the tests' own (root).
    std::optional<uid_t> uid;
    std::string target;
    std::string host;
    bool token;
};

/// Requests each case's page as its account and checks which page came.
void expect_pages(const test::AgentInstall& agent, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request =
            "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n";
        const std::string answer = test::exchange_as(c.uid, agent.port(), request);
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
        EXPECT_NE(answer.find("<div id=\"root\">"), std::string::npos) << "the panel's page";
        const bool token = answer.find("window.__PANEL_TOKEN__") != std::string::npos;
        EXPECT_EQ(token, c.token);
        EXPECT_EQ(answer.find(test::AGENT_TOKEN) != std::string::npos, c.token);
    }
}

TEST(PanelToken, OnLoopbackOnlyTheAgentsOwnAccountGetsTheTokenPage) {
    test::AgentInstall agent(RELEASE);
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const std::string port = std::to_string(agent.port());
    const std::string grant(32, 'a');
    expect_pages(agent, {
                            {"own account", std::nullopt, "/panel/", "127.0.0.1", true},
                            {"own account, desktop", std::nullopt, "/desktop/", "localhost", true},
                            {"another account", test::NOBODY_UID, "/panel/", "127.0.0.1", false},
                            {"another account, desktop", test::NOBODY_UID, "/desktop/",
                             "localhost:" + port, false},
                            // No console to redeem with: the same page a remote peer gets.
                            {"another account, grant", test::NOBODY_UID, "/panel/?grant=" + grant,
                             "127.0.0.1", false},
                        });
}

TEST(PanelToken, RootGetsTheTokenPageOfAnAgentRunningAsAnotherAccount) {
    test::AgentInstall agent(RELEASE);
    for (const auto& entry : fs::recursive_directory_iterator(agent.dir()))
        ASSERT_EQ(::chown(entry.path().c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
    ASSERT_EQ(::chown(agent.dir().c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
    agent.set_launcher({"/usr/bin/setpriv", "--reuid=" + std::to_string(test::NOBODY_UID),
                        "--regid=" + std::to_string(test::NOBODY_UID), "--clear-groups"});
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    expect_pages(agent, {
                            {"the agent's account", test::NOBODY_UID, "/panel/", "127.0.0.1", true},
                            {"root", std::nullopt, "/panel/", "127.0.0.1", true},
                            {"a third account", THIRD_UID, "/panel/", "127.0.0.1", false},
                        });
}

}  // namespace
}  // namespace tarnwick
