// The released agent judges its own folders at start: a portable install that another account
// may change runs no code from it (a pending tarnwick-agent.exe.new stays, fix-tunnel.ps1 is not
// looked at, the task is not registered) and says so once, and its configuration there keeps
// the agent from starting, while the same install in a folder of its own applies the pending
// file; a data folder another account may change keeps the agent from starting; and a link in
// the place of the logs folder is removed, never followed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/agent_install.h"
#include "support/files.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view PENDING = "tarnwick-agent.exe.new";

/// How often `text` is in `haystack`.
std::size_t count_of(const std::string& haystack, std::string_view text) {
    std::size_t count = 0;
    for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
        ++count;
    return count;
}

class OwnFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another account's folders need root";
        // A data folder of the agent's own elsewhere, so that only the install folder is judged
        // open.
        test::write_file(
            agent_.dir() / "no-registry",
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwick\\Agent\n    DataDir    REG_SZ    " +
                data_.path().string() + "\n");
        test::write_file(agent_.dir() / std::string(PENDING), "pending build");
        fs::create_directories(agent_.dir() / "scripts");
        test::write_file(agent_.dir() / "scripts" / "fix-tunnel.ps1", "exit 0");
    }

    /// Starts the agent (with `args`) and waits until it serves; the start-up log then.
    std::string start(std::vector<std::string> args = {}) {
        agent_.start(std::move(args));
        EXPECT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
        return test::read_file(data_ / "logs" / "startup.log");
    }

    std::string agent_log() { return test::read_file(data_ / "logs" / "agent.log"); }

    test::TempDir data_;
    test::AgentInstall agent_{test::RELEASE_AGENT};
};

TEST_F(OwnFolders, AnInstallAnotherAccountOwnsRunsNoCodeFromIt) {
    struct stat built {};
    ASSERT_EQ(::stat(agent_.binary().c_str(), &built), 0);
    ASSERT_EQ(::chown(agent_.dir().c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
    ASSERT_EQ(::chmod(agent_.dir().c_str(), 0755), 0);

    // Its configuration there is that account's to change: the agent does not start from it.
    agent_.start();
    EXPECT_EQ(agent_.wait(20s), 1) << agent_.output();
    EXPECT_THAT(agent_.output(),
                HasSubstr("configuration " + agent_.config().string() + ": " +
                          agent_.dir().string() + ": the folder belongs to another account"));
    // With a configuration of the owner's elsewhere it starts, and runs nothing from there.
    const fs::path config = data_ / "config.yaml";
    fs::copy_file(agent_.config(), config);
    fs::remove_all(data_ / "logs");
    const std::string log = start({config.string()});
    const std::string said = "install folder " + agent_.dir().string() + ": " +
                             agent_.dir().string() +
                             ": the folder belongs to another account (owner 65534, mode 0755); "
                             "no code is run from it";
    EXPECT_EQ(count_of(log, said), 1u) << log;
    EXPECT_EQ(count_of(agent_log(), said), 1u) << agent_log();
    EXPECT_EQ(test::read_file(agent_.dir() / std::string(PENDING)), "pending build");
    struct stat now {};
    ASSERT_EQ(::stat(agent_.binary().c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, built.st_ino) << "the executable was replaced";
    EXPECT_EQ(now.st_size, built.st_size);
    EXPECT_THAT(log, Not(HasSubstr("fix-tunnel.ps1")));
    EXPECT_THAT(log, Not(HasSubstr("applied pending")));
    EXPECT_THAT(log, Not(HasSubstr("scripts folder")));
    // The folder is not the agent's to close.
    struct stat st {};
    ASSERT_EQ(::stat(agent_.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, test::NOBODY_UID);
}

TEST_F(OwnFolders, AnInstallOfItsOwnOthersMayWriteIsClosedAndUsed) {
    ASSERT_EQ(::chmod(agent_.dir().c_str(), 0777), 0);

    const std::string log = start();
    EXPECT_EQ(
        count_of(log, "install folder " + agent_.dir().string() + ": closed to other accounts (" +
                          agent_.dir().string() + ": every account may write in it"),
        1u)
        << log;
    struct stat st {};
    ASSERT_EQ(::stat(agent_.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_THAT(log, HasSubstr("self-heal: half-swap recovery: applied pending .new over exe"));
    EXPECT_EQ(test::read_file(agent_.binary()), "pending build");
    EXPECT_FALSE(fs::exists(agent_.dir() / std::string(PENDING)));
    EXPECT_THAT(log, HasSubstr("fix-tunnel.ps1 skipped"));
}

TEST_F(OwnFolders, ADataFolderAnotherAccountOwnsKeepsTheAgentFromStarting) {
    ASSERT_EQ(::chown(data_.path().c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
    agent_.start();
    EXPECT_EQ(agent_.wait(20s), 1) << agent_.output();
    EXPECT_THAT(agent_.output(),
                HasSubstr("data folder " + data_.path().string() + ": " + data_.path().string() +
                          ": the folder belongs to another account"));
    EXPECT_THAT(agent_.output(), HasSubstr("the agent does not start"));
    EXPECT_TRUE(fs::is_empty(data_.path())) << "nothing is written there";
    EXPECT_EQ(test::read_file(agent_.dir() / std::string(PENDING)), "pending build");
}

TEST_F(OwnFolders, ALogsLinkIsRemovedAndNothingIsAppendedWhereItLed) {
    test::TempDir elsewhere;
    test::write_file(elsewhere / "agent.log", "theirs\n");
    fs::create_directory_symlink(elsewhere.path(), data_ / "logs");

    const std::string log = start();
    EXPECT_EQ(test::read_file(elsewhere / "agent.log"), "theirs\n");
    EXPECT_FALSE(fs::exists(elsewhere / "startup.log"));
    EXPECT_FALSE(fs::is_symlink(data_ / "logs"));
    EXPECT_TRUE(fs::is_directory(data_ / "logs"));
    EXPECT_EQ(count_of(log, (data_ / "logs").string() + " was a link"), 1u) << log;
    EXPECT_EQ(count_of(agent_log(), (data_ / "logs").string() + " was a link"), 1u);
    EXPECT_THAT(agent_log(), HasSubstr("Starting MCP server"));
}

}  // namespace
}  // namespace tarnwick
