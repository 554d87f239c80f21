// The agent's own folders on real POSIX folders (the tests run as root; another account is
// uid 65534): one of its own that others may write is closed through its descriptor and then
// passes; one below another account's folder, or of another account, is refused and left as it
// is; a link in the place of one of its data folders goes as itself; and a record naming folders
// to remove is used only while it is the agent's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/data_folder_access.h"
#include "agent/own_folders.h"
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

TEST(DataFolderLinks, ALinkInThePlaceOfAnOwnFolderGoesAndWhatItLedToStays) {
    TempDir data;
    TempDir elsewhere;
    test::write_file(elsewhere / "agent.log", "theirs");
    fs::create_directory_symlink(elsewhere.path(), logs_dir(data.path()));
    fs::create_directory(sessions_dir(data.path()));
    auto removed = remove_links_in_place_of_data_folders(data.path());
    ASSERT_TRUE(removed) << removed.error().text();
    ASSERT_EQ(removed->size(), 1u);
    EXPECT_NE((*removed)[0].find(logs_dir(data.path()).string() + " was a link"), std::string::npos)
        << (*removed)[0];
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs_dir(data.path()))));
    EXPECT_TRUE(fs::is_directory(sessions_dir(data.path())));
    EXPECT_EQ(test::read_file(elsewhere / "agent.log"), "theirs");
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
