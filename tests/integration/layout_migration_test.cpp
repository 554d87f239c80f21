// The released agent (as root), installed (its registry key names the install folder), moving an
// older flat layout while another account (uid 65534) had its way in the install folder before
// the first start: that account's links at the old log names lead nowhere and its evidence
// folder there stops the start, with nothing moved into the owner's folders or made in that
// account's; and its configuration folder, with the marker's name a link into a root folder,
// stops the start before anything is created there or the owner's configuration moved into it;
// old files that are second names (hard links) of root's files elsewhere are neither shown,
// copied nor moved, and each start stops naming one until the owner has removed them; and a
// merge names what it moved and what stayed, and holds the marker back while anything stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_install.h"
#include "support/other_account.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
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

TEST_F(LayoutMigration, OldFilesWithASecondNameAreNeitherShownCopiedNorMoved) {
    test::TempDir sealed;  // root's alone
    ASSERT_EQ(::chmod(sealed.path().c_str(), 0700), 0);
    register_install(std::nullopt);
    struct Planted {
        std::string name;
        std::string content;
    };
    // What each holds is root's alone, and what the agent would show, copy or act on.
    const std::vector<Planted> planted = {
        {".tarnwick-release", "9.9.9-root-only"},
        {"tunnel.yml", "tunnel: root-only\ncredentials-file: /root/root-only.json\n"},
        {"tarnwick-agent.hostname", "root-only.example\n"},
        {"boxed-versions.json", R"({"node":"root-only"})"},
    };
    for (const Planted& p : planted) {
        test::write_file(sealed / p.name, p.content);
        ASSERT_EQ(::chmod((sealed / p.name).c_str(), 0600), 0);
        fs::create_hard_link(sealed / p.name, agent_.dir() / p.name);
    }
    // Open to all before the first start.
    ASSERT_EQ(::chmod(agent_.dir().c_str(), 01777), 0);
    const fs::path etc = agent_.dir() / "etc";
    const fs::path boots = agent_.logs() / "boot-history.jsonl";
    const auto nothing_came_of_them = [&] {
        for (const Planted& p : planted) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(etc / p.name))) << p.name;
            EXPECT_EQ(test::read_file(sealed / p.name), p.content) << p.name;
        }
        if (fs::exists(boots)) {
            EXPECT_THAT(test::read_file(boots), Not(HasSubstr("root-only")));
        }
    };

    // Each start stops, moving nothing, and names one of them; the owner removes it.
    std::vector<std::string> named;
    for (std::size_t round = 0; round < planted.size(); ++round) {
        agent_.start();
        ASSERT_EQ(agent_.wait(20s), 1) << agent_.output();
        const std::string output = agent_.output();
        EXPECT_THAT(output, Not(HasSubstr("layout-v2: migrated")));
        const auto found = std::find_if(planted.begin(), planted.end(), [&](const Planted& p) {
            const std::string path = (agent_.dir() / p.name).string();
            return output.find("install folder " + path + ": " + path +
                               ": the file has another name elsewhere (a hard link, 2 names); "
                               "the agent does not start") != std::string::npos;
        });
        ASSERT_NE(found, planted.end()) << output;
        EXPECT_EQ(std::count(named.begin(), named.end(), found->name), 0) << found->name;
        named.push_back(found->name);
        nothing_came_of_them();
        fs::remove(agent_.dir() / found->name);
    }

    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    test::RawClient client(agent_.port());
    ASSERT_TRUE(client.send(test::raw_request(
        "GET", "/api/status", {{"Authorization", "Bearer " + test::AGENT_TOKEN}}, "")));
    const auto status = client.read_response();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->result_int(), 200u);
    EXPECT_THAT(status->body(), Not(HasSubstr("root-only")));
    nothing_came_of_them();
    EXPECT_THAT(test::read_file(boots), HasSubstr("\n"));
}

TEST_F(LayoutMigration, WhatItMovedIsJudgedWhereItLandedBeforeAnythingIsUsed) {
    // An old node folder of the owner's whose program is a link to a file another account
    // owns: at the install folder's top a link of the owner's stands, among the components it
    // is followed.
    test::TempDir theirs;
    const fs::path program = theirs / "node";
    test::write_file(program, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(theirs.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(program.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
    register_install(std::nullopt);
    const fs::path old_node = agent_.dir() / "tools" / "node";
    fs::create_directories(old_node / "bin");
    fs::create_symlink(program, old_node / "bin" / "node");
    const fs::path components = agent_.dir() / "components";

    agent_.start();
    ASSERT_EQ(agent_.wait(20s), 1) << agent_.output();
    EXPECT_THAT(agent_.output(), HasSubstr("layout-v2: migrated " + old_node.string() + " -> " +
                                           (components / "node").string()));
    EXPECT_THAT(agent_.output(), HasSubstr("components folder " + components.string() + ": "));
    EXPECT_THAT(agent_.output(), HasSubstr("the file belongs to another account"));
    EXPECT_THAT(agent_.output(), HasSubstr("the agent does not start"));
}

TEST_F(LayoutMigration, AMergeNamesWhatStaysAndHoldsTheMarkerBack) {
    test::TempDir data;
    register_install(data.path());
    const fs::path old_pwout = agent_.dir() / "pwout";
    const fs::path new_pwout = data / "pwout";
    fs::create_directories(old_pwout);
    fs::create_directories(new_pwout);
    test::write_file(old_pwout / "only-old.png", "old");
    test::write_file(old_pwout / "both.png", "old both");
    test::write_file(new_pwout / "both.png", "new both");
    const std::string moved = "layout-v2: migrated " + (old_pwout / "only-old.png").string() +
                              " -> " + (new_pwout / "only-old.png").string();
    const std::string stays = "layout-v2: " + (old_pwout / "both.png").string() + ": " +
                              (new_pwout / "both.png").string() +
                              " exists already; left where it is";

    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    EXPECT_THAT(agent_.output(), HasSubstr(moved));
    EXPECT_THAT(agent_.output(), HasSubstr(stays));
    EXPECT_THAT(agent_.output(), HasSubstr("layout-v2: layout v2 migration INCOMPLETE"));
    EXPECT_THAT(agent_.output(),
                Not(HasSubstr("migrated " + old_pwout.string() + " -> " + new_pwout.string())));
    EXPECT_FALSE(fs::exists(agent_.dir() / "etc" / ".layout-v2"));
    EXPECT_EQ(test::read_file(new_pwout / "only-old.png"), "old");
    EXPECT_EQ(test::read_file(new_pwout / "both.png"), "new both");
    EXPECT_EQ(test::read_file(old_pwout / "both.png"), "old both");

    // What stays is named at the next start again, until the owner moves it.
    agent_.stop();
    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    EXPECT_THAT(agent_.output(), HasSubstr(stays));
    EXPECT_THAT(agent_.output(), Not(HasSubstr("layout-v2: migrated")));
    EXPECT_FALSE(fs::exists(agent_.dir() / "etc" / ".layout-v2"));
}

}  // namespace
}  // namespace tarnwick
