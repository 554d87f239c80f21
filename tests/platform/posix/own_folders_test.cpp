// The agent's own folders on real POSIX folders (the tests run as root; another account is
// uid 65534): one of its own that others may write is closed through its descriptor and then
// passes; one below another account's folder, or of another account, is refused and left as it
// is; what another account made in its data and install trees is taken away as itself when the
// agent makes it itself and otherwise stops the start; and a record naming folders to remove is
// used only while it is the agent's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/data_folder_access.h"
#include "agent/own_folders.h"
#include "agent/own_trees.h"
#include "doors/fresh_temp_folder.h"
#include "files/paths.h"
#include "platform/machine_folder.h"
#include "support/files.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void give(const fs::path& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(OwnFolderClose, AnOwnFolderOthersMayWriteIsClosedAndNothingElseIsChanged) {
    TempDir dir;
    const fs::path own = dir / "own";
    fs::create_directory(own);
    give(own, 0, 0777);
    auto closed = platform::close_own_folder(own);
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_TRUE(*closed);
    EXPECT_EQ(mode_of(own), 0755u);
    EXPECT_EQ(platform::close_own_folder(own).value_or(true), false) << "nothing more to close";
    EXPECT_EQ(platform::close_own_folder(dir / "missing").value_or(true), false);

    // Another account's folder, a link and a file are left as they are.
    const fs::path theirs = dir / "theirs";
    fs::create_directory(theirs);
    give(theirs, test::NOBODY_UID, 0777);
    const fs::path link = dir / "link";
    fs::create_directory_symlink(own, link);
    const fs::path file = dir / "file";
    test::write_file(file, "");
    for (const auto& [path, why] : std::vector<std::pair<fs::path, std::string>>{
             {theirs, "the folder belongs to another account"},
             {link, "the folder is a symbolic link"},
             {file, "not a folder"}}) {
        auto refused = platform::close_own_folder(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().text(), path.string() + ": " + why);
        EXPECT_EQ(refused.error().code, platform::FOLDER_REFUSED);
    }
    EXPECT_EQ(mode_of(theirs), 0777u);
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(OwnFolderJudgement, OnRealFoldersClosedPassesAndBelowAnotherAccountIsRefused) {
    TempDir dir;
    const fs::path install = dir / "agent";
    fs::create_directory(install);
    give(install, 0, 0775);
    const OwnFolderVerdict closed =
        judge_own_folder(install, OwnFolderRole::Install, platform_own_folder_calls());
    EXPECT_TRUE(closed.trusted);
    EXPECT_EQ(closed.line, "install folder " + install.string() + ": closed to other accounts (" +
                               install.string() +
                               ": its group may write in it (owner 0, mode 0775))");
    EXPECT_EQ(mode_of(install), 0755u);

    // A portable install below a folder of another account: nothing there is the agent's to
    // close.
    const fs::path theirs = dir / "theirs";
    const fs::path below = theirs / "agent";
    fs::create_directories(below);
    give(theirs, test::NOBODY_UID, 0755);
    give(below, 0, 0775);
    const OwnFolderVerdict refused =
        judge_own_folder(below, OwnFolderRole::Install, platform_own_folder_calls());
    EXPECT_FALSE(refused.trusted);
    EXPECT_EQ(refused.line, "install folder " + below.string() + ": " + theirs.string() +
                                ": the folder belongs to another account (owner 65534, mode "
                                "0755); no code is run from it");
    EXPECT_EQ(mode_of(theirs), 0755u);
}

TEST(OwnTreesOnRealFolders, TheDataTreesLoseWhatAnotherAccountMadeThatTheAgentMakesItself) {
    TempDir data;
    TempDir elsewhere;
    test::write_file(elsewhere / "agent.log", "theirs");
    const fs::path logs = logs_dir(data.path());
    fs::create_directory_symlink(elsewhere.path(), logs);
    // The helpers' folder made by another account, with a file of its own.
    const fs::path helpers = helper_temp_dir(data.path());
    fs::create_directory(helpers);
    test::write_file(helpers / "x", "planted");
    give(helpers / "x", test::NOBODY_UID, 0644);
    give(helpers, test::NOBODY_UID, 0755);
    // The sessions folder open to all, with a link left at a temporary file's name.
    const fs::path sessions = sessions_dir(data.path());
    fs::create_directory(sessions);
    ASSERT_EQ(::chmod(sessions.c_str(), 0777), 0);
    fs::create_symlink(elsewhere / "agent.log", sessions / "s1.jsonl.tmp");
    test::write_file(sessions / "s1.jsonl", "{}\n");

    const OwnTreesVerdict verdict =
        judge_own_trees(data_trees(data.path()), platform_own_tree_calls());
    EXPECT_FALSE(verdict.stop) << *verdict.stop;
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(helpers)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sessions / "s1.jsonl.tmp")));
    EXPECT_EQ(test::read_file(sessions / "s1.jsonl"), "{}\n");
    EXPECT_EQ(mode_of(sessions), 0755u);
    EXPECT_EQ(test::read_file(elsewhere / "agent.log"), "theirs");
    // Nothing is left aside either: each went whole.
    EXPECT_EQ(std::distance(fs::directory_iterator(data.path()), fs::directory_iterator()), 1);
    ASSERT_EQ(verdict.lines.size(), 4u);
    EXPECT_NE(verdict.lines[0].find(logs.string() + " was a link"), std::string::npos)
        << verdict.lines[0];
}

TEST(OwnTreesOnRealFolders, TheOwnersDataThatAnotherAccountMadeStopsTheStartAndStays) {
    TempDir data;
    const fs::path memory = memory_dir(data.path());
    fs::create_directory(memory);
    test::write_file(memory / "memory.jsonl", "theirs\n");
    give(memory / "memory.jsonl", test::NOBODY_UID, 0600);
    const OwnTreesVerdict verdict =
        judge_own_trees(data_trees(data.path()), platform_own_tree_calls());
    ASSERT_TRUE(verdict.stop);
    EXPECT_EQ(*verdict.stop, "memory folder " + memory.string() + ": " +
                                 (memory / "memory.jsonl").string() +
                                 ": the file belongs to another account (owner 65534, mode "
                                 "0600); the agent does not start: another account made it or "
                                 "may change it (remove it, or make it the agent's own and "
                                 "closed to others)");
    EXPECT_EQ(test::read_file(memory / "memory.jsonl"), "theirs\n");
}

TEST(OwnTreesOnRealFolders, TheInstallTreesRemakeTheAgentsScriptsAndStopOnForeignConfiguration) {
    TempDir install;
    TempDir elsewhere;
    test::write_file(elsewhere / "victim", "untouched");
    const fs::path scripts = scripts_dir(install.path());
    fs::create_directories(scripts / "shell-integration");
    ASSERT_EQ(::chmod(scripts.c_str(), 0777), 0);
    fs::create_symlink(elsewhere / "victim",
                       scripts / "shell-integration" / "shellIntegration.bash.tmp");
    test::write_file(scripts / "tarnwick-update.sh", "theirs");
    give(scripts / "tarnwick-update.sh", test::NOBODY_UID, 0755);
    test::write_file(scripts / "fix-tunnel.ps1", "exit 0");

    const auto judged = [&] {
        return judge_own_trees(install_trees(install.path(), true, true),
                               platform_own_tree_calls());
    };
    const OwnTreesVerdict passed = judged();
    EXPECT_FALSE(passed.stop) << *passed.stop;
    EXPECT_EQ(mode_of(scripts), 0755u);
    EXPECT_FALSE(fs::exists(
        fs::symlink_status(scripts / "shell-integration" / "shellIntegration.bash.tmp")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(scripts / "tarnwick-update.sh")));
    EXPECT_TRUE(fs::exists(scripts / "fix-tunnel.ps1"));
    EXPECT_EQ(test::read_file(elsewhere / "victim"), "untouched");

    // A configuration another account wrote stops the start; so does a component others may
    // change, and a link to a configuration where another account may change it.
    const fs::path etc = etc_dir(install.path());
    fs::create_directory(etc);
    test::write_file(etc / "config.yaml", "server:\n  device_token: theirs\n");
    give(etc / "config.yaml", test::NOBODY_UID, 0644);
    const OwnTreesVerdict foreign = judged();
    ASSERT_TRUE(foreign.stop);
    EXPECT_NE(foreign.stop->find("configuration folder " + etc.string() + ": " +
                                 (etc / "config.yaml").string() +
                                 ": the file belongs to another account"),
              std::string::npos)
        << *foreign.stop;

    fs::remove(etc / "config.yaml");
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0777), 0);
    fs::create_symlink(elsewhere / "victim", etc / "config.yaml");
    const OwnTreesVerdict linked = judged();
    ASSERT_TRUE(linked.stop);
    EXPECT_NE(linked.stop->find(elsewhere.path().string() + ": every account may write in it"),
              std::string::npos)
        << *linked.stop;
    fs::remove(etc / "config.yaml");

    const fs::path components = components_dir(install.path());
    fs::create_directories(components / "playwright");
    test::write_file(components / "playwright" / "cli.js", "planted");
    ASSERT_EQ(::chmod((components / "playwright" / "cli.js").c_str(), 0666), 0);
    const OwnTreesVerdict component = judged();
    ASSERT_TRUE(component.stop);
    EXPECT_NE(component.stop->find("components folder " + components.string() + ": " +
                                   (components / "playwright" / "cli.js").string() +
                                   ": every account may write to it"),
              std::string::npos)
        << *component.stop;
}

TEST(FreshTempRecordOwner, ARecordAnotherAccountMayChangeIsNotUsed) {
    TempDir dir;
    const fs::path temp = dir / "temp";
    fs::create_directory(temp);
    // A tree the forged record names for removal.
    const fs::path victim = dir / "victim";
    fs::create_directory(victim);
    test::write_file(victim / "kept", "x");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    const fs::path record = dir / "record.json";
    test::write_file(record, fresh_temp_record_text({{victim, {st.st_dev, st.st_ino}}}));
    give(record, test::NOBODY_UID, 0644);

    const FreshTempFolder made = make_fresh_temp_folder(
        {.record = record, .parents = {temp}, .prefix = "fresh-", .what = "test"});
    EXPECT_EQ(test::read_file(victim / "kept"), "x");
    ASSERT_FALSE(made.notes.empty());
    EXPECT_EQ(made.notes[0],
              "test: the record of what earlier starts made is not used: " + record.string() +
                  ": the file belongs to another account (owner 65534, mode 0644)");
    // The next record is the agent's own again.
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace tarnwick
