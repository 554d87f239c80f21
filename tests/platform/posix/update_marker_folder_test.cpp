// The update busy marker's folder is the agent's: one another account made first is moved
// aside as itself and the folder made anew, a link in its place is removed as itself and the
// folder made anew, and nothing outside it is made or removed; the marker itself is made and
// removed only through the folder; a folder of the form of the agent's private ones that others
// may change is neither believed nor used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine_folder.h"
#include "platform/unique_fd.h"
#include "plugins/update/markers.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/moved_aside.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string outcome(const std::expected<fs::path, CommandError>& result) {
    return result ? std::string("taken") : result.error().to_string();
}

std::uint64_t ms_ago(std::chrono::seconds age) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (std::chrono::system_clock::now() - age).time_since_epoch())
            .count());
}

// Another account's folder is moved aside as itself, with all it holds, and the folder made
// anew; a handle opened on it before reaches only the folder moved aside. A link in its place
// is removed as itself. Either way the folder in use is root's, closed, holding the marker
// alone.
TEST(UpdateMarkerFolder, AnotherAccountsFolderIsMovedAsideAndALinkReplaced) {
    TempDir dir;
    // What the other account keeps elsewhere, that its links lead to.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    test::write_file(elsewhere / "update-busy", "theirs");

    const struct {
        const char* what;
        mode_t mode;  // of another account's folder; 0 for a link
    } cases[] = {
        {"another account's folder open to all", 0777},
        {"another account's folder closed to others", 0700},
        {"a link to another account's folder", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path parent = dir / ("case-" + std::to_string(n++));
        const fs::path folder = parent / "TarnwickAgent";
        fs::create_directories(parent);
        platform::unique_fd held;
        if (c.mode == 0) {
            fs::create_directory_symlink(elsewhere, folder);
        } else {
            // Made first, holding a fresh marker that would block every update, a folder of its
            // own in the marker's way and a link; and held open by its maker.
            fs::create_directories(folder / "kept" / "deeper");
            test::write_file(folder / "update-busy", "");
            test::write_file(folder / "kept" / "deeper" / "file", "x");
            fs::create_symlink(elsewhere / "update-busy", folder / "link");
            for (const fs::path& p :
                 {folder, folder / "kept", folder / "kept" / "deeper", folder / "update-busy"}) {
                ASSERT_EQ(::lchown(p.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
                ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
            }
            ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
            held.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(held);
        }

        test::LogCapture capture("update");
        const fs::path marker = folder / "update-busy";
        EXPECT_EQ(outcome(acquire_update_busy(marker)), "taken");
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        // Only the marker just made is in it, the agent's own.
        EXPECT_EQ(test::names_in(folder), std::vector<fs::path>{"update-busy"});
        struct stat marker_st {};
        ASSERT_EQ(::lstat(marker.c_str(), &marker_st), 0);
        EXPECT_TRUE(S_ISREG(marker_st.st_mode));
        EXPECT_EQ(marker_st.st_uid, 0u);
        EXPECT_TRUE(update_busy(marker));
        release_update_busy(marker);
        EXPECT_FALSE(update_busy(marker));
        EXPECT_TRUE(capture.messages().empty());

        const auto aside = test::moved_aside(folder);
        if (c.mode == 0) {
            EXPECT_TRUE(aside.empty());
            continue;
        }
        // The folder itself, with all it held, its owner and mode as they were, at a name of
        // the folder's followed by random digits.
        ASSERT_EQ(aside.size(), 1u);
        const std::string digits = aside[0].filename().string().substr(
            std::string("TarnwickAgent").size() + platform::MACHINE_FOLDER_ASIDE.size());
        EXPECT_EQ(digits.size(), 32u) << aside[0];
        EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << aside[0];
        EXPECT_EQ(test::names_in(aside[0]), (std::vector<fs::path>{"kept", "link", "update-busy"}));
        EXPECT_EQ(test::read_file(aside[0] / "kept" / "deeper" / "file"), "x");
        EXPECT_EQ(fs::read_symlink(aside[0] / "link"), elsewhere / "update-busy");
        struct stat aside_st {};
        ASSERT_EQ(::lstat(aside[0].c_str(), &aside_st), 0);
        EXPECT_EQ(aside_st.st_uid, test::NOBODY_UID);
        EXPECT_EQ(aside_st.st_mode & 0777, c.mode);
        // The handle opened before leads to the folder moved aside, never to the new one.
        struct stat held_st {};
        ASSERT_EQ(::fstat(held.get(), &held_st), 0);
        EXPECT_EQ(held_st.st_ino, aside_st.st_ino);
        EXPECT_NE(held_st.st_ino, st.st_ino);
        platform::unique_fd made(
            ::openat(held.get(), "made-later", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        EXPECT_TRUE(made);
        EXPECT_TRUE(fs::exists(aside[0] / "made-later"));
        EXPECT_FALSE(fs::exists(folder / "made-later"));
    }
    // Nothing a link led to was touched.
    EXPECT_EQ(test::read_file(elsewhere / "update-busy"), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

// Folders of the form of the agent's private ones that another account made, or may change,
// are neither believed nor used: their fresh markers hold no update back, and the agent's
// marker goes to a folder of its own, beside the file another account keeps in its folder's
// place.
TEST(UpdateMarkerFolder, FoldersOfThePrivateFormOthersMayChangeAreNeitherBelievedNorUsed) {
    TempDir dir;
    const fs::path place = dir / "TarnwickAgent";
    const fs::path marker = place / "update-busy";
    test::write_file(place, "theirs");
    ASSERT_EQ(::lchown(place.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
    const struct {
        char digit;
        uid_t owner;
        mode_t mode;
    } squats[] = {{'0', test::NOBODY_UID, 0755}, {'1', 0, 0777}};
    std::vector<fs::path> squatted;
    for (const auto& squat : squats) {
        fs::path name = place.filename();
        name += platform::MACHINE_FOLDER_PRIVATE;
        name += std::string(32, squat.digit);
        const fs::path folder = dir / name;
        fs::create_directory(folder);
        test::write_file(folder / "update-busy", "");
        ASSERT_EQ(::lchown(folder.c_str(), squat.owner, squat.owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), squat.mode), 0);
        squatted.push_back(folder);
    }

    EXPECT_FALSE(update_busy(marker));
    auto taken = acquire_update_busy(marker);
    ASSERT_TRUE(taken) << taken.error().to_string();
    for (const auto& folder : squatted) {
        EXPECT_NE(taken->parent_path(), folder);
        EXPECT_EQ(test::names_in(folder), std::vector<fs::path>{"update-busy"});
    }
    struct stat st {};
    ASSERT_EQ(::lstat(taken->parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(test::read_file(place), "theirs");
    release_update_busy(*taken);
    EXPECT_FALSE(update_busy(marker));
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
