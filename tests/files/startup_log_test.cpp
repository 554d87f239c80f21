// The start-up log's rotation and the fatal exit.
#include "files/startup_log.h"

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

TEST(StartupLog, RotatesOnlyPastTheLimit) {
    TempDir dir;
    auto log = dir / "startup.log";
    write_file(log, std::string(1'000'000, 'a'));
    startup_log_to(log, "kept");
    EXPECT_EQ(fs::file_size(log), 1'000'005u);
    EXPECT_FALSE(fs::exists(dir / "startup.log.old"));

    write_file(dir / "startup.log.old", "older generation");
    startup_log_to(log, "fresh");
    EXPECT_EQ(read_file(log), "fresh\n");
    EXPECT_EQ(fs::file_size(dir / "startup.log.old"), 1'000'005u);
}

TEST(StartupLog, UrlCredentialsStayOutOfTheFile) {
    TempDir dir;
    auto log = dir / "startup.log";
    startup_log_to(log, "relay: https://u:pa;SECRETP1@relay.example/?sig=SECRETS1&x=1");
    EXPECT_EQ(read_file(log), "relay: https://<redacted>@relay.example/?sig=<redacted>&x=1\n");
}

TEST(StartupLog, MissingFolderLosesTheEntryQuietly) {
    TempDir dir;
    startup_log_to(dir / "no" / "startup.log", "lost");
    EXPECT_FALSE(fs::exists(dir / "no"));
}

// The start-up log of a death test. The child of a death test may run the test body afresh
// (on Windows it does), so the parent's choice of file reaches it through the environment.
class DeathTestLog {
  public:
    explicit DeathTestLog(const TempDir& dir) {
        if (const char* inherited = std::getenv(ENV)) {
            path_ = inherited;
        } else {
            path_ = dir / "startup.log";
            test::set_env(ENV, path_.string());
            owner_ = true;
        }
    }
    ~DeathTestLog() {
        if (owner_) test::unset_env(ENV);
    }
    const fs::path& path() const { return path_; }

  private:
    static constexpr const char* ENV = "TARNWICK_TEST_DEATH_LOG";
    fs::path path_;
    bool owner_ = false;
};

TEST(StartupLogDeathTest, FatalExitReportsAndExitsWithoutPausing) {
    TempDir dir;
    DeathTestLog death_log(dir);
    const fs::path& log = death_log.path();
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
    DeathTestLog death_log(dir);
    const fs::path& log = death_log.path();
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
