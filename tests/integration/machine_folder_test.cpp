// The update's machine-wide folder is the agent's from its first start on, in every mode: the
// agent as released makes it and closes it when nothing is in its place, and makes a private
// folder of its own beside it, saying so, when another account's entry holds the place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine_folder.h"
#include "support/agent_install.h"
#include "support/moved_aside.h"
#include "support/other_account.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MachineFolderAtStart, TheFirstStartMakesItOrAPrivateOneInItsStead) {
    const struct {
        const char* what;
        bool theirs;  // another account's file holds the folder's place
    } cases[] = {{"nothing in its place", false}, {"another account's file in its place", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::AgentInstall agent(test::RELEASE_AGENT);
        const fs::path place = agent.program_data() / "TarnwickAgent";
        if (c.theirs) {
            test::write_file(place, "theirs");
            ASSERT_EQ(::lchown(place.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
        }
        // `--init` starts nothing that could ask for the folder, and still makes it.
        auto init = platform::run_capture(agent.options({"--init", agent.config().string()}), 20s);
        ASSERT_TRUE(init) << init.error().message;
        ASSERT_EQ(init->exit_code, 0) << init->output;

        fs::path folder = place;
        if (c.theirs) {
            std::vector<fs::path> stead;
            for (const auto& entry : fs::directory_iterator(agent.program_data()))
                if (platform::is_machine_folder_private_name(place, entry.path().filename()))
                    stead.push_back(entry.path());
            ASSERT_EQ(stead.size(), 1u);
            folder = stead[0];
            EXPECT_EQ(test::read_file(place), "theirs");
            const std::string startup = test::read_file(agent.logs() / "startup.log");
            EXPECT_NE(startup.find(place.string() + ": "), std::string::npos) << startup;
            EXPECT_NE(startup.find("the busy marker goes to a folder of the agent's own: " +
                                   folder.string()),
                      std::string::npos)
                << startup;
        }
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
        EXPECT_TRUE(test::names_in(folder).empty());
    }
}

}  // namespace
}  // namespace tarnwick
