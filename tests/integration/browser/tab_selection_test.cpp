// The desktop-view tab selection after an http connect, against a scripted browser_tabs and a
// listener on the desktop view's DevTools port 127.0.0.1:9333.
#include <gtest/gtest.h>

#include "support/agent_install.h"
#include "support/mcp_bridge.h"
#include "support/node_server.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using test::AgentInstall;

// The index is part of the text, so this line fits only a list with exactly one tab before it;
// both tests put a blank tab 0 there.
constexpr const char* DESKTOP_TAB = "- 1: [Desk](http://127.0.0.1:18080/desktop/view)";

// Of the three tabs, 0 is blank and 1 is the desktop page, so tab 2 is the one the agent must
// pick, on its first look at the list.
TEST(TabSelection, TheEmbeddedViewTabIsSelectedAfterConnect) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    const json tabs =
        json::array({std::string("### Open tabs\n- 0: (current) [Blank](about:blank)\n") +
                     DESKTOP_TAB + "\n- 2: [Site](https://example.com/)\n"});
    // The peer itself holds the fixed port 9333, so tests using it cannot run side by side on one
    // machine.
    test::NodeServer peer("bridge_http_server.mjs",
                          {"--tabs", tabs.dump(), "--cdp-listen", "9333"});
    ASSERT_TRUE(peer.started()) << "port 9333 busy?";
    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    // Results come back in step order. The post to /seen has to follow the connect, since it reads
    // back which tabs were selected and how often the list was asked for.
    const auto results = test::run_bridge_steps(
        agent, json::array({test::bridge_step("mcp_client_connect",
                                              {{"transport", "http"}, {"url", peer.url("/mcp")}}),
                            test::bridge_step("mcp_client_list"), json{{"post", peer.url("/seen")}},
                            test::bridge_step("mcp_client_disconnect")}));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(test::bridge_reply(results[0])["status"], "connected") << results[0];
    // Only a lower bound, so a slow machine cannot fail it.
    EXPECT_GE(results[0]["ms"].get<int>(), 3000) << "the first list is given 3 s to settle";
    EXPECT_EQ(test::bridge_reply(results[1])["tool_count"], 6) << "the session is back in the slot";
    // In this initializer {2} becomes the array [2], so the whole object must match: one
    // selection, of tab 2, after one list call.
    EXPECT_EQ(test::bridge_reply(results[2]), json({{"selected", {2}}, {"tab_list_calls", 1}}));

    const auto diag = test::read_whole_file(agent.dir() / "logs" / "mcp_diag.log");
    EXPECT_NE(diag.find("[select] auto-selecting the embedded-view tab (desktop CDP attached)"),
              std::string::npos)
        << diag;
    EXPECT_NE(diag.find("[select] initial tab list text: ### Open tabs"), std::string::npos);
    EXPECT_NE(diag.find("[select] selecting embedded-view tab 2"), std::string::npos) << diag;
    EXPECT_EQ(diag.find("[select] retry"), std::string::npos);
}

// With just a blank tab and the desktop tab, no list ever offers a better choice, so tab 1 is
// taken once the retries run out.
TEST(TabSelection, OnlyDesktopPagesFallBackToTheDesktopTabAfterFourRetries) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    const json tabs =
        json::array({std::string("- 0: (current) [Blank](about:blank)\n") + DESKTOP_TAB + "\n"});
    test::NodeServer peer("bridge_http_server.mjs",
                          {"--tabs", tabs.dump(), "--cdp-listen", "9333"});
    ASSERT_TRUE(peer.started()) << "port 9333 busy?";
    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const auto results = test::run_bridge_steps(
        agent, json::array({test::bridge_step("mcp_client_connect",
                                              {{"transport", "http"}, {"url", peer.url("/mcp")}}),
                            json{{"post", peer.url("/seen")}}}));
    ASSERT_EQ(results.size(), 2u);
    // The first look and four retries make 1 + 4 = 5 list calls, with a single selection at the
    // end.
    EXPECT_EQ(test::bridge_reply(results[1]), json({{"selected", {1}}, {"tab_list_calls", 5}}));
    const auto diag = test::read_whole_file(agent.dir() / "logs" / "mcp_diag.log");
    // The escapes are the UTF-8 bytes of a long dash. The space after \x94 ends the escape; a hex
    // digit there would be read as part of it.
    EXPECT_NE(diag.find("[select] retry 4/4 \xE2\x80\x94 tab list not ready yet"),
              std::string::npos)
        << diag;
    EXPECT_NE(diag.find("[select] selecting desktop-view fallback tab 1"), std::string::npos)
        << diag;
}

}  // namespace
}  // namespace tarnwick
