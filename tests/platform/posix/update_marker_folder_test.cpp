// The update busy marker's folder is the agent's: one another account made first is taken over
// and emptied, a link in its place is removed as itself and the folder made anew, and nothing
// outside it is made or removed; the marker itself is made and removed only through the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/update/markers.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string outcome(const std::expected<void, CommandError>& result) {
    return result ? std::string("taken") : result.error().to_string();
}

std::uint64_t ms_ago(std::chrono::seconds age) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (std::chrono::system_clock::now() - age).time_since_epoch())
            .count());
}

TEST(UpdateMarkerFolder, AnotherAccountsFolderIsTakenOverAndALinkReplaced) {
    TempDir dir;
    // What the other account keeps elsewhere, that its links lead to.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    test::write_file(elsewhere / "update-busy", "theirs");

    // Made first, open to all, holding a fresh marker that would block every update, a folder
    // of its own in the marker's way and a link.
    const fs::path made_first = dir / "made-first" / "TarnwickAgent";
    fs::create_directories(made_first / "kept" / "deeper");
    test::write_file(made_first / "update-busy", "");
    test::write_file(made_first / "kept" / "deeper" / "file", "x");
    fs::create_symlink(elsewhere / "update-busy", made_first / "link");
    for (const fs::path& p : {made_first, made_first / "kept", made_first / "kept" / "deeper",
                              made_first / "update-busy"}) {
        ASSERT_EQ(::lchown(p.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
    }
    const fs::path linked = dir / "linked" / "TarnwickAgent";
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(elsewhere, linked);

    for (const fs::path& folder : {made_first, linked}) {
        SCOPED_TRACE(folder.string());
        test::LogCapture capture("update");
        const fs::path marker = folder / "update-busy";
        EXPECT_EQ(outcome(acquire_update_busy(marker)), "taken");
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        // Only the marker just made is in it, the agent's own.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"update-busy"});
        ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_TRUE(update_busy(marker));
        release_update_busy(marker);
        EXPECT_FALSE(update_busy(marker));
        EXPECT_TRUE(capture.messages().empty());
    }
    // Nothing a link led to was touched.
    EXPECT_EQ(test::read_file(elsewhere / "update-busy"), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

TEST(UpdateMarkerFolder, AnOwnFolderOpenToOthersIsClosedAndUsed) {
    TempDir dir;
    const fs::path folder = dir / "TarnwickAgent";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(outcome(acquire_update_busy(folder / "update-busy")), "taken");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(UpdateMarkerFolder, AStaleMarkerThatIsALinkGoesItselfAndWhatItLeadsToStays) {
    TempDir dir;
    const fs::path folder = dir / "TarnwickAgent";
    fs::create_directories(folder);
    test::write_file(dir / "kept", "kept");
    const fs::path marker = folder / "update-busy";
    fs::create_symlink(dir / "kept", marker);
    // The link's own time, an hour ago: abandoned.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(ms_ago(std::chrono::hours(1)) / 1000), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    EXPECT_EQ(outcome(acquire_update_busy(marker)), "taken");
    EXPECT_FALSE(fs::is_symlink(marker));
    EXPECT_TRUE(fs::is_regular_file(marker));
    release_update_busy(marker);
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
    EXPECT_EQ(test::read_file(dir / "kept"), "kept");
}

}  // namespace
}  // namespace tarnwick::update
