// The shell of a pty terminal of the agent as released, found by a search of the agent's PATH:
// a bash that another account put in a folder of its own first on that PATH is passed over,
// named once in the log and never started; the terminal opens with the next bash, which passes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(TerminalShellSearch, ABashOfAnotherAccountFirstOnThePathIsPassedOver) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::AgentInstall agent(test::RELEASE_AGENT);
    // Outside the install folder, whose entries another account may not own.
    const test::TempDir elsewhere;
    const fs::path theirs = elsewhere / "userbin";
    const fs::path planted = theirs / "bash";
    const fs::path mark = agent.dir() / "planted-bash-ran";
    fs::create_directories(theirs);
    // Leaves a mark, then runs the real bash, so that a terminal it served works all the same.
    test::write_file(planted, "#!/bin/sh\n: > '" + mark.string() + "'\nexec /bin/bash \"$@\"\n");
    for (const fs::path& entry : {planted, theirs}) {
        ASSERT_EQ(::chown(entry.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0) << entry;
        ASSERT_EQ(::chmod(entry.c_str(), 0755), 0) << entry;
    }
    agent.set_env("PATH", theirs.string() + ":/usr/bin:/bin");
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    for (int session = 0; session < 2; ++session) {
        const std::string id = test::open_terminal_session(agent);
        ASSERT_FALSE(id.empty());
        const json back =
            test::run_then_read_from_start(agent, id, "echo \"shell=$(readlink /proc/$$/exe)\"");
        EXPECT_NE(back.value("text", "").find("shell=/usr/bin/bash"), std::string::npos)
            << back.dump().substr(0, 2000);
    }
    EXPECT_FALSE(fs::exists(mark)) << "the planted bash ran";
    EXPECT_EQ(test::count_of(agent.output(), planted.string() + ": "), 1u) << agent.output();
}

}  // namespace
}  // namespace tarnwick
