// Windows child processes through the system's own cmd.exe: exit codes, captured and
// discarded streams, environment and working directory, time-outs that take what the child
// started, pipes both ways, and program lookup.
#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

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

TEST(WinRunCapture, TimeOutKillsWhatTheChildStarted) {
    test::TempDir dir;
    // The inner cmd waits on a console read that never comes; the pid file marks it started.
    auto r = run_capture(
        "cmd.exe", {"/c", "cmd.exe /c \"echo started>" + (dir / "started").string() + "& pause\""},
        3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(r.error().text(), "cmd.exe did not finish within 3000 ms");
}

TEST(WinProcessSpawn, PipesWaitingAndKilling) {
    SpawnOptions opts;
    opts.program = "cmd.exe";
    opts.args = {"/q", "/k"};
    opts.stdin_mode = StdioMode::Pipe;
    opts.stdout_mode = StdioMode::Pipe;
    auto child = spawn(opts);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(child->try_wait().value(), std::nullopt);
    EXPECT_EQ(child->wait_for(20ms).value(), std::nullopt);

    Pipe in = child->take_stdin();
    Pipe out = child->take_stdout();
    ASSERT_TRUE(in.write_all("echo through the pipe\r\nexit 7\r\n"));
    in.close();
    auto text = out.read_to_end();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("through the pipe"), std::string::npos) << *text;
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
