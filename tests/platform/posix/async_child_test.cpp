// The asynchronous child with real /bin/sh trees: output, exit codes and input through the
// runtime, the tree kill that reaches every descendant (one whose parent ended, one in a
// session of its own, one that ignores the request until it is forced), and a descendant that
// holds the output pipe, which hangs neither the drain nor the wait.
#include "platform/async_child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/pty_session.h"
#include "support/async_child_run.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// Generous bound of every wait; reached only when a test fails.
constexpr auto LONG_WAIT = 10s;

SpawnOptions shell(const std::string& script, const test::TempDir& dir) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    options.cwd = dir.path();
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Pipe;
    return options;
}

/// The pid a script wrote to `name`, once it is there (0 when it never comes).
int pid_in(const test::TempDir& dir, const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + LONG_WAIT;
    while (std::chrono::steady_clock::now() < until) {
        const std::string text = test::read_file(dir / name);
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

bool running(int pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(AsyncChild, OutputInputAndExitCodes) {
    struct Case {
        std::string script;
        std::string input;
        std::string out;
        std::string err;
        int code;
    };
    const Case cases[] = {
        {"echo out; echo err >&2; exit 7", "", "out\n", "err\n", 7},
        {"printf 'no line end'", "", "no line end", "", 0},
        {"kill -9 $$", "", "", "", 137},
        {"cat; echo done >&2", "line one\nline two\n", "line one\nline two\n", "done\n", 0},
        // Far more than a pipe holds on both streams at once.
        {"head -c 1000000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero >&2", "",
         std::string(1000000, 'a'), std::string(300000, '\0'), 0},
    };
    test::TempDir dir;
    asio::io_context io;
    for (const auto& c : cases) {
        SpawnOptions options = shell(c.script, dir);
        if (!c.input.empty()) options.stdin_mode = StdioMode::Pipe;
        auto child = AsyncChild::spawn(io.get_executor(), options);
        ASSERT_TRUE(child) << child.error().message;
        const test::ChildRun ran =
            test::run_on(io, test::run_to_end(std::move(*child), c.input, LONG_WAIT));
        EXPECT_EQ(ran.out, c.out) << c.script;
        EXPECT_EQ(ran.err, c.err) << c.script;
        EXPECT_EQ(ran.code, std::optional<int>(c.code)) << c.script;
    }
}

TEST(AsyncChild, AStartFailureNamesTheProgram) {
    asio::io_context io;
    SpawnOptions options;
    options.program = "/nonexistent/program";
    auto child = AsyncChild::spawn(io.get_executor(), options);
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().message.starts_with("/nonexistent/program: "))
        << child.error().message;
}

TEST(AsyncChild, AWaitEndsAtItsLimitOrWhenCancelled) {
    test::TempDir dir;
    asio::io_context io;
    auto spawned = AsyncChild::spawn(io.get_executor(), shell("exec sleep 1000", dir));
    ASSERT_TRUE(spawned);
    AsyncChild child = std::move(*spawned);
    EXPECT_EQ(test::run_on(io, child.wait_for(50ms)).value(), std::nullopt);
    // Losing a race leaves the child as it was.
    EXPECT_TRUE(test::wait_loses_to(io, child, 50ms, LONG_WAIT));
    EXPECT_EQ(child.try_wait().value(), std::nullopt);
    child.end_tree(true);
    EXPECT_EQ(test::run_on(io, child.wait_for(LONG_WAIT)).value(), std::optional<int>(137));
}

// A root with three descendants: a plain background job, a process in a session of its own
// whose parent has ended, and one in a session of its own that ignores SIGTERM.
constexpr const char* TREE_SCRIPT =
    "sleep 1000 & echo $! > plain; "
    "(setsid sleep 1000 & echo $! > detached); "
    "setsid sh -c 'trap \"\" TERM; echo $$ > stubborn; exec sleep 1000' & "
    "exec sleep 1000";

struct Tree {
    int plain = 0;
    int detached = 0;
    int stubborn = 0;
};

Tree tree_pids(const test::TempDir& dir) {
    Tree t{pid_in(dir, "plain"), pid_in(dir, "detached"), pid_in(dir, "stubborn")};
    EXPECT_GT(t.plain, 0);
    EXPECT_GT(t.detached, 0);
    EXPECT_GT(t.stubborn, 0);
    return t;
}

void kill_left(const Tree& t) {
    for (int pid : {t.plain, t.detached, t.stubborn})
        if (pid > 0 && running(pid)) ::kill(pid, SIGKILL);
}

TEST(AsyncChild, TheTreeKillReachesEveryDescendant) {
    test::TempDir dir;
    asio::io_context io;
    auto spawned = AsyncChild::spawn(io.get_executor(), shell(TREE_SCRIPT, dir));
    ASSERT_TRUE(spawned);
    AsyncChild child = std::move(*spawned);
    const Tree t = tree_pids(dir);

    child.end_tree(false);
    EXPECT_EQ(test::run_on(io, child.wait_for(LONG_WAIT)).value(), std::optional<int>(143));
    EXPECT_TRUE(test::process_ends(t.plain));
    EXPECT_TRUE(test::process_ends(t.detached));
    EXPECT_TRUE(running(t.stubborn)) << "a request it ignores leaves it running";

    // The root is gone, yet what the first kill found is reached again.
    child.end_tree(true);
    EXPECT_TRUE(test::process_ends(t.stubborn));
    kill_left(t);
}

TEST(AsyncChild, DroppingEndsTheTreeOnlyWhenAsked) {
    for (const bool ask : {false, true}) {
        test::TempDir dir;
        asio::io_context io;
        int root = 0;
        Tree t;
        {
            auto spawned = AsyncChild::spawn(io.get_executor(), shell(TREE_SCRIPT, dir));
            ASSERT_TRUE(spawned);
            AsyncChild child = std::move(*spawned);
            root = child.id();
            t = tree_pids(dir);
            child.set_end_tree_on_drop(ask);
        }
        if (ask) {
            for (int pid : {root, t.plain, t.detached, t.stubborn})
                EXPECT_TRUE(test::process_ends(pid)) << pid;
        } else {
            std::this_thread::sleep_for(100ms);
            for (int pid : {root, t.plain, t.detached, t.stubborn})
                EXPECT_TRUE(running(pid)) << pid;
            ::kill(root, SIGKILL);
        }
        kill_left(t);
    }
}

TEST(AsyncChild, ADescendantHoldingTheOutputHangsNeitherTheDrainNorTheWait) {
    test::TempDir dir;
    asio::io_context io;
    auto spawned = AsyncChild::spawn(
        io.get_executor(), shell("setsid sleep 1000 & echo $! > holder; echo started", dir));
    ASSERT_TRUE(spawned);
    AsyncChild child = std::move(*spawned);
    const auto seen = std::make_shared<std::string>();
    struct Outcome {
        std::optional<int> code;
        bool ended_while_held = true;
        bool ended_when_stopped = false;
    };
    const Outcome outcome = test::run_on(io, [&]() -> asio::awaitable<Outcome> {
        const auto executor = co_await asio::this_coro::executor;
        const auto out = PipeDrain::start(executor, child.take_stdout(), [seen](auto piece) {
            seen->append(piece);
            return true;
        });
        Outcome o;
        o.code = (co_await child.wait_for(LONG_WAIT)).value_or(std::nullopt);
        o.ended_while_held = co_await out.wait_ended_for(200ms);
        out.stop();
        o.ended_when_stopped = co_await out.wait_ended_for(LONG_WAIT);
        co_return o;
    }());
    EXPECT_EQ(outcome.code, std::optional<int>(0));
    EXPECT_FALSE(outcome.ended_while_held);
    EXPECT_TRUE(outcome.ended_when_stopped);
    EXPECT_EQ(*seen, "started\n");
    const int holder = pid_in(dir, "holder");
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(running(holder));
    ::kill(holder, SIGKILL);
}

}  // namespace
}  // namespace tarnwick::platform
