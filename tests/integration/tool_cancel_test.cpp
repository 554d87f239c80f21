// A tool call that the client cancels, against the built agent: the call ends quietly (no
// panic in startup.log) and the session it ran in takes the next command.
#include <gtest/gtest.h>

#include "support/agent_install.h"
#include "support/node_peer.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using test::AgentInstall;

TEST(ToolCallCancel, ACancelledExecuteIsNoPanicAndTheSessionTakesTheNextCommand) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    const std::string output = test::run_node_script(
        "cancel_execute.mjs", {agent.url(), test::AGENT_TOKEN}, std::chrono::seconds(40));
    const json out = test::last_json_line(output);
    ASSERT_TRUE(out.is_object()) << output;
    ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
    EXPECT_TRUE(out["cancelled"].contains("rejected")) << out["cancelled"];
    EXPECT_EQ(out["after"]["state"], "done") << out["after"];
    EXPECT_NE(out["after"]["text"].get<std::string>().find("after"), std::string::npos);

    const std::string startup = test::read_file(agent.logs() / "startup.log");
    EXPECT_EQ(startup.find("PANIC"), std::string::npos) << startup;
    // The start-up record names the shell-integration script it wrote.
    EXPECT_NE(startup.find("shell integration script: "), std::string::npos) << startup;
}

}  // namespace
}  // namespace tarnwick
