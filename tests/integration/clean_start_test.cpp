// What the agent as released, as root, finds in folders of another account: with its components
// folder another account's, its start says that no code is run from it, and terminal_env starts
// nothing from it either (a node planted there that would mark that it ran leaves no mark),
// saying why instead of the version; started in a folder of another account, it works in a
// folder of its own, so that an owner's command looking in the working folder ("." on the
// owner's PATH) finds nothing of that account's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "support/planted_program.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CleanStart, TerminalEnvStartsNothingFromAComponentsFolderOfAnotherAccount) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to act as another account";
    const test::TempDir witness;  // root's: where the planted node, run as root, would mark
    test::AgentInstall agent(test::RELEASE_AGENT);
    const fs::path components = agent.dir() / "components";
    const fs::path node = components / "playwright" / "node";
    fs::create_directories(node.parent_path());
    ASSERT_TRUE(test::plant_marking_program(node, witness / "node-ran", "echo v20.11.1",
                                            {node.parent_path(), components}));

    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const std::string startup = test::read_file(agent.logs() / "startup.log");
    EXPECT_NE(startup.find("components folder " + components.string() + ": " + components.string() +
                           ": the folder belongs to another account"),
              std::string::npos)
        << startup;

    const json answers = test::tool_calls(agent, json::array({{"terminal_env", json::object()}}))
                             .value("answers", json::array());
    ASSERT_EQ(answers.size(), 1u) << answers.dump();
    const json bundled = answers[0]["text"].value("bundled_node", json::object());
    EXPECT_EQ(bundled.value("path", ""), node.string()) << bundled;
    EXPECT_EQ(bundled.value("version", "?"), "") << bundled;
    EXPECT_EQ(bundled.value("refused", ""),
              "node is not started: the code it would run is refused: " + components.string() +
                  ": the folder belongs to another account (owner 65534, mode 0755)")
        << bundled;
    EXPECT_FALSE(fs::exists(witness / "node-ran")) << "the planted node ran";
}

TEST(CleanStart, TheAgentLeavesTheFolderItWasStartedIn) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to act as another account";
    const test::TempDir witness;  // root's
    const test::TempDir elsewhere;
    const fs::path theirs = elsewhere / "theirs";
    fs::create_directories(theirs);
    ASSERT_TRUE(test::plant_marking_program(theirs / "whoami", witness / "whoami", "", {theirs}));
    test::AgentInstall agent(test::RELEASE_AGENT);
    agent.set_cwd(theirs);
    agent.set_env("PATH", ".:/usr/bin:/bin");
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(agent.pid()) + "/cwd"), fs::path("/"));

    const json answers =
        test::tool_calls(agent, json::array({{"terminal_execute", {{"command", "whoami"}}}}))
            .value("answers", json::array());
    ASSERT_EQ(answers.size(), 1u) << answers.dump();
    EXPECT_NE(answers[0]["text"].value("text", "").find("Output:\nroot"), std::string::npos)
        << answers[0];
    EXPECT_FALSE(fs::exists(witness / "whoami")) << "the planted whoami ran";
}

}  // namespace
}  // namespace tarnwick
