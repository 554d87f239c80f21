// The Windows pseudo console (ConPTY): the start failure text, exit codes as the system
// reports them (259 reads as running), killing, resizing, the shell found on the search path or
// chosen by default (never a bare name, which the system would look up in the agent's current
// folder), and output where the system produces it.
#include "platform/pty.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/pty_session.h"
#include "platform/shell.h"
#include "platform/win32/helper_process.h"
#include "support/current_folder.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

terminal::ShellCommand cmd_in(const test::TempDir& home, const std::string& line) {
    terminal::ShellCommand command("cmd.exe");
    command.set_env("USERPROFILE", home.path().string());
    command.arg("/c");
    command.arg(line);
    return command;
}

TEST(ConPty, SpawnOfMissingProgramNamesIt) {
    test::TempDir home;
    auto pair = open_console_pair(ConsoleSize{});
    ASSERT_TRUE(pair) << pair.error().text();
    terminal::ShellCommand command("no-such-shell-anywhere", {});
    command.set_env("PATH", "C:\\nonexistent");
    command.set_env("USERPROFILE", home.path().string());
    auto child = pair->second.spawn(command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(),
              "no-such-shell-anywhere: no such program on the search path (PATH, with the "
              "extensions of PATHEXT)");
    EXPECT_EQ(child.error().kind, ErrorKind::NotFound);

    // A program named by its full path that is not there: the system's error, naming the
    // command and the folder.
    command.args.front() = (home / "no-such-shell.exe").string();
    child = pair->second.spawn(command);
    ASSERT_FALSE(child);
    const std::string text = child.error().text();
    const std::string folder = terminal::debug_form(home.path().string());
    EXPECT_TRUE(text.starts_with("CreateProcessW `" + terminal::debug_form(command.args.front()) +
                                 "` in cwd `" + folder + "` failed: "))
        << text;
    EXPECT_NE(text.find("(os error 2)"), std::string::npos) << text;
}

TEST(ConPty, ExitCodesAsTheSystemReportsThem) {
    test::TempDir home;
    auto s = test::PtySession::start(cmd_in(home, "exit 3"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(test::process_ends_within(s->child->id(), 20s));
    EXPECT_EQ(s->child->try_wait().value(), std::optional<std::int32_t>(3));
    // Killing an ended process reports success all the same.
    s->child->kill();

    // 259 is the system's "still active": such a process counts as running.
    auto still = test::PtySession::start(cmd_in(home, "exit 259"));
    ASSERT_TRUE(still);
    ASSERT_TRUE(test::process_ends_within(still->child->id(), 20s));
    EXPECT_EQ(still->child->try_wait().value(), std::nullopt);
}

TEST(ConPty, KillEndsTheProcessWithCodeOne) {
    test::TempDir home;
    auto s = test::PtySession::start(cmd_in(home, "pause"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->child->try_wait().value(), std::nullopt);
    s->child->kill();
    ASSERT_TRUE(test::process_ends_within(s->child->id(), 20s));
    EXPECT_EQ(s->child->try_wait().value(), std::optional<std::int32_t>(1));
}

TEST(ConPty, ResizeStoresTheNewSizeOrReportsTheRefusal) {
    auto pair = open_console_pair(ConsoleSize{24, 80, 0, 0});
    ASSERT_TRUE(pair) << pair.error().text();
    EXPECT_EQ(pair->first.size(), (ConsoleSize{24, 80, 0, 0}));
    auto resized = pair->first.resize(ConsoleSize{30, 100, 0, 0});
    if (resized) {
        EXPECT_EQ(pair->first.size(), (ConsoleSize{30, 100, 0, 0}));
    } else {
        // Wine's pseudo console refuses every resize.
        EXPECT_TRUE(
            resized.error().text().starts_with("failed to resize console to 100x30: HRESULT: "))
            << resized.error().text();
        EXPECT_EQ(pair->first.size(), (ConsoleSize{24, 80, 0, 0}));
    }
}

constexpr const char* FOUND_SHELL_HELPER_ENV = "TARNWICK_FOUND_SHELL_REPORT";

// Helper: writes where it was started from into the file the environment names.
TEST(ConPtyFoundShellHelper, Report) {
    const char* report = std::getenv(FOUND_SHELL_HELPER_ENV);
    if (report == nullptr) GTEST_SKIP() << "helper";
    test::write_file(report, executable_path().value().string());
}

TEST(ConPty, AShellOfAnotherAccountFoundOnThePathIsPassedOver) {
    namespace fs = std::filesystem;
    test::TempDir theirs;
    test::TempDir ours;
    test::TempDir home;
    // Both copies of this program, so that the one started reports itself.
    for (const test::TempDir* dir : {&theirs, &ours})
        fs::copy_file(executable_path().value(), *dir / "pwsh.exe");
    ASSERT_TRUE(test::own_by_another_account(theirs / "pwsh.exe"));
    const fs::path report = home / "started-from";
    auto pwsh_on = [&](const std::string& path) {
        terminal::ShellCommand command("pwsh");
        command.set_env("PATH", path);
        command.set_env("PATHEXT", ".com;.exe");
        command.set_env("USERPROFILE", home.path().string());
        command.set_env(FOUND_SHELL_HELPER_ENV, report.string());
        command.arg("--gtest_filter=ConPtyFoundShellHelper.Report");
        return command;
    };

    auto s = test::PtySession::start(pwsh_on(theirs.path().string() + ";" + ours.path().string()));
    ASSERT_TRUE(s);
    ASSERT_TRUE(test::process_ends_within(s->child->id(), 60s));
    ASSERT_TRUE(fs::exists(report));
    EXPECT_TRUE(fs::equivalent(test::read_file(report), ours / "pwsh.exe"))
        << test::read_file(report);

    // Alone on the PATH: nothing starts, and the error names it.
    fs::remove(report);
    auto pair = open_console_pair(ConsoleSize{});
    ASSERT_TRUE(pair) << pair.error().text();
    auto child = pair->second.spawn(pwsh_on(theirs.path().string()));
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().text().find((theirs / "pwsh.exe").string() + ": "), std::string::npos)
        << child.error().text();
    EXPECT_FALSE(fs::exists(report));
}

// A shell the search does not find is never started from the agent's current folder, where
// process creation would look for a bare name: a program there named "pwsh" (no extension) is
// not run, whether a console names pwsh or names no shell (then the system folder's Windows
// PowerShell or cmd starts, by its full path).
TEST(ConPty, AShellInTheAgentsCurrentFolderIsNeverStarted) {
    namespace fs = std::filesystem;
    test::TempDir current;
    test::TempDir empty;
    test::TempDir home;
    // A copy of this program, so that it reports itself if it is started.
    fs::copy_file(executable_path().value(), current / "pwsh");
    const fs::path report = home / "started-from";
    terminal::ShellCommand command("pwsh");
    command.set_env("PATH", empty.path().string());
    command.set_env("PATHEXT", ".com;.exe");
    command.set_env("USERPROFILE", home.path().string());
    command.set_env(FOUND_SHELL_HELPER_ENV, report.string());
    command.arg("--gtest_filter=ConPtyFoundShellHelper.Report");

    const test::CurrentFolder in_current(current.path());
    auto pair = open_console_pair(ConsoleSize{});
    ASSERT_TRUE(pair) << pair.error().text();
    auto child = pair->second.spawn(command);
    if (child) {
        (void)test::process_ends_within(child->id(), 60s);
        ADD_FAILURE() << "a program was started";
    } else {
        EXPECT_NE(child.error().text().find("pwsh: no such program"), std::string::npos)
            << child.error().text();
    }

    auto chosen = default_shell_program(empty.path().string(), ".com;.exe");
    ASSERT_TRUE(chosen) << chosen.error().text();
    const fs::path system = own_working_folder();
    EXPECT_TRUE(*chosen == (system / "WindowsPowerShell" / "v1.0" / "powershell.exe").string() ||
                *chosen == (system / "cmd.exe").string())
        << *chosen;
    EXPECT_FALSE(fs::exists(report)) << test::read_file(report);
}

TEST(ConPty, EchoesCommandOutput) {
    TARNWICK_SKIP_UNDER_WINE("ConPTY output: wine's pseudo console does not produce it");
    test::TempDir home;
    auto s = test::PtySession::start(cmd_in(home, "echo hi-from-conpty"));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->read_until_contains("hi-from-conpty")) << s->output;
}

}  // namespace
}  // namespace tarnwick::platform
