// Local mode of terminal_execute with real /bin/sh children: the report, input at its end,
// the time-out that ends the whole tree (by force when it must), the output cap and the
// audit records of the "device" pseudo-session.
#include "plugins/terminal/tools/local.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include "platform/pty_session.h"
#include "support/posix_shell.h"
#include "support/temp_dir.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::run_coro;

// Runs real child processes through run_local_command. Tests placed directly on this class use
// commands that need no POSIX shell.
class LocalTest : public ::testing::Test {
  protected:
    // Blocks until the call has returned. The log and the event bus belong to the fixture, so
    // records of several runs in one test pile up. The fixed intent "check" is looked for again in
    // the audit test.
    ToolOutcome run(std::string command, std::uint64_t timeout_secs = 30,
                    CancellationToken cancel = {}) {
        return run_coro(run_local_command(
            log_, events_,
            LocalRequest{
                .command = std::move(command), .timeout_secs = timeout_secs, .intent = "check"},
            std::move(cancel)));
    }

    // On a failed call this reports the error and returns an empty string, so the caller's
    // comparison fails without reading a missing value.
    std::string text(const ToolOutcome& out) {
        EXPECT_TRUE(out) << out.error().to_string();
        return out ? out->value("text", "") : "";
    }

    // Has to be declared before log_, whose initializer opens the log in this directory.
    test::TempDir dir_;
    SessionLog log_ = session_log_open(dir_.path());
    std::shared_ptr<EventBus> events_ = event_bus_new();
};

// Command texts in POSIX shell; cmd's own forms are checked by the argument tables.
class PosixLocalTest : public LocalTest {
  protected:
    // A skip raised in SetUp keeps the test body from running at all, so no test needs its own
    // check.
    void SetUp() override { TARNWICK_SKIP_WITHOUT_POSIX_SHELL(); }
};

TEST_F(PosixLocalTest, ReportsExitCodeAndOutput) {
    struct Case {
        std::string command;
        std::string text;
    };
    // Standard error lands in the same text as standard output, and a command that prints nothing
    // still gets the "Output:" line. The shell's printf turns \033 into real escape bytes, so the
    // colour case shows that they are removed.
    const Case cases[] = {
        {"echo hi", "Exit: 0\nOutput:\nhi\n"},
        {"exit 3", "Exit: 3\nOutput:\n"},
        {"echo \"a b\"", "Exit: 0\nOutput:\na b\n"},
        {"echo oops >&2; exit 1", "Exit: 1\nOutput:\noops\n"},
        {"printf '\\033[31mred\\033[0m\\n'", "Exit: 0\nOutput:\nred\n"},
        // Input is at its end at once.
        {"read x; echo got$x", "Exit: 0\nOutput:\ngot\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(run(c.command)), c.text) << c.command;
    const auto out = run("echo hi");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->dump(), R"({"kind":"local","text":"Exit: 0\nOutput:\nhi\n","truncated":false})");
    EXPECT_EQ(events_->events_after(0).back().event, AgentEvent(AgentEvent::ShellExec{"echo hi"}));
}

// A non-zero exit is still a successful tool call: run() succeeds and the 4 appears only in the
// end record.
TEST_F(LocalTest, TheStartAndEndAreAuditedUnderTheDevice) {
    ASSERT_TRUE(run("exit 4"));
    const auto records = read_session_records(dir_.path(), DEVICE_SESSION_ID);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->records.size(), 2u);
    const json& start = records->records[0];
    const json& end = records->records[1];
    EXPECT_EQ(start["kind"], "command/start");
    EXPECT_EQ(start["command"], "exit 4");
    EXPECT_EQ(start["intent"], "check");
    EXPECT_EQ(end["kind"], "command/end");
    EXPECT_EQ(end["status"], "local");
    EXPECT_EQ(end["exit_code"], 4);
    EXPECT_TRUE(end.contains("duration_ms"));
}

// 143 is 128 + 15, the shell's way to report an end by SIGTERM. The background sleep prints its
// pid, so the test can check that it ended too and not only the shell.
TEST_F(PosixLocalTest, ATimeOutEndsTheWholeTree) {
    const auto out = text(run("sleep 60 & echo bg=$!; sleep 60", 1));
    EXPECT_TRUE(out.starts_with("Exit: 143\nOutput:\nbg=")) << out;
    EXPECT_TRUE(out.ends_with("\nTIMEOUT: killed after 1s \u2014 output above is partial")) << out;
    // Skips the three characters of "bg="; std::stoi stops at the line break after the number.
    const int background = std::stoi(out.substr(out.find("bg=") + 3));
    EXPECT_TRUE(test::process_ends(background));
}

// An ignored signal stays ignored in child processes, so neither the shell nor its sleep reacts to
// SIGTERM. 137 is 128 + 9, the end by SIGKILL.
TEST_F(PosixLocalTest, ATreeThatIgnoresTheRequestIsKilledByForce) {
    const auto started = std::chrono::steady_clock::now();
    const auto out = text(run("trap '' TERM; echo ready; sleep 60", 1));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(out,
              "Exit: 137\nOutput:\nready\n\nTIMEOUT: killed after 1s \u2014 output above is "
              "partial");
    // One second of time-out plus at least three more for the polite request to work before force
    // is used.
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 6s);
}

TEST_F(PosixLocalTest, ACancelledCallEndsTheWholeTreeAndRecordsNoEnd) {
    const auto pids = dir_.path() / "pids";
    // run() takes the token by value, so cancelling this one from the other thread has to reach
    // the copy held by the running call.
    CancellationToken cancel;
    // Cancels once the command and its detached grandchild have written their pids.
    std::thread canceller([&] {
        // After 60 s it cancels anyway, so a command that never writes its pids cannot leave the
        // test waiting for the 600 s time-out.
        for (auto until = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
            // The redirection creates the file empty before printf writes to it, so its existence
            // proves nothing. The space between the two pids shows that the line has arrived.
            if (test::read_file(pids).find(' ') != std::string::npos) break;
        }
        cancel.cancel();
    });
    // setsid moves the grandchild into a session of its own, so a signal to the shell's process
    // group alone would miss it. The sleeps and the time-out are long enough that only the
    // cancellation can end the call.
    const auto out =
        run("setsid sleep 1000 & printf '%s %s\\n' $$ $! > '" + pids.string() + "'; sleep 1000",
            600, cancel);
    // Must come before the first ASSERT: that returns from the test on failure, and destroying a
    // thread that was not joined ends the whole program.
    canceller.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Internal error: tool call cancelled by client");
    std::istringstream ids(test::read_file(pids));
    int shell = 0;
    int detached = 0;
    ASSERT_TRUE(ids >> shell >> detached) << test::read_file(pids);
    EXPECT_TRUE(test::process_ends(shell));
    EXPECT_TRUE(test::process_ends(detached));
    const auto records = read_session_records(dir_.path(), DEVICE_SESSION_ID);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->records.size(), 1u);
    EXPECT_EQ(records->records[0]["kind"], "command/start");

    // Cancelled before it starts: nothing runs and nothing is recorded.
    EXPECT_FALSE(run("echo never", 30, cancel));
    EXPECT_EQ(read_session_records(dir_.path(), DEVICE_SESSION_ID)->records.size(), 1u);
}

// Prints 3 MiB of "a" as a single line; the bare echo then ends that line. The newest output must
// survive, so the text still finishes with "end" before the notice.
TEST_F(PosixLocalTest, OutputBeyondTheCapKeepsTheNewest) {
    const auto out = run("head -c 3145728 /dev/zero | tr '\\0' a; echo; echo end", 30);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->at("truncated").get<bool>());
    const std::string t = out->at("text");
    EXPECT_TRUE(t.ends_with("a\nend\n\n[output truncated \u2014 tail only]"))
        << t.substr(t.size() - 80);
    // The 100 bytes leave room for the exit line, the "Output:" line and the truncation notice
    // around the capped output.
    EXPECT_LE(t.size(), LOCAL_OUTPUT_CAP + 100);
}

TEST(PushCappedBytes, Table) {
    struct Case {
        std::string buffer;
        std::string chunk;
        std::size_t cap;
        std::string after;
        bool truncated;
    };
    // Exactly reaching the cap is no overflow: 6 + 2 bytes fit into 8. With "abcdef" + "ghi" the 9
    // bytes do not fit, so the buffer shrinks to its newest 4, "cdef", and the chunk follows. With
    // cap 4, "ab" is already down to half, and "abghi" is still one too long, so its front byte
    // goes as well.
    const Case cases[] = {
        {"ab", "cd", 8, "abcd", false},
        {"abcdef", "gh", 8, "abcdefgh", false},
        // Overflow: the buffer drops to its newest half of the cap first.
        {"abcdef", "ghi", 8, "cdefghi", true},
        {"ab", "ghi", 4, "bghi", true},
        // A chunk larger than the cap keeps its own tail.
        {"ab", "0123456789", 4, "6789", true},
        {"ab", "x", 0, "", true},
    };
    for (const auto& c : cases) {
        std::string buffer = c.buffer;
        bool truncated = false;
        push_capped_bytes(buffer, truncated, c.chunk, c.cap);
        EXPECT_EQ(buffer, c.after) << c.buffer << "+" << c.chunk;
        EXPECT_EQ(truncated, c.truncated) << c.buffer << "+" << c.chunk;
    }
}

}  // namespace
}  // namespace tarnwick::terminal
