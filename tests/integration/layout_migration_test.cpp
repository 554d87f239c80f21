// The released agent (as root), installed (its registry key names the install folder), moving an
// older flat layout while another account (uid 65534) had its way in the install folder before
// the first start: that account's links at the old log names lead nowhere and its evidence
// folder there stops the start, with nothing moved into the owner's folders or made in that
// account's; and its configuration folder, with the marker's name a link into a root folder,
// stops the start before anything is created there or the owner's configuration moved into it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/agent_install.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct stat status_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class LayoutMigration : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another account's entries need root";
    }

    /// Registers the install as installed, its data in `data` when given (else in the install
    /// folder).
    void register_install(const std::optional<fs::path>& data) {
        std::string key =
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwick\\Agent\n    InstallDir    REG_SZ    " +
            agent_.dir().string() + "\n";
        if (data) key += "    DataDir    REG_SZ    " + data->string() + "\n";
        test::write_file(agent_.dir() / "no-registry", key);
    }

    test::AgentInstall agent_{test::RELEASE_AGENT};
};

TEST_F(LayoutMigration, OldLogNamesAndAnEvidenceFolderOfAnotherAccountGiveItNothing) {
    test::TempDir data;
    test::TempDir elsewhere;
    const fs::path victim = elsewhere / "victim.log";
    test::write_file(victim, "root's own\n");
    register_install(data.path());
    ASSERT_EQ(::chmod(agent_.dir().c_str(), 0777), 0);
    const fs::path old_agent_log = agent_.dir() / "agent.log";
    const fs::path old_startup_log = agent_.dir() / "startup.log";
    const fs::path pwout = agent_.dir() / "pwout";
    const std::string planted = test::output_as(test::NOBODY_UID, 10s, [&](int out) {
        if (::symlink(victim.c_str(), old_agent_log.c_str()) != 0) return;
        if (::symlink(victim.c_str(), old_startup_log.c_str()) != 0) return;
        if (::mkdir(pwout.c_str(), 0755) != 0) return;
        test::other_account_detail::put(out, "+", 1);
    });
    ASSERT_EQ(planted, "+");

    // That account's evidence folder is not the owner's: the agent does not start, and moves
    // nothing first.
    agent_.start();
    ASSERT_EQ(agent_.wait(20s), 1) << agent_.output();
    EXPECT_THAT(agent_.output(),
                HasSubstr("install folder " + pwout.string() + ": " + pwout.string() +
                          ": the folder belongs to another account"));
    EXPECT_EQ(test::read_file(victim), "root's own\n");
    EXPECT_EQ(status_of(pwout).st_uid, test::NOBODY_UID);
    EXPECT_TRUE(fs::is_empty(pwout)) << "the agent made something in that account's folder";
    // The data folder's own evidence folder, if the start made it, is the owner's and empty.
    if (fs::exists(fs::symlink_status(data / "pwout"))) {
        EXPECT_EQ(status_of(data / "pwout").st_uid, 0u);
        EXPECT_TRUE(fs::is_empty(data / "pwout"));
    }

    // Once the owner has removed it, the agent starts: the links were taken away as themselves,
    // and its logs are files of its own.
    fs::remove_all(pwout);
    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    EXPECT_EQ(test::read_file(victim), "root's own\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(old_agent_log)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(old_startup_log)));
    for (const auto& entry : fs::directory_iterator(data / "logs"))
        EXPECT_FALSE(entry.is_symlink()) << entry.path();
    EXPECT_TRUE(S_ISREG(status_of(data / "logs" / "agent.log").st_mode));
    EXPECT_THAT(agent_.output(), HasSubstr("layout-v2: layout v2 marker written: "));
}

TEST_F(LayoutMigration, TheOwnersConfigurationIsMovedIntoNoFolderOfAnotherAccount) {
    test::TempDir sealed;  // root's: no other account may write in it
    const fs::path marker_target = sealed / "marker";
    register_install(std::nullopt);
    const fs::path legacy = agent_.dir() / "config.yaml";
    const std::string config = test::read_file(agent_.config());
    fs::rename(agent_.config(), legacy);
    const fs::path etc = agent_.dir() / "etc";
    ASSERT_EQ(::chown(etc.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
    const fs::path marker = etc / ".layout-v2";
    ASSERT_EQ(::symlink(marker_target.c_str(), marker.c_str()), 0);
    ASSERT_EQ(::lchown(marker.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);

    agent_.start();
    ASSERT_EQ(agent_.wait(20s), 1) << agent_.output();
    EXPECT_THAT(agent_.output(), HasSubstr("configuration folder " + etc.string() + ": "));
    EXPECT_THAT(agent_.output(), HasSubstr("the agent does not start"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker_target))) << "created through the link";
    EXPECT_EQ(test::read_file(legacy), config);
    EXPECT_FALSE(fs::exists(fs::symlink_status(etc / "config.yaml")));

    // Without that folder the configuration moves into one of the agent's own, private from its
    // creation, and the marker is a private file of its own.
    fs::remove_all(etc);
    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    EXPECT_THAT(agent_.output(), HasSubstr("layout-v2: migrated " + legacy.string() + " -> " +
                                           (etc / "config.yaml").string()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(legacy)));
    // The owner's configuration (repaired as any is when loaded).
    EXPECT_THAT(test::read_file(etc / "config.yaml"), HasSubstr(test::AGENT_TOKEN));
    const struct stat folder = status_of(etc);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    const struct stat written = status_of(marker);
    EXPECT_TRUE(S_ISREG(written.st_mode));
    EXPECT_EQ(written.st_uid, 0u);
    EXPECT_EQ(written.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tarnwick
