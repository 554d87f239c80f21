// The data folder closed at start, in a portable install where it is the install folder too:
// the agent's folders (the standing ones made) and its own files in the root lose group and
// other access, the program's files and anything else found there keep theirs, the lock the
// start holds stays the one it holds, and a folder that cannot be closed stops the start,
// naming it.
#include "agent/data_folder_access.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doors/data_folder_lock.h"
#include "support/node_stat.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::TempDir;
constexpr auto make = test::make_with_mode;

TEST(KeepDataFolderPrivate, APortableInstallKeepsItsProgramFilesAsTheyAre) {
    TempDir install;
    const fs::path& data = install.path();
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    // The program's files and the owner's own.
    const std::vector<std::pair<fs::path, mode_t>> kept = {
        {data / "tarnwick-agent", 0755},
        {data / "etc" / "", 0755},
        {data / "etc" / ".tarnwick-release", 0644},
        {data / "components" / "playwright" / "", 0755},
        {data / "components" / "playwright" / "cli.js", 0644},
        {data / "scripts" / "shell-integration" / "", 0755},
        {data / "scripts" / "shell-integration" / "bash-integration.sh", 0644},
        {data / "notes.txt", 0644},
    };
    for (const auto& [path, mode] : kept) make(path, mode);
    // What an older build left open.
    make(data / "sessions" / "", 0755);
    make(data / "sessions" / "term-1.jsonl", 0644);
    make(data / "monitors.json", 0644);
    make(data / "monitors.json.tmp", 0644);
    make(data / "tarnwick-machine.key", 0644);
    make(data / "credentials" / "", 0755);
    make(data / "credentials" / "entry", 0644);

    const DataFolderAccess first = keep_data_folder_private(data);
    EXPECT_FALSE(first.stop) << *first.stop;
    EXPECT_EQ(first.lines, std::vector<std::string>{
                               "data folder: closed 7 entries that other accounts could open"});

    for (const auto& folder : standing_data_folders(data)) EXPECT_EQ(mode_of(folder), 0700u);
    for (const char* file : {"sessions/term-1.jsonl", "monitors.json", "monitors.json.tmp",
                             "tarnwick-machine.key", "credentials/entry"})
        EXPECT_EQ(mode_of(data / file), 0600u) << file;
    EXPECT_EQ(mode_of(data / "credentials"), 0700u);
    EXPECT_FALSE(fs::exists(data / "downloads")) << "made on first use only";
    for (const auto& [path, mode] : kept) EXPECT_EQ(mode_of(path), mode) << path;
    EXPECT_EQ(mode_of(data), 0755u);

    const DataFolderAccess again = keep_data_folder_private(data);
    EXPECT_FALSE(again.stop);
    EXPECT_EQ(again.lines, std::vector<std::string>{});
}

TEST(KeepDataFolderPrivate, TheLockItHoldsIsClosedInPlaceAndStillKeepsASecondAgentOut) {
    TempDir data;
    make(data / "logs" / "", 0755);
    make(data / "logs" / "agent.lock", 0644);
    auto held = claim_data_folder(data.path());
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(held->lock);

    const DataFolderAccess access = keep_data_folder_private(data.path());
    EXPECT_FALSE(access.stop) << *access.stop;
    EXPECT_EQ(mode_of(data / "logs" / "agent.lock"), 0600u);
    EXPECT_FALSE(claim_data_folder(data.path())) << "the lock was replaced under its holder";
}

TEST(KeepDataFolderPrivate, AFolderThatCannotBeClosedStopsTheStart) {
    TempDir install;
    TempDir elsewhere;
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
    fs::create_directory_symlink(elsewhere.path(), install / "sessions");

    const DataFolderAccess access = keep_data_folder_private(install.path());
    ASSERT_TRUE(access.stop);
    EXPECT_EQ(*access.stop, "data folder: could not close " + (install / "sessions").string() +
                                " to other accounts: the folder is a symbolic link; the agent "
                                "does not start, since what it writes there could be read by "
                                "them (make it the agent's own, or remove it)");
    EXPECT_EQ(mode_of(elsewhere.path()), 0755u);
}

}  // namespace
}  // namespace tarnwick
