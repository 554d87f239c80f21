// Windows child processes through the system's own cmd.exe: exit codes, captured and
// discarded streams, environment and working directory, time-outs that take what the child
// started, pipes both ways, and program lookup.
#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/win32/helper_process.h"
#include "platform/win_command_line.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

/// Generous bound for commands that end at once (a wine process start takes a moment).
constexpr auto QUICK = 30s;

CapturedRun cmd(const std::string& line) {
    auto r = run_capture("cmd.exe", {"/c", line}, QUICK);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(CapturedRun{-1, {}, {}});
}

TEST(WinRunCapture, ExitCodesAndStreams) {
    EXPECT_EQ(cmd("exit 0").exit_code, 0);
    EXPECT_EQ(cmd("exit 42").exit_code, 42);

    auto merged = cmd("echo out& echo err>&2");
    EXPECT_NE(merged.output.find("out"), std::string::npos) << merged.output;
    EXPECT_NE(merged.output.find("err"), std::string::npos) << merged.output;

    SpawnOptions split;
    split.program = "cmd.exe";
    split.args = {"/c", "echo out& echo err>&2& exit 3"};
    split.stdout_mode = StdioMode::Pipe;
    split.stderr_mode = StdioMode::Pipe;
    auto r = run_capture(split, QUICK);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_NE(r->output.find("out"), std::string::npos);
    EXPECT_EQ(r->output.find("err"), std::string::npos);
    EXPECT_NE(r->error_output.find("err"), std::string::npos);
}

TEST(WinRunCapture, LargeOutputDoesNotDeadlock) {
    // About 400 KB through a 64 KB pipe.
    auto r =
        cmd("for /L %i in (1,1,4000) do @echo 0123456789012345678901234567890123456789"
            "01234567890123456789012345678901234567890123456789");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_GE(r.output.size(), 4000u * 90);
}

TEST(WinRunCapture, EnvironmentOverlayAndWorkingDirectory) {
    test::TempDir dir;
    SpawnOptions opts;
    opts.program = "cmd.exe";
    opts.args = {"/c", "echo [%TARNWICK_TEST_SET%][%TARNWICK_TEST_GONE%]& cd"};
    opts.set_env("TARNWICK_TEST_GONE", "x").set_env("tarnwick_test_set", "set");
    opts.remove_env("TARNWICK_TEST_GONE");
    opts.cwd = dir.path();
    opts.stdout_mode = StdioMode::Pipe;
    auto r = run_capture(opts, QUICK);
    ASSERT_TRUE(r) << r.error().text();
    // Names compare without regard to case; a removed variable is not expanded.
    EXPECT_NE(r->output.find("[set][%TARNWICK_TEST_GONE%]"), std::string::npos) << r->output;
    EXPECT_NE(r->output.find(dir.path().string()), std::string::npos) << r->output;

    opts.cwd = dir.path() / "missing";
    auto missing = run_capture(opts, QUICK);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(missing.error().text().starts_with("cannot enter working directory " +
                                                   opts.cwd->string() + ": "))
        << missing.error().text();
}

TEST(WinRunCapture, MissingProgramIsNotFound) {
    auto r = run_capture("tarnwick-no-such-program", {}, QUICK);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(r.error().text().starts_with("tarnwick-no-such-program: ")) << r.error().text();
}

/// Environment variable that turns a helper test below into the helper it names.
constexpr const char* HELPER_ENV = "TARNWICK_PROCESS_TEST_HELPER";

/// This program as the helper `test_name` in `role`.
SpawnOptions helper(const char* test_name, const char* role) {
    return test::self_helper(std::string("WinProcessHelper.") + test_name, HELPER_ENV, role);
}

// Helper role "sleeper": writes its process id to the file TARNWICK_PROCESS_TEST_PID_FILE
// names, then waits to be killed.
TEST(WinProcessHelper, Sleeper) {
    if (!test::helper_role(HELPER_ENV, "sleeper")) GTEST_SKIP() << "helper";
    test::write_file(std::getenv("TARNWICK_PROCESS_TEST_PID_FILE"),
                     std::to_string(::GetCurrentProcessId()));
    std::this_thread::sleep_for(100s);
}

// Helper role "echo": copies its standard input to its standard output, then exits with 7.
TEST(WinProcessHelper, Echo) {
    if (!test::helper_role(HELPER_ENV, "echo")) GTEST_SKIP() << "helper";
    std::string line;
    while (std::getline(std::cin, line)) std::cout << "echo:" << line << "\n";
    std::cout.flush();
    std::_Exit(7);
}

TEST(WinRunCapture, TimeOutKillsWhatTheChildStarted) {
    test::TempDir dir;
    const auto pid_file = dir / "pid";
    // cmd starts the sleeper and waits for it: the sleeper is the child's child.
    auto sleeper = helper("Sleeper", "sleeper");
    SpawnOptions opts;
    opts.program = "cmd.exe";
    opts.args = {"/c", quote_windows_argument(sleeper.program) + " " + sleeper.args[0]};
    opts.set_env(HELPER_ENV, "sleeper")
        .set_env("TARNWICK_PROCESS_TEST_PID_FILE", pid_file.string());
    opts.stdout_mode = StdioMode::Pipe;
    auto r = run_capture(opts, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(r.error().text(), "cmd.exe did not finish within 5000 ms");
    const std::string pid = test::read_file(pid_file);
    ASSERT_FALSE(pid.empty()) << "the sleeper did not start in time";
    EXPECT_TRUE(test::process_ends_within(std::stoi(pid), 10s));
}

TEST(WinProcessSpawn, PipesWaitingAndKilling) {
    auto opts = helper("Echo", "echo");
    opts.stdin_mode = StdioMode::Pipe;
    opts.stdout_mode = StdioMode::Pipe;
    auto child = spawn(opts);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(child->try_wait().value(), std::nullopt);
    EXPECT_EQ(child->wait_for(20ms).value(), std::nullopt);

    Pipe in = child->take_stdin();
    Pipe out = child->take_stdout();
    ASSERT_TRUE(in.write_all("through the pipe\n"));
    in.close();
    auto text = out.read_to_end();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("echo:through the pipe"), std::string::npos) << *text;
    EXPECT_EQ(child->wait().value_or(-1), 7);
    // The exit code is kept, and killing an ended child is harmless.
    EXPECT_EQ(child->try_wait().value(), std::optional<int>(7));
    EXPECT_TRUE(child->kill());

    auto running = spawn(opts);
    ASSERT_TRUE(running);
    ASSERT_TRUE(running->kill());
    EXPECT_EQ(running->wait().value_or(-1), 1);
}

TEST(WinFindExecutable, Table) {
    test::TempDir dir;
    test::write_file(dir / "tool.exe", "MZ");
    test::write_file(dir / "script.cmd", "@echo off");
    std::filesystem::create_directory(dir / "folder.exe");
    const std::string d = dir.path().string();

    EXPECT_EQ(find_executable("tool", d), d + "\\tool.exe");
    EXPECT_EQ(find_executable("tool.exe", "C:\\nonexistent;" + d), d + "\\tool.exe");
    EXPECT_EQ(find_executable("script.cmd", d), d + "\\script.cmd");
    EXPECT_EQ(find_executable("folder", d), std::nullopt);
    EXPECT_EQ(find_executable("tool", "C:\\nonexistent"), std::nullopt);
    EXPECT_EQ(find_executable("", d), std::nullopt);
    EXPECT_EQ(find_executable("sub\\x.exe", d), "sub\\x.exe");
    EXPECT_TRUE(find_executable("cmd", std::nullopt).has_value());
}

}  // namespace
}  // namespace tarnwick::platform
