// The start-up log's rotation and the fatal exit.
#include "startup_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Writes entries to a log in a temporary folder and checks when the old log is set aside. The
// fatal exit runs in a death test's child process, and the parent then reads the log file the
// child left.
TEST(StartupLog, RotatesOnlyPastTheLimit) {
    TempDir dir;
    auto log = dir / "startup.log";
    write_file(log, std::string(1'000'000, 'a'));
    startup_log_to(log, "kept");
    // Exactly 1,000,000 bytes is not yet past the limit, so "kept" and its newline are appended:
    // 1,000,005.
    EXPECT_EQ(fs::file_size(log), 1'000'005u);
    EXPECT_FALSE(fs::exists(dir / "startup.log.old"));

    write_file(dir / "startup.log.old", "older generation");
    // Now the size is past the limit: the log replaces the older generation and a new one starts
    // with this entry.
    startup_log_to(log, "fresh");
    EXPECT_EQ(read_file(log), "fresh\n");
    EXPECT_EQ(fs::file_size(dir / "startup.log.old"), 1'000'005u);
}

TEST(StartupLog, MissingFolderLosesTheEntryQuietly) {
    TempDir dir;
    startup_log_to(dir / "no" / "startup.log", "lost");
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(StartupLogDeathTest, FatalExitReportsAndExitsWithoutPausing) {
    TempDir dir;
    auto log = dir / "startup.log";
    // The variable and the log path are set in the child only; the parent keeps its own.
    EXPECT_EXIT(
        {
            test::set_env("TARNWICK_NO_PAUSE", "1");
            set_startup_log_path(log);
            pause_before_exit("Failed to load x: bad");
        },
        ::testing::ExitedWithCode(1), "ERROR: Failed to load x: bad");
    EXPECT_EQ(
        read_file(log),
        "\n\n  ERROR: Failed to load x: bad\n\n  (TARNWICK_NO_PAUSE — exiting immediately)\n");
}

TEST(StartupLogDeathTest, WithoutNoPauseAndNoTerminalItDoesNotHang) {
    TempDir dir;
    auto log = dir / "startup.log";
    // Standard input is the null device, so the wait for Enter meets the end of input at once.
    EXPECT_EXIT(
        {
            test::unset_env("TARNWICK_NO_PAUSE");
            (void)std::freopen(test::null_device(), "r", stdin);
            set_startup_log_path(log);
            pause_before_exit("boom");
        },
        ::testing::ExitedWithCode(1), "Press Enter to exit");
    EXPECT_NE(read_file(log).find("  Press Enter to exit...\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
