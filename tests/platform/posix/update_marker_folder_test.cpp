// The update busy marker's folder is the agent's: one another account made first, or a link in
// its place, refuses updates with the folder and the reason, and nothing outside it is made or
// removed; the marker itself is made and removed only through the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

TEST(UpdateMarkerFolder, AnotherAccountsFolderOrALinkRefusesUpdatesAndIsLeftAlone) {
    TempDir dir;
    // What the other account keeps elsewhere, that the link leads to.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    test::write_file(elsewhere / "update-busy", "theirs");
    test::set_modified_ms(elsewhere / "update-busy", ms_ago(std::chrono::hours(1)));

    const fs::path made_first = dir / "made-first" / "TarnwickAgent";
    fs::create_directories(made_first);
    ASSERT_EQ(::chown(made_first.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
    const fs::path linked = dir / "linked" / "TarnwickAgent";
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(elsewhere, linked);

    const struct {
        fs::path folder;
        const char* why;
    } cases[] = {
        {made_first, "the folder belongs to another account"},
        {linked, "the folder is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        test::LogCapture capture("update");
        const fs::path marker = c.folder / "update-busy";
        const std::string refused =
            "Internal error: update busy marker: " + c.folder.string() + ": " + c.why;
        EXPECT_EQ(outcome(acquire_update_busy(marker)), refused);
        EXPECT_EQ(outcome(acquire_update_busy(marker)), refused);
        EXPECT_FALSE(update_busy(marker));
        release_update_busy(marker);
        const auto lines = capture.messages();
        ASSERT_EQ(lines.size(), 1u) << "logged once";
        EXPECT_EQ(lines[0],
                  "[tarnwick-agent] update: updates refused: " + c.folder.string() + ": " + c.why);
    }
    EXPECT_TRUE(fs::is_empty(made_first));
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
