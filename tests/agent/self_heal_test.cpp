// Self-repair at console start: the half-swap recovery, the removal of staged files (kept
// while an update is under way), the eight repair commands and the lines one command run
// leaves.
#include "agent/self_heal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/process_info.h"
#include "support/posix_shell.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Collects the lines a repair call logs, in call order. Each one is copied into an owned string,
// because the string_view handed to the sink need not outlive the call.
struct Lines {
    std::vector<std::string> lines;
    // The callback holds a pointer to this object, so the Lines must stay alive and in place for
    // as long as the sink may be called.
    SelfHealLog sink() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

const std::string EXE = "tarnwick-agent" + std::string(platform::EXE_SUFFIX);
const std::string BAK(HALF_SWAP_BACKUP);
const std::string NEW(HALF_SWAP_PENDING);

TEST(SelfHealCommands, AreTheEightRepairsInOrder) {
    // Holds both an ASCII apostrophe and U+2019. PowerShell accepts either as a single quote, so
    // each must come out doubled inside a quoted script string or the path would end the string
    // early.
    const std::string exe = "C:\\Tarn'wick\u2019\\tarnwick-agent.exe";
    const std::string config = "C:\\Tarn'wick\u2019\\etc\\config.yaml";
    // 4242 stands in for the caller's process id and must reappear in the kill script's filter, so
    // that the console does not stop itself.
    const auto commands = self_heal_commands(4242, exe, config);
    // The system's own programs, by the names their lookup in the system's folders takes.
    const std::string powershell = "powershell";
    const std::string sc = "sc.exe";
    const std::string schtasks = "schtasks";
    const std::vector<std::string> ps = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"};
    // Copies the shared switches and appends the script as one single argument, the value of
    // -Command. The copy keeps one command's script out of the next one's list.
    auto with = [&](std::string script) {
        auto args = ps;
        args.push_back(std::move(script));
        return args;
    };
    // Order matters here: stale processes are killed first, each service or task is stopped before
    // it is deleted, and the agent's task is registered last. The kill filter spares the given
    // process id and also whatever runs from the given executable path. In the registration the
    // config path sits in double quotes within the single-quoted argument, so a path with spaces
    // stays one argument.
    const std::vector<SelfHealCommand> expected = {
        {"self-heal: kill stale procs", powershell,
         with("Get-Process tarnwick-agent,tarnwick-command -ErrorAction SilentlyContinue | "
              "Where-Object { $_.Id -ne 4242 -and $_.Path -ne "
              "'C:\\Tarn''wick\u2019\u2019\\tarnwick-agent.exe' } | Stop-Process -Force")},
        {"self-heal: sc stop TarnwickCommand", sc, {"stop", "TarnwickCommand"}},
        {"self-heal: sc delete TarnwickCommand", sc, {"delete", "TarnwickCommand"}},
        {"self-heal: schtasks /End TarnwickCommand", schtasks, {"/End", "/TN", "TarnwickCommand"}},
        {"self-heal: schtasks /Delete TarnwickCommand",
         schtasks,
         {"/Delete", "/TN", "TarnwickCommand", "/F"}},
        {"self-heal: schtasks /End TarnwickCommandTray",
         schtasks,
         {"/End", "/TN", "TarnwickCommandTray"}},
        {"self-heal: schtasks /Delete TarnwickCommandTray",
         schtasks,
         {"/Delete", "/TN", "TarnwickCommandTray", "/F"}},
        {"self-heal: Register-ScheduledTask TarnwickAgent", powershell,
         with("Register-ScheduledTask -TaskName 'TarnwickAgent' -Action (New-ScheduledTaskAction "
              "-Execute 'C:\\Tarn''wick\u2019\u2019\\tarnwick-agent.exe' -Argument "
              "'\"C:\\Tarn''wick\u2019\u2019\\etc\\config.yaml\"') -Trigger "
              "(New-ScheduledTaskTrigger -AtStartup), (New-ScheduledTaskTrigger -Once -At "
              "(Get-Date) -RepetitionInterval (New-TimeSpan -Minutes 5)) -Principal "
              "(New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel "
              "Highest) -Settings (New-ScheduledTaskSettingsSet -ExecutionTimeLimit (New-TimeSpan "
              "-Seconds 0) -MultipleInstances IgnoreNew -RestartCount 3 -RestartInterval "
              "(New-TimeSpan -Minutes 1)) -Force")},
    };
    // Must stop the test on a mismatch, since the loop indexes commands by the expected size.
    ASSERT_EQ(commands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(commands[i], expected[i]) << i;
}

TEST(HalfSwapRecovery, RestoresTheBackupThenAppliesThePendingFile) {
    TempDir dir;
    const fs::path exe = dir / EXE;
    write_file(dir / BAK, "old");
    write_file(dir / NEW, "new");
    Lines log;
    // False means no critical failure, even though a cleanup warning is logged below; true is kept
    // for an apply that failed.
    EXPECT_FALSE(recover_half_swap(exe, dir.path(), log.sink()));
    // The executable was missing at the start. It first gets "old" back from the backup, then
    // "new" replaces that, so the pending file wins.
    EXPECT_EQ(read_file(exe), "new");
    EXPECT_FALSE(fs::exists(dir / BAK));
    EXPECT_FALSE(fs::exists(dir / NEW));
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], "self-heal: half-swap recovery: restored exe from .bak");
    EXPECT_EQ(log.lines[1], "self-heal: half-swap recovery: applied pending .new over exe");
    // Only the fixed start is compared, because the text after it depends on the path and the
    // system's error.
    EXPECT_TRUE(log.lines[2].starts_with("self-heal: warning: cannot remove stale .bak: "));
}

// A backup alone does not prove an interrupted swap. Restoring it over a present executable would
// roll back a working version, so nothing is touched or logged.
TEST(HalfSwapRecovery, LeavesAPresentExecutableWithOnlyABackup) {
    TempDir dir;
    write_file(dir / EXE, "current");
    write_file(dir / BAK, "old");
    Lines log;
    EXPECT_FALSE(recover_half_swap(dir / EXE, dir.path(), log.sink()));
    EXPECT_EQ(read_file(dir / EXE), "current");
    EXPECT_TRUE(fs::exists(dir / BAK));
    EXPECT_TRUE(log.lines.empty());
}

TEST(HalfSwapRecovery, AFailedApplyIsCriticalAndKeepsBothFiles) {
    TempDir dir;
    // An executable path that a file cannot be renamed over.
    fs::create_directories(dir / EXE / "inside");
    write_file(dir / NEW, "new");
    write_file(dir / BAK, "old");
    Lines log;
    EXPECT_TRUE(recover_half_swap(dir / EXE, dir.path(), log.sink()));
    // Something already exists at the executable's path, so no restore line comes before the
    // failure.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(
        log.lines[0].starts_with("self-heal: CRITICAL half-swap recovery FAILED: cannot apply "))
        << log.lines[0];
    EXPECT_TRUE(log.lines[0].ends_with(
        " — keeping current exe (revert posture), .bak + .new preserved for retry"));
    // Both files must survive a failed apply, or a later start would have nothing to retry with or
    // fall back to.
    EXPECT_TRUE(fs::exists(dir / NEW));
    EXPECT_TRUE(fs::exists(dir / BAK));
}

TEST(HalfSwapRecovery, NeverTakesTheStagedUpdateForAPendingSwap) {
    TempDir dir;
    write_file(dir / EXE, "current");
    // Here ".new" comes before the platform suffix, giving tarnwick-agent.new.exe where the suffix
    // is ".exe". Recovery must not match this name, or a merely staged release would be swapped
    // in.
    write_file(dir / ("tarnwick-agent.new" + std::string(platform::EXE_SUFFIX)), "staged");
    Lines log;
    EXPECT_FALSE(recover_half_swap(dir / EXE, dir.path(), log.sink()));
    EXPECT_EQ(read_file(dir / EXE), "current");
    EXPECT_TRUE(log.lines.empty());
}

TEST(StaleStagedFiles, FilesGoAndAFolderStaysWithOneLine) {
    TempDir dir;
    fs::create_directories(dir / "components");
    const fs::path staged_exe = dir / ("tarnwick-agent.new" + std::string(platform::EXE_SUFFIX));
    write_file(staged_exe, "x");
    write_file(dir / "components" / "tarnwick-playwright.new.zip", "x");
    // The nested folder makes this a non-empty directory, which must survive the clean-up whole.
    fs::create_directories(dir / ".tarnwick-update" / "package");
    Lines log;
    remove_stale_staged_files(dir.path(), log.sink());
    EXPECT_FALSE(fs::exists(staged_exe));
    EXPECT_FALSE(fs::exists(dir / "components" / "tarnwick-playwright.new.zip"));
    EXPECT_TRUE(fs::exists(dir / ".tarnwick-update"));
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], "self-heal: removed stale staged file " + staged_exe.string());
    EXPECT_EQ(log.lines[1], "self-heal: removed stale staged file " +
                                (dir / "components" / "tarnwick-playwright.new.zip").string());
    // Not a failed removal: one plain line that it stays.
    EXPECT_EQ(log.lines[2], "self-heal: " + (dir / ".tarnwick-update").string() +
                                " is a folder, not a staged update file — left in place");
}

TEST(StaleStagedFiles, StayWhileAFreshUpdateMarkerExists) {
    using namespace std::chrono_literals;
    // Read once and used both to date the marker and as the clock of the call under test, so the
    // ages do not drift while the test runs.
    const auto now = std::chrono::system_clock::now();
    const struct {
        const char* name;
        std::optional<std::chrono::seconds> marker_age;  // none: no marker
        bool kept;
    } cases[] = {
        {"no marker", std::nullopt, false},           {"fresh marker", 5s, true},
        {"marker at the age limit", 590s, true},      {"abandoned marker", 700s, false},
        {"marker dated in the future", -120s, false},
    };
    // The cases place the age limit between 590 and 700 seconds. An age of -120s dates the marker
    // two minutes ahead of now; that does not count as fresh, so a wrong clock cannot keep staged
    // files around indefinitely.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path staged = dir / ("tarnwick-agent.new" + std::string(platform::EXE_SUFFIX));
        write_file(staged, "the release being swapped in");
        const fs::path marker = dir / "ProgramData" / "TarnwickAgent" / "update-busy";
        if (c.marker_age) {
            fs::create_directories(marker.parent_path());
            write_file(marker, "");
            // Set after the write, which would otherwise reset the time to the present. The
            // conversion is needed because file times use their own clock.
            fs::last_write_time(marker, std::chrono::file_clock::from_sys(now - *c.marker_age));
        }
        Lines log;
        tidy_staged_files(dir.path(), marker, log.sink(), now);
        EXPECT_EQ(fs::exists(staged), c.kept);
        // Either outcome leaves exactly one line: the reason for keeping the files, or the
        // removal.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], c.kept ? "self-heal: an update is under way (" + marker.string() +
                                             " is fresh) — staged files left in place"
                                       : "self-heal: removed stale staged file " + staged.string());
    }
}

TEST(RepairStep, LogsTheExitCodeSpawnFailuresAndTimeOuts) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    const struct {
        SelfHealCommand command;
        // Start of the second logged line. Spawn failures go on with further detail, hence the
        // prefix match. The last case shows that a program given as a path is refused even where
        // that file exists.
        std::string last;
    } cases[] = {
        {{"step", "sh", {"-c", "exit 0"}}, "step ok"},
        {{"step", "sh", {"-c", "exit 3"}}, "step exit 3"},
        {{"step", "sh", {"-c", "sleep 5"}}, "step TIMED OUT — killed, continuing"},
        {{"step", "no-such-program-tarnwick", {}},
         "step spawn failed: no-such-program-tarnwick: no such program in "},
        {{"step", "/bin/sh", {"-c", "exit 0"}}, "step spawn failed: /bin/sh: not the name of "},
    };
    for (const auto& c : cases) {
        Lines log;
        // 300 ms is far below the five-second sleep, so that case hits the limit, while the plain
        // exits have time to finish.
        run_step_with_timeout(c.command, log.sink(), std::chrono::milliseconds(300));
        // One line before the step starts and one for its outcome, also when the program never
        // started.
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[0], "step \u2026");
        EXPECT_TRUE(log.lines[1].starts_with(c.last)) << log.lines[1];
    }
}

}  // namespace
}  // namespace tarnwick
