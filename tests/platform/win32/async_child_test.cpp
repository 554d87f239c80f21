// The asynchronous child on Windows: output, input and exit codes through overlapped named
// pipes on the runtime, a wait that ends at its limit or when it loses a race, and the tree's
// end through the child's own job, which takes a grandchild that its parent left behind
// holding the output pipe (and the drain, held open by it, is not hung meanwhile).
#include "platform/async_child.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/win32/helper_process.h"
#include "platform/win_command_line.h"
#include "support/async_child_run.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// Generous bound of every wait (a wine process start takes a moment).
constexpr auto LONG_WAIT = 30s;

/// Environment variable that turns a helper test below into the helper it names.
constexpr const char* HELPER_ENV = "TARNWICK_ASYNC_CHILD_TEST_HELPER";
constexpr const char* PID_FILE_ENV = "TARNWICK_ASYNC_CHILD_TEST_PID_FILE";

// Helper role "sleeper": writes its process id to the file PID_FILE_ENV names and a line to
// its standard output, then waits to be ended.
TEST(WinAsyncChildHelper, Sleeper) {
    if (!test::helper_role(HELPER_ENV, "sleeper")) GTEST_SKIP() << "helper";
    test::write_file(std::getenv(PID_FILE_ENV), std::to_string(::GetCurrentProcessId()));
    std::cout << "sleeping" << std::endl;
    std::this_thread::sleep_for(100s);
}

// Helper role "echo": copies its standard input to its standard output, then exits with 7.
TEST(WinAsyncChildHelper, Echo) {
    if (!test::helper_role(HELPER_ENV, "echo")) GTEST_SKIP() << "helper";
    std::string line;
    while (std::getline(std::cin, line)) std::cout << "echo:" << line << "\n";
    std::cout.flush();
    std::_Exit(7);
}

/// cmd running `line`, with the sleeper helper's environment.
SpawnOptions cmd(const std::string& line, const test::TempDir& dir) {
    SpawnOptions options;
    options.program = "cmd.exe";
    options.args = {"/c", line};
    options.set_env(HELPER_ENV, "sleeper").set_env(PID_FILE_ENV, (dir / "pid").string());
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Pipe;
    return options;
}

/// The sleeper's command line.
std::string sleeper_line() {
    auto helper = test::self_helper("WinAsyncChildHelper.Sleeper", HELPER_ENV, "sleeper");
    return quote_windows_argument(helper.program) + " " + helper.args[0];
}

int sleeper_pid(const test::TempDir& dir) {
    const auto until = std::chrono::steady_clock::now() + LONG_WAIT;
    while (std::chrono::steady_clock::now() < until) {
        const std::string text = test::read_file(dir / "pid");
        if (!text.empty()) return std::stoi(text);
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

TEST(WinAsyncChild, OutputInputAndExitCodes) {
    test::TempDir dir;
    asio::io_context io;

    auto split = AsyncChild::spawn(io.get_executor(), cmd("echo out& echo err>&2& exit 3", dir));
    ASSERT_TRUE(split) << split.error().text();
    const test::ChildRun streams =
        test::run_on(io, test::run_to_end(std::move(*split), "", LONG_WAIT));
    EXPECT_EQ(streams.code, std::optional<int>(3));
    EXPECT_NE(streams.out.find("out"), std::string::npos) << streams.out;
    EXPECT_EQ(streams.out.find("err"), std::string::npos) << streams.out;
    EXPECT_NE(streams.err.find("err"), std::string::npos) << streams.err;

    auto echo_options = test::self_helper("WinAsyncChildHelper.Echo", HELPER_ENV, "echo");
    echo_options.stdin_mode = StdioMode::Pipe;
    echo_options.stdout_mode = StdioMode::Pipe;
    echo_options.stderr_mode = StdioMode::Pipe;
    auto echo = AsyncChild::spawn(io.get_executor(), echo_options);
    ASSERT_TRUE(echo) << echo.error().text();
    const test::ChildRun echoed =
        test::run_on(io, test::run_to_end(std::move(*echo), "through the pipe\n", LONG_WAIT));
    EXPECT_EQ(echoed.code, std::optional<int>(7));
    EXPECT_NE(echoed.out.find("echo:through the pipe"), std::string::npos) << echoed.out;
}

TEST(WinAsyncChild, AWaitEndsAtItsLimitOrWhenItLosesARace) {
    test::TempDir dir;
    asio::io_context io;
    auto spawned = AsyncChild::spawn(io.get_executor(), cmd(sleeper_line(), dir));
    ASSERT_TRUE(spawned) << spawned.error().text();
    AsyncChild child = std::move(*spawned);
    EXPECT_EQ(test::run_on(io, child.wait_for(50ms)).value(), std::nullopt);
    EXPECT_TRUE(test::wait_loses_to(io, child, 50ms, LONG_WAIT));
    const int sleeper = sleeper_pid(dir);
    ASSERT_GT(sleeper, 0);
    child.end_tree(true);
    EXPECT_EQ(test::run_on(io, child.wait_for(LONG_WAIT)).value(), std::optional<int>(1));
    EXPECT_TRUE(test::process_ends_within(sleeper, LONG_WAIT));
}

TEST(WinAsyncChild, TheJobTakesAGrandchildThatOutlivedItsParentAndHeldTheOutput) {
    test::TempDir dir;
    asio::io_context io;
    // cmd leaves the sleeper running with its output and ends.
    auto spawned =
        AsyncChild::spawn(io.get_executor(), cmd("start \"\" /b " + sleeper_line(), dir));
    ASSERT_TRUE(spawned) << spawned.error().text();
    AsyncChild child = std::move(*spawned);
    const int sleeper = sleeper_pid(dir);
    ASSERT_GT(sleeper, 0);
    struct Outcome {
        std::optional<int> code;
        bool ended_while_held = true;
        bool ended_with_the_tree = false;
    };
    const Outcome outcome = test::run_on(io, [&]() -> asio::awaitable<Outcome> {
        const auto executor = co_await asio::this_coro::executor;
        const auto out =
            PipeDrain::start(executor, child.take_stdout(), [](std::string_view) { return true; });
        Outcome o;
        o.code = (co_await child.wait_for(LONG_WAIT)).value_or(std::nullopt);
        o.ended_while_held = co_await out.wait_ended_for(200ms);
        child.end_tree(true);
        o.ended_with_the_tree = co_await out.wait_ended_for(LONG_WAIT);
        co_return o;
    }());
    EXPECT_EQ(outcome.code, std::optional<int>(0));
    EXPECT_FALSE(outcome.ended_while_held);
    EXPECT_TRUE(outcome.ended_with_the_tree);
    EXPECT_TRUE(test::process_ends_within(sleeper, LONG_WAIT));
}

}  // namespace
}  // namespace tarnwick::platform
