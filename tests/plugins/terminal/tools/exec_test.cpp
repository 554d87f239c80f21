// terminal_execute against a session with a scripted backend: what is typed, the claim, the
// result's shape and states, the audit records, the exit code and cancellation. Time is a
// scripted clock, so waits are exact and instant; a real shell is driven by the integration
// tests.
#include "plugins/terminal/tools/exec.h"

#include <gtest/gtest.h>

#include "platform/shell.h"
#include "plugins/terminal/tools/ctx.h"
#include "plugins/terminal/tools/scripted_clock.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"
#include "text/text.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::run_coro;

// The session "s" exists only in memory: a fake backend records what is typed, the tests write its
// output straight into the store, and time comes from a scripted clock. A test sets up replies and
// timed events first, then makes the call, because the call blocks until its result is ready and
// the events must already be scheduled when it starts to wait.
class ExecTest : public ::testing::Test {
  protected:
    // The body runs after the member initialisers below, so the session manager and the backend
    // already exist when the fake session is inserted.
    ExecTest() { test::insert_fake_session(sessions_, "s", backend_); }

    // Built anew for a call, but the session manager, event bus, output store and restart registry
    // are the fixture's own, so claims and output carry over from one call to the next. The log is
    // opened on the same directory that audit() reads. The atomic holds a cap of 1 MiB.
    TerminalToolContext context() {
        return TerminalToolContext{session_log_open(dir_.path()),
                                   sessions_,
                                   events_,
                                   output_,
                                   std::make_shared<DiagRing>(),
                                   std::make_shared<std::atomic<std::uint64_t>>(1 << 20),
                                   pre_restart_,
                                   nullptr};
    }

    // The "shell" answers each write with `reply` (after the echo of the command).
    void reply_with(std::string reply) {
        // Runs once per write, so a command typed in several slices would get the reply after each
        // of them. The command's own final \r plus the "\n" added here form the \r\n of an echoed
        // line: "echo hi\r" becomes "echo hi\r\n", then the reply. Setting it again replaces the
        // earlier handler.
        backend_->on_write = [this, reply](std::string_view typed) {
            std::lock_guard lock(output_->mutex);
            output_->state.live["s"].bytes += std::string(typed) + "\n" + reply;
        };
    }

    void at(std::chrono::milliseconds when, std::function<void()> action) {
        clock_.at(when, std::move(action));
    }

    // The route is rebuilt here with the scripted wait clock, so its waits cost no real time. What
    // must outlast a call, such as a claim on the session, therefore has to live in the shared
    // members and not in the route.
    ToolOutcome call(json args, CancellationToken cancel = {}) {
        const auto route = terminal_execute_route(context(), clock_.wait_clock());
        return run_coro(route.handler(std::move(args), std::move(cancel)));
    }

    // A log that cannot be read gives an empty list, which a test expecting no records also
    // accepts.
    std::vector<json> audit() {
        const auto records = read_session_records(dir_.path(), "s");
        return records ? records->records : std::vector<json>{};
    }

    // Stays false when the callback does not run, so a false answer alone does not prove that the
    // session still exists.
    bool running() {
        bool value = false;
        sessions_.with_entry("s", [&](SessionEntry& e) { value = e.command_running; });
        return value;
    }

    // Declared first because the restart registry's initialiser below uses its path; members are
    // destroyed in reverse order, so the directory also outlives the objects that were given paths
    // inside it.
    test::TempDir dir_;
    SessionManager sessions_ = new_session_manager();
    std::shared_ptr<EventBus> events_ = event_bus_new();
    SharedOutput output_ = std::make_shared<OutputStore>();
    std::shared_ptr<test::FakeBackend> backend_ = std::make_shared<test::FakeBackend>();
    test::ScriptedClock clock_;
    std::shared_ptr<PreRestartRegistry> pre_restart_ =
        std::make_shared<PreRestartRegistry>(dir_ / std::string(PRE_RESTART_FILE_NAME));
};

// The session is not in marker mode here, yet the OSC 133 D marker still ends the wait and
// supplies the exit code.
TEST_F(ExecTest, ACommandEndedByAnOsc133MarkerIsDoneWithItsExitCodeAndAudited) {
    reply_with("hi\r\n\x1b]133;D;3\a$ ");
    const auto out = call({{"session_id", "s"},
                           {"command", "echo hi"},
                           {"intent", "  say hi  "},
                           {"considered", json::array({"a", 1, "b"})},
                           {"plan_step", 2}});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(backend_->written(), "echo hi\r");
    // read_from counts raw bytes, not the cleaned text: "echo hi\r\n" is 9, "hi\r\n" 4, the marker
    // 10 and "$ " 2, which makes 25, while the text without marker and carriage returns has 13
    // characters. Comparing the dump as a string also pins the set of keys.
    EXPECT_EQ(
        out->dump(),
        R"({"exit_code":3,"kind":"session","read_from":25,"state":"done",)"
        R"("still_running":false,"text":"echo hi\nhi\n$ ","timed_out":false,"truncated":false,)"
        R"("wait_reason":"marker"})");
    EXPECT_FALSE(running());
    EXPECT_EQ(sessions_.session_info("s")->last_exit_code, 3);

    // The start record holds the arguments after clean-up: the command without the typed \r, the
    // intent trimmed of its spaces, and the considered list without the number 1, since entries
    // that are not strings are dropped.
    const auto records = audit();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["kind"], "command/start");
    EXPECT_EQ(records[0]["command"], "echo hi");
    EXPECT_EQ(records[0]["intent"], "say hi");
    EXPECT_EQ(records[0]["considered"], json::array({"a", "b"}));
    EXPECT_EQ(records[0]["plan_step"], 2);
    EXPECT_EQ(records[1]["kind"], "command/end");
    EXPECT_EQ(records[1]["exit_code"], 3);
    EXPECT_EQ(records[1]["reason"], "marker");
    EXPECT_TRUE(records[1].contains("duration_ms"));
    EXPECT_EQ(events_->events_after(0).back().event, AgentEvent(AgentEvent::ShellExec{"echo hi"}));
}

// What a marker-mode shell prints around a command: E and C when it starts, D with its
// status when it ends, then the next prompt between A and B.
constexpr std::string_view STARTED = "\x1b]633;E;cmd\a\x1b]633;C\a";
constexpr std::string_view PROMPT = "\x1b]633;A\a$ \x1b]633;B\a";
// Gives the D marker with a status: ended(2) is ESC ]633;D;2 BEL. It carries no prompt, so rows
// can place the prompt later or leave it out.
std::string ended(int code) {
    return "\x1b]633;D;" + std::to_string(code) + "\a";
}

// One session serves all the rows, so each iteration must reset the clock, the output buffer and
// the session's mode before its call. The end times are compared exactly, which makes the table
// sensitive to changes in the settle step, the poll interval and the idle and prompt waits.
TEST_F(ExecTest, ResultsFollowTheShellsOutput) {
    struct Case {
        std::string name{};
        bool marker_mode = true;
        std::string command{};
        // Printed after the echo of the command as it is typed (50 ms into the call, after the
        // settle step), then at the given instants of the call.
        std::string reply{};
        std::vector<std::pair<std::chrono::milliseconds, std::string>> later{};
        std::uint64_t timeout_secs = 30;
        std::string state{};
        std::string wait_reason{};
        // Left empty where no status is known; the check below then expects a JSON null rather
        // than a missing key.
        std::optional<int> exit_code{};
        bool still_running = false;
        std::string text{};
        bool truncated = false;
        // Clock time at which the call returns, counted from the restart and so including the
        // settle step and the typing.
        std::chrono::milliseconds ends_at{};
    };
    // 3 MiB of output in 48 chunks, of which the newest 1 MiB is kept.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> long_output;
    // Rebuilds the whole raw stream, starting with the echo that reply_with makes of "seq\r", so
    // that the expected text can be computed from it. The newest bytes are cut out first and the
    // escape sequences stripped afterwards; the other order would give a different text.
    std::string long_raw = "seq\r\n" + std::string(STARTED);
    // A line is 62 characters plus \r\n, 64 bytes, so 1024 lines make a 64 KiB chunk and 48 chunks
    // make 3 MiB. They arrive from 100 ms to 2450 ms, 50 ms apart, which leaves no silence long
    // enough to pass for idle.
    for (int i = 0; i < 48; ++i) {
        std::string chunk;
        for (int line = 0; line < 1024; ++line) chunk += std::string(62, 'y') + "\r\n";
        long_output.emplace_back(100ms + i * 50ms, chunk);
        long_raw += chunk;
    }
    long_output.emplace_back(2500ms, ended(0) + std::string(PROMPT));
    long_raw += ended(0) + std::string(PROMPT);

    // The end times show what the wait is looking for. In "quick" the marker and prompt arrive
    // with the typing at 50 ms and are seen at 100 ms. With the marker at 50 ms but the prompt at
    // 200 ms, the call goes on to 200 ms and picks up "late". If no prompt ever follows, it stops
    // waiting at 400 ms and is still done. Silence in marker mode is not taken for idle, so "sleep
    // 1" lasts until its marker at 1050 ms.
    const Case cases[] = {
        {.name = "quick",
         .command = "true",
         .reply = std::string(STARTED) + ended(0) + std::string(PROMPT),
         .state = "done",
         .wait_reason = "marker",
         .exit_code = 0,
         .text = "true\n$ ",
         .ends_at = 100ms},
        {.name = "silent until it ends",
         .command = "sleep 1",
         .reply = std::string(STARTED),
         .later = {{1050ms, ended(0) + std::string(PROMPT)}},
         .state = "done",
         .wait_reason = "marker",
         .exit_code = 0,
         .text = "sleep 1\n$ ",
         .ends_at = 1050ms},
        {.name = "printing after the marker",
         .command = "make",
         .reply = std::string(STARTED) + "built\r\n" + ended(2),
         .later = {{150ms, "late\r\n"}, {200ms, std::string(PROMPT)}},
         .state = "done",
         .wait_reason = "marker",
         .exit_code = 2,
         .text = "make\nbuilt\nlate\n$ ",
         .ends_at = 200ms},
        {.name = "no prompt after the marker",
         .command = "x",
         .reply = std::string(STARTED) + "x\r\n" + ended(1),
         .state = "done",
         .wait_reason = "marker",
         .exit_code = 1,
         .text = "x\nx\n",
         .ends_at = 400ms},
        {.name = "long output",
         .command = "seq",
         .reply = std::string(STARTED),
         .later = long_output,
         .state = "done",
         .wait_reason = "marker",
         .exit_code = 0,
         .text = strip_ansi(std::string_view(long_raw).substr(long_raw.size() - CAPTURE_TEXT_CAP)),
         .truncated = true,
         .ends_at = 2500ms},
        {.name = "time-out",
         .command = "cat",
         .reply = std::string(STARTED),
         .timeout_secs = 1,
         .state = "timeout",
         .wait_reason = "timeout",
         .text = "cat\n",
         .ends_at = 1000ms},
        {.name = "idle",
         .marker_mode = false,
         .command = "sleep 9",
         .state = "partial",
         .wait_reason = "idle",
         .still_running = true,
         .text = "sleep 9\n" + std::string(IDLE_NOTE),
         .ends_at = 1350ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock_.restart();
        output_->state.live["s"] = OutputBuffer{};
        // Marks the first prompt as already seen; otherwise the marker-mode rows would wait for
        // one before typing and their end times would shift.
        output_->state.live["s"].prompt_ready = true;
        sessions_.with_entry("s", [&](SessionEntry& e) {
            e.marker_enabled = c.marker_mode;
            e.shell = std::string(platform::INTEGRATED_SHELL);
        });
        reply_with(c.reply);
        for (const auto& [when, bytes] : c.later)
            at(when, [this, bytes] { output_->state.live["s"].bytes += bytes; });
        // The backend's counter keeps growing over the rows, so the check below compares the
        // difference.
        const int interrupts = backend_->interrupts;

        const auto out =
            call({{"session_id", "s"}, {"command", c.command}, {"timeout_secs", c.timeout_secs}});
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ((*out)["state"], c.state);
        EXPECT_EQ((*out)["wait_reason"], c.wait_reason);
        EXPECT_EQ((*out)["exit_code"], c.exit_code ? json(*c.exit_code) : json(nullptr));
        EXPECT_EQ((*out)["still_running"], c.still_running);
        EXPECT_EQ((*out)["timed_out"], c.wait_reason == "timeout");
        EXPECT_EQ((*out)["truncated"], c.truncated);
        EXPECT_EQ((*out)["text"], c.text);
        EXPECT_EQ((*out)["read_from"], output_->state.live["s"].end());
        // A time-out sends one interrupt and reports the command as no longer running. An idle
        // result sends none, because that command is left to run on.
        EXPECT_EQ(backend_->interrupts - interrupts, c.wait_reason == "timeout" ? 1 : 0);
        EXPECT_EQ(clock_.elapsed(), c.ends_at);
    }
}

// Typing itself has to respect the deadline: the time the console takes to accept a slice counts
// against timeout_secs, and the rest of the command is dropped once it has passed.
TEST_F(ExecTest, TheDeadlineStopsTheTypingOfALongCommand) {
    // A console that takes a slice of input per 40 ms and echoes it: a mebibyte would take
    // ten seconds.
    backend_->on_write = [this](std::string_view typed) {
        {
            // The inner block ends the lock before the clock is advanced, so the output mutex is
            // not held while scripted time passes.
            std::lock_guard lock(output_->mutex);
            output_->state.live["s"].bytes += typed;
        }
        clock_.advance(40ms);
    };
    const std::string command(1 << 20, 'x');
    const auto out = call({{"session_id", "s"}, {"command", command}, {"timeout_secs", 2}});
    ASSERT_TRUE(out) << out.error().to_string();

    const std::string typed = backend_->written();
    EXPECT_LT(typed.size(), command.size());
    // The backend must have received an unbroken start of the command: no slice skipped, repeated
    // or swapped.
    EXPECT_EQ(typed, command.substr(0, typed.size())) << "slices out of order";
    EXPECT_GE(clock_.elapsed(), 2s);
    // The allowance is one slice: a write begun just before 2 s ends up to 40 ms after it, and no
    // further one may start.
    EXPECT_LE(clock_.elapsed(), 2s + 40ms) << "typing went on past the deadline";
    EXPECT_EQ(backend_->interrupts, 1);
    // The console only echoes plain x characters, so text, raw output and typed bytes are all the
    // same string and read_from equals its length. A cut command has no exit code: the result
    // carries null, while the audit record below leaves the key out.
    EXPECT_EQ(*out, (json{{"exit_code", nullptr},
                          {"kind", "session"},
                          {"read_from", typed.size()},
                          {"still_running", false},
                          {"state", "timeout"},
                          {"text", typed},
                          {"timed_out", true},
                          {"truncated", false},
                          {"wait_reason", "timeout"}}));

    const auto records = audit();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["kind"], "command/start");
    EXPECT_EQ(records[1]["kind"], "command/end");
    EXPECT_EQ(records[1]["reason"], "timeout");
    EXPECT_FALSE(records[1].contains("exit_code"));
    EXPECT_FALSE(running());
}

TEST_F(ExecTest, InMarkerModeACutCommandIsInterruptedUntilTheShellShowsAFreshPrompt) {
    // What the shell shows after the Ctrl+C typed when the deadline cut the typing, one answer
    // per Ctrl+C in turn (nothing after the last): a complete prompt counts only with nothing
    // visible after it.
    const std::string fresh = "^C\r\n\x1b]633;D\a" + std::string(PROMPT);
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        int ctrl_cs;
        bool restored;
    };
    // Dividing one duration by another gives a plain count: the number of retry intervals that fit
    // into the limit, which is how many times Ctrl+C is typed at a shell that never answers.
    const int attempts = static_cast<int>(PROMPT_RESTORE_LIMIT / PROMPT_RESTORE_RETRY);
    // In the second row "> " comes without a prompt marker, so a second Ctrl+C is needed. In the
    // third the prompt is complete, but the "xx" after it means that the next command would be
    // appended to leftover input, so that also gets a second one.
    const Case cases[] = {
        {"the first interrupt brings a prompt", {fresh}, 1, true},
        {"a continuation prompt gets another", {"^C\r\n> ", fresh}, 2, true},
        {"a line left after the prompt gets another", {fresh + "xx", fresh}, 2, true},
        {"a shell that never answers is given up", {}, attempts, false},
    };
    sessions_.with_entry("s", [](SessionEntry& e) {
        e.marker_enabled = true;
        e.shell = std::string(platform::INTEGRATED_SHELL);
    });
    // The \r after the here-document's first line makes the shell start reading its body, so the
    // cut falls inside the command and not on a line still being edited.
    const std::string command = "cat <<'END'\r" + std::string(1 << 20, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock_.restart();
        output_->state.live["s"] = OutputBuffer{};
        output_->state.live["s"].prompt_ready = true;
        std::size_t answered = 0;
        int ctrl_cs = 0;
        // A console that takes a slice of input per 40 ms and echoes it.
        backend_->on_write = [&](std::string_view typed) {
            {
                std::lock_guard lock(output_->mutex);
                // The Ctrl+C must arrive as a write of its own to be recognised here. It returns
                // before the clock is advanced, so it costs no scripted time and the time limits
                // below measure the call's own waiting.
                if (typed == "\x03") {
                    ++ctrl_cs;
                    if (answered < c.answers.size())
                        output_->state.live["s"].bytes += c.answers[answered++];
                    return;
                }
                output_->state.live["s"].bytes += typed;
            }
            clock_.advance(40ms);
        };
        const int interrupts = backend_->interrupts;

        const auto out = call({{"session_id", "s"}, {"command", command}, {"timeout_secs", 1}});
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ((*out)["state"], "timeout");
        EXPECT_EQ(ctrl_cs, c.ctrl_cs);
        // Here the interrupt is the byte 0x03 sent through the same writes as the command, so that
        // it reaches the shell after the input already typed. The backend's separate interrupt
        // call, used outside marker mode, must stay unused.
        EXPECT_EQ(backend_->interrupts, interrupts) << "Ctrl+C is typed behind the command";
        EXPECT_EQ((*out)["read_from"], output_->state.live["s"].end());
        EXPECT_EQ((*out)["text"].get<std::string>().ends_with("\n$ "), c.restored)
            << (*out)["text"];
        // A restored prompt ends the call before the limit is used up; without one the call runs
        // through the limit, and the next line allows two polls beyond it. In either case the
        // claim is released.
        EXPECT_EQ(clock_.elapsed() < 1s + PROMPT_RESTORE_LIMIT, c.restored);
        EXPECT_LE(clock_.elapsed(), 1s + PROMPT_RESTORE_LIMIT + 2 * COMPLETION_POLL_INTERVAL);
        EXPECT_FALSE(running());
    }
}

// Outside marker mode nothing tells when the shell is back at its prompt after a cut, and
// it may still be working through input it took before the interrupt: the command after one
// cut at its deadline or by its cancellation is typed once the session has been quiet for
// CUT_QUIET. After a command that ended otherwise it is typed after the usual settle step.
TEST_F(ExecTest, TheCommandAfterACutOneWaitsUntilTheSessionIsQuiet) {
    struct Case {
        std::string name;
        json first;
        std::optional<std::chrono::milliseconds> cancel_at;
        bool waits;
    };
    // The first two rows stop the command themselves, one by deadline and one by cancellation. The
    // idle row leaves it running without an interrupt, so nothing was cut and the next command
    // need not wait for quiet.
    const Case cases[] = {
        {"cut at its deadline", {{"command", "sleep 9"}, {"timeout_secs", 1}}, {}, true},
        {"cancelled", {{"command", "sleep 9"}}, 500ms, true},
        {"gone idle", {{"command", "sleep 9"}}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock_.restart();
        output_->state.live["s"] = OutputBuffer{};
        std::optional<std::chrono::milliseconds> typed_at;
        backend_->on_write = [&](std::string_view typed) {
            // Filters by prefix so that the first command's typing is not mistaken for the
            // second's.
            if (typed.starts_with("echo next")) typed_at = clock_.elapsed();
        };
        CancellationToken cancel;
        // The lambda holds a copy of the token; copies share their state, so cancelling this one
        // reaches the call.
        if (c.cancel_at) at(*c.cancel_at, [cancel] { cancel.cancel(); });
        json first = c.first;
        first["session_id"] = "s";
        // A call cancelled after its command was typed still yields a result here, unlike one
        // cancelled in the middle of typing.
        ASSERT_TRUE(call(first, cancel));

        // The shell prints for two more seconds, then falls silent.
        const auto ended = clock_.elapsed();
        for (auto t = 0ms; t < 2s; t += 100ms)
            at(ended + t, [this] {
                std::lock_guard lock(output_->mutex);
                output_->state.live["s"].bytes += ".";
            });
        ASSERT_TRUE(call({{"session_id", "s"}, {"command", "echo next"}}));
        ASSERT_TRUE(typed_at);
        // Dots arrive from ended to ended + 1900 ms, 100 ms apart. The quiet period can only start
        // at the last one, hence 1900 ms plus CUT_QUIET. Without a cut, the output does not hold
        // the command back beyond the settle limit and one poll.
        if (c.waits)
            EXPECT_GE(*typed_at, ended + 1900ms + CUT_QUIET);
        else
            EXPECT_LE(*typed_at, ended + SETTLE_LIMIT + COMPLETION_POLL_INTERVAL);
    }
}

// The B marker may end in BEL or in ESC \, but without its terminator it does not count. Mode
// switches, a title, a space and a carriage return after it leave the prompt fresh; letters, a
// continuation prompt or a UTF-8 character do not.
TEST(ExecPrompt, AFreshPromptIsACompletePromptWithNothingVisibleAfterIt) {
    const struct {
        std::string output;
        bool fresh;
    } cases[] = {
        {"\x1b]633;A\a$ \x1b]633;B\a", true},
        {"\x1b]633;A\a$ \x1b]633;B\x1b\\", true},
        {"x\x1b]633;B\a\x1b[?2004h \r\x1b]0;title\a", true},
        {"\x1b]633;A\a$ \x1b]633;B\axx", false},
        {"\x1b]633;A\a$ \x1b]633;B", false},
        {"\x1b]633;A\a$ \x1b]633;B\a\r\n> ", false},
        {"\x1b]633;B\a\xc3\xa9", false},
        {"> ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ends_in_fresh_prompt(c.output), c.fresh) << c.output;
}

// The timeout is one budget for the whole call: waiting for the prompt uses it up instead of being
// added to it. No prompt ever comes, yet the command is still typed before the call reports a
// time-out at about 2 s.
TEST_F(ExecTest, TheDeadlineCoversTheWaitForTheFirstPrompt) {
    sessions_.with_entry("s", [](SessionEntry& e) {
        e.marker_enabled = true;
        e.shell = std::string(platform::INTEGRATED_SHELL);
    });
    output_->state.live["s"].bytes = "starting...";
    const auto out = call({{"session_id", "s"}, {"command", "ls"}, {"timeout_secs", 2}});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["state"], "timeout");
    EXPECT_EQ(backend_->written(), "ls\r");
    EXPECT_GE(clock_.elapsed(), 2s);
    EXPECT_LE(clock_.elapsed(), 2s + COMPLETION_POLL_INTERVAL);
}

// With a timeout of 0 the deadline has passed as soon as the write is under way. Nothing counts as
// written, but the session is still interrupted, both audit records are made and the claim is
// released.
TEST_F(ExecTest, ASliceTheConsoleDoesNotTakeIsGivenUpAtTheDeadline) {
    // A wedged console: the write would end long after the deadline.
    backend_->write_stall = test::SESSION_WAIT;
    const auto out = call({{"session_id", "s"}, {"command", "ls"}, {"timeout_secs", 0}});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ((*out)["state"], "timeout");
    EXPECT_EQ((*out)["timed_out"], true);
    EXPECT_EQ(backend_->written(), "");
    EXPECT_EQ(backend_->interrupts, 1);
    const auto records = audit();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["reason"], "timeout");
    EXPECT_FALSE(running());
}

// The token is cancelled from inside the first write, so that slice is already delivered and the
// other two must not follow. The call fails and leaves no audit record, in contrast to a cut at
// the deadline, which leaves a start and an end.
TEST_F(ExecTest, ACallCancelledWhileTypingTypesNoMore) {
    CancellationToken cancel;
    backend_->on_write = [cancel](std::string_view) { cancel.cancel(); };
    const std::string command(3 * TYPING_SLICE_BYTES, 'x');
    EXPECT_FALSE(call({{"session_id", "s"}, {"command", command}}, cancel));
    EXPECT_EQ(backend_->written(), command.substr(0, TYPING_SLICE_BYTES));
    EXPECT_EQ(backend_->interrupts, 1) << "the cancellation interrupts what was typed";
    EXPECT_FALSE(running());
    EXPECT_TRUE(audit().empty());
}

TEST_F(ExecTest, ControlCharactersAreRefusedBeforeAnythingIsTyped) {
    struct Case {
        std::string command;
        // Empty: the command is typed.
        std::string refused_as;
    };
    // Offsets are zero-based bytes: in "echo a" the last letter is byte 5, so the character after
    // it is byte 6. The first literal is split because \x01b would be read as one hex escape, and
    // the NUL row passes its length because the string would otherwise end there. Tab, \r and \n
    // are accepted, and so is U+0085, encoded as two bytes.
    const Case cases[] = {
        {"echo a\x01"
         "b",
         "U+0001 (Ctrl+A) at byte 6"},
        {std::string("echo a\0b", 8), "U+0000 (NUL) at byte 6"},
        {"printf '\x1b[2J'", "U+001B (ESC) at byte 8"},
        {"ab\x7f", "U+007F (DEL) at byte 2"},
        {"x\x1f", "U+001F (Ctrl+_) at byte 1"},
        {"\x03", "U+0003 (Ctrl+C) at byte 0"},
        {"printf 'a\tb'\r\necho c\n", ""},
        {"echo \xc2\x85 \xe2\x82\xac", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A new backend per row keeps written() to that row's bytes; the session entry has to be
        // pointed at it as well, or the call would go on typing into the old one.
        backend_ = std::make_shared<test::FakeBackend>();
        sessions_.with_entry("s", [&](SessionEntry& e) { e.backend = backend_; });
        const auto out = call({{"session_id", "s"}, {"command", c.command}});
        if (c.refused_as.empty()) {
            ASSERT_TRUE(out) << out.error().to_string();
            EXPECT_EQ(backend_->written(), command_bytes(c.command));
            continue;
        }
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(),
                  "Invalid parameters: command holds the control character " + c.refused_as +
                      "; control characters are keystrokes, not command text: send them with "
                      "terminal_write");
        EXPECT_EQ(backend_->written(), "");
        EXPECT_FALSE(running());
    }
    // A typed command leaves a start and an end record, so two of them make four and the six
    // refused ones add nothing.
    EXPECT_EQ(audit().size(), 4u) << "only the two commands typed are audited";
}

// A \r is added only when the command does not already end in \r or \n, so a command with its own
// line ending is not submitted twice. An empty command becomes a bare Enter.
TEST_F(ExecTest, WhatIsTyped) {
    const std::pair<std::string, std::string> cases[] = {
        {"dir", "dir\r"}, {"ls\n", "ls\n"}, {"ls\r", "ls\r"}, {"", "\r"}};
    for (const auto& [command, typed] : cases) EXPECT_EQ(command_bytes(command), typed);
}

TEST_F(ExecTest, SilenceGivesAPartialResultWithTheIdleNote) {
    const auto out = call({{"session_id", "s"}, {"command", "sleep 9"}});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["wait_reason"], "idle");
    EXPECT_EQ((*out)["state"], "partial");
    EXPECT_EQ((*out)["still_running"], true);
    EXPECT_TRUE((*out)["text"].get<std::string>().ends_with(IDLE_NOTE));
    EXPECT_EQ((*out)["exit_code"], nullptr);
    // Pins the length of the note, so a change to its wording has to be made here too.
    EXPECT_EQ(IDLE_NOTE.size(), 281u);
}

TEST_F(ExecTest, ACommandWhoseSessionWasEvictedSaysSo) {
    using Cause = SessionEnd::Cause;
    // The note is added only when the session was evicted, with the reason placed inside it. A
    // session closed by the client or ended by its shell also gives "closed" and "partial", but
    // the text stays as the command left it.
    const std::pair<SessionEnd, std::string> cases[] = {
        {{Cause::EvictedForRoom, std::string(CAP_EVICTION_REASON)},
         "\n[note: this session was evicted to make room for a new session (session cap (16) "
         "reached); the command was cut short.]"},
        {{Cause::EvictedIdle, "silent for 905s (idle TTL)"},
         "\n[note: this session was evicted for being idle (silent for 905s (idle TTL)); the "
         "command was cut short.]"},
        {{Cause::ClosedByClient}, ""},
        {{Cause::ShellEnded, "", 0}, ""},
    };
    for (const auto& [end, note] : cases) {
        clock_.restart();
        // The previous row removed the session, so it has to be inserted again. The output buffer
        // is not reset, so the exact text below also checks that output from earlier rows is left
        // out.
        if (!sessions_.has_session("s")) test::insert_fake_session(sessions_, "s", backend_);
        at(100ms, [this] { output_->state.live["s"].bytes += "building..."; });
        at(300ms, [this, end] { sessions_.remove_session("s", end); });
        const auto out = call({{"session_id", "s"}, {"command", "make"}});
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ((*out)["wait_reason"], "closed");
        EXPECT_EQ((*out)["state"], "partial");
        EXPECT_EQ((*out)["text"], "building..." + note);
    }
}

TEST_F(ExecTest, TimeoutArgumentsAreReadAsTheToolSays) {
    struct Case {
        json timeout;
        std::chrono::seconds waited;
    };
    // Every case keeps the session talking, so only the deadline can end the wait.
    const Case cases[] = {{0, 0s}, {2, 2s}, {-5, 30s}, {2.5, 30s}, {"2", 30s}, {99999, 3600s}};
    // A negative, fractional or string value falls back to the default of 30 s, and 99999 is
    // capped at 3600 s. The dots are scheduled up to 3700 s so that they outlast even the capped
    // wait; a gap would let the call end as idle.
    for (const auto& c : cases) {
        clock_.restart();
        for (auto t = 0ms; t < 3700s; t += 100ms)
            at(t, [this] {
                std::lock_guard lock(output_->mutex);
                output_->state.live["s"].bytes += ".";
            });

        const auto out =
            call({{"session_id", "s"}, {"command", "yes"}, {"timeout_secs", c.timeout}});
        ASSERT_TRUE(out);
        EXPECT_EQ((*out)["state"], "timeout") << c.timeout;
        EXPECT_EQ((*out)["timed_out"], true);
        // The wait ends at the first poll at or past the deadline (plus the settle step).
        EXPECT_GE(clock_.elapsed(), c.waited) << c.timeout;
        EXPECT_LT(clock_.elapsed(), c.waited + 1s) << c.timeout;
    }
    // One interrupt for each of the six rows, the zero timeout included.
    EXPECT_EQ(backend_->interrupts, 6);
}

TEST_F(ExecTest, AHumanHeldSessionRefusesAtOnce) {
    sessions_.with_entry("s", [](SessionEntry& e) { e.held_by_human = true; });
    const auto out = call({{"session_id", "s"}, {"command", "ls"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "A human holds this session (control handed over): s");
    EXPECT_EQ(backend_->written(), "");
}

// The token 999 stands for another call's claim. The call waits for 30 s, then gives up without
// typing and without taking the claim over.
TEST_F(ExecTest, AClaimHeldForThirtySecondsMakesTheSessionBusy) {
    sessions_.with_entry("s", [](SessionEntry& e) {
        e.command_running = true;
        e.claim_token = 999;
    });
    const auto out = call({{"session_id", "s"}, {"command", "ls"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Session busy (another execute in progress): s");
    EXPECT_EQ(clock_.elapsed(), 30s);
    EXPECT_TRUE(running());  // the other call's claim stays
}

// The second call runs inside an event of the clock that the first is waiting on, so both share
// one timeline. It starts at about 1.5 s and gives up 30 s later, so the first has to last longer
// than that: it ends at 40 s, its dots keep it from going idle, and its 60 s timeout stays out of
// reach.
TEST_F(ExecTest, ASecondCommandWhileOneRunsGetsTheBusyTextAndTheFirstFinishes) {
    // The first command prints while it runs and ends after 40 s.
    for (auto t = 100ms; t < 40s; t += 100ms)
        at(t, [this] { output_->state.live["s"].bytes += "."; });
    at(40s, [this] { output_->state.live["s"].bytes += "\x1b]133;D;0\a"; });
    // The second call comes while the first waits, and runs to its end there.
    std::optional<ToolOutcome> second;
    at(1500ms, [this, &second] { second = call({{"session_id", "s"}, {"command", "echo two"}}); });
    const auto first = call({{"session_id", "s"}, {"command", "sleep 33"}, {"timeout_secs", 60}});

    ASSERT_TRUE(second);
    ASSERT_FALSE(*second) << (*second)->dump();
    EXPECT_EQ(second->error().to_string(), "Session busy (another execute in progress): s");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ((*first)["state"], "done");
    EXPECT_EQ((*first)["exit_code"], 0);
    EXPECT_EQ(backend_->written(), "sleep 33\r") << "the second command was typed";
    EXPECT_FALSE(running());
}

// The claim is cleared after 1 s, well within the 30 s a call waits for it, so the call takes the
// session and types.
TEST_F(ExecTest, AClaimReleasedMeanwhileLetsTheCommandRun) {
    sessions_.with_entry("s", [](SessionEntry& e) { e.command_running = true; });
    at(1000ms, [this] { sessions_.clear_command_running("s"); });
    reply_with("\x1b]133;D;0\a");
    const auto out = call({{"session_id", "s"}, {"command", "ls"}});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["state"], "done");
}

// The error for an unknown id lists the open sessions, so the caller can pick a valid one. A
// missing command is reported as a separate error, even though the session exists.
TEST_F(ExecTest, AnUnknownSessionGetsTheNotFoundHelp) {
    const auto out = call({{"session_id", "nope"}, {"command", "ls"}});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().to_string().starts_with(
        "Invalid parameters: Session not found: nope. Open sessions: [s]."))
        << out.error().to_string();
    const auto missing = call({{"session_id", "s"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Invalid parameters: missing required field: command");
}

TEST_F(ExecTest, CancellingACallStopsItsOwnCommandOnly) {
    CancellationToken cancel;
    at(500ms, [cancel] { cancel.cancel(); });
    // The handler keeps running here (nothing abandons it), so its own release is what the
    // cancellation must not double: the claim is gone and one interrupt was sent.
    call({{"session_id", "s"}, {"command", "sleep 9"}}, cancel);
    EXPECT_FALSE(running());
    EXPECT_EQ(backend_->interrupts, 1);

    // Cancelling after the call released its claim leaves a later call's claim alone.
    sessions_.with_entry("s", [](SessionEntry& e) {
        e.command_running = true;
        // A token that the finished call does not own: a late cancellation must leave a claim
        // alone unless it is that call's own.
        e.claim_token = 12345;
    });
    cancel.cancel();
    EXPECT_TRUE(running());
}

TEST_F(ExecTest, ACallCancelledBeforeItTakesTheClaimTypesNothing) {
    CancellationToken early;
    early.cancel();
    EXPECT_FALSE(call({{"session_id", "s"}, {"command", "ls"}}, early));
    EXPECT_FALSE(running());

    // Cancelled while another call's command holds the session, which is released later.
    sessions_.with_entry("s", [](SessionEntry& e) {
        e.command_running = true;
        e.claim_token = 999;
    });
    CancellationToken waiting;
    at(500ms, [waiting] { waiting.cancel(); });
    // Would hand the session over if the cancellation were ignored. The call gives up at about 500
    // ms, so the clock never gets this far and the claim with token 999 is still there at the end.
    at(1000ms, [this] { sessions_.clear_command_running("s"); });
    EXPECT_FALSE(call({{"session_id", "s"}, {"command", "ls"}}, waiting));

    EXPECT_EQ(backend_->written(), "");
    EXPECT_EQ(backend_->interrupts, 0) << "Ctrl+C sent to a shell running nothing of this call";
    EXPECT_TRUE(running()) << "the other call's claim stays";
}

// Typing before the first prompt is what must not happen: the prompt appears at 2 s, so a call
// that ended earlier would have typed too soon. Having seen it, the call sets prompt_ready, which
// spares later calls the wait.
TEST_F(ExecTest, MarkerModeWaitsForTheFirstPromptBeforeTyping) {
    sessions_.with_entry("s", [](SessionEntry& e) {
        e.marker_enabled = true;
        e.shell = std::string(platform::INTEGRATED_SHELL);
    });
    output_->state.live["s"].bytes = "starting...";
    at(2000ms, [this] { output_->state.live["s"].bytes += "\x1b]633;A\a$ \x1b]633;B\a"; });
    reply_with("out\r\n\x1b]633;D;0\a");
    const auto out = call({{"session_id", "s"}, {"command", "ls"}});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["state"], "done");
    EXPECT_EQ((*out)["exit_code"], 0);
    EXPECT_TRUE(output_->state.live["s"].prompt_ready);
    EXPECT_GE(clock_.elapsed(), 2000ms);
}

// The buffer holds no prompt marker any more, so only the remembered flag can spare this call the
// wait.
TEST_F(ExecTest, AMarkerModeShellSeenReadyBeforeIsNotWaitedFor) {
    sessions_.with_entry("s", [](SessionEntry& e) {
        e.marker_enabled = true;
        e.shell = std::string(platform::INTEGRATED_SHELL);
    });
    // The prompt has scrolled out of memory since.
    output_->state.live["s"].bytes = "old output";
    output_->state.live["s"].prompt_ready = true;
    reply_with("\x1b]633;D;0\a");
    const auto out = call({{"session_id", "s"}, {"command", "ls"}});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["state"], "done");
    EXPECT_LT(clock_.elapsed(), PROMPT_WAIT / 2);
}

// Only the newest 4 KiB, 4096 bytes, are searched for an earlier prompt. With 2000 bytes after it
// the prompt is found; with 5000 it is not, and the call waits out PROMPT_WAIT before it types.
// That row still ends with prompt_ready set, so the wait is not repeated.
TEST_F(ExecTest, APromptDrawnBeforeTheCallCountsAmongTheNewestOutput) {
    sessions_.with_entry("s", [](SessionEntry& e) {
        e.marker_enabled = true;
        e.shell = std::string(platform::INTEGRATED_SHELL);
    });
    reply_with("\x1b]633;D;0\a");
    struct Case {
        const char* name;
        std::size_t output_after_prompt;
        bool waited;
    } cases[] = {
        {"prompt last", 0, false},
        {"a screen of output after it", 2000, false},
        {"beyond the newest 4 KiB", 5000, true},
    };
    for (const auto& c : cases) {
        clock_.restart();
        // Also clears prompt_ready, which the previous row left set; otherwise the last row would
        // skip the wait it is meant to show.
        output_->state.live["s"] = {};
        output_->state.live["s"].bytes = std::string(1 << 20, 'o') + "\x1b]633;A\a$ \x1b]633;B\a" +
                                         std::string(c.output_after_prompt, 'x');
        const auto out = call({{"session_id", "s"}, {"command", "ls"}});
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ((*out)["state"], "done") << c.name;
        EXPECT_EQ(clock_.elapsed() >= PROMPT_WAIT, c.waited) << c.name;
        EXPECT_TRUE(output_->state.live["s"].prompt_ready) << c.name;
    }
}

// Only the route's definition is read and its handler never runs, which is why null pointers are
// enough for the rest of the context. The exact length makes any edit of the description show up
// here.
TEST(ExecDefinition, TheDescriptionIsTheAdvertisedText) {
    test::TempDir dir;
    const auto route = terminal_execute_route(TerminalToolContext{
        session_log_open(dir.path()), new_session_manager(), nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(route.description.size(), 1354u);
    // The wait interrupts a command at its deadline; the description must not tell the client
    // to keep reading a command that was stopped.
    const auto& text = route.description;
    EXPECT_EQ(text.find("partial/timeout"), std::string::npos);
    EXPECT_NE(text.find("timeout means the command was interrupted (Ctrl+C) at the deadline "
                        "and `still_running=false`"),
              std::string::npos);
    EXPECT_NE(text.find("partial means text is a PREFIX and `still_running=true`"),
              std::string::npos);
    // session_id is not in the required list, although the calls in these tests pass it.
    EXPECT_EQ(route.input_schema["required"], json::array({"command"}));
    EXPECT_EQ(route.input_schema["properties"]["considered"]["items"]["type"], "string");
}

}  // namespace
}  // namespace tarnwick::terminal
