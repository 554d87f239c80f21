// The session manager with real shells in real pseudo consoles: commands and their end
// markers, resizing, interrupting, closing, the end of a shell's output, the kinds a client
// may ask for, unknown ids, and the cap of 16 sessions.
#include "tools/terminal/mod.h"
#include "support/posix_shell.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/pty_session.h"
#include "support/log_capture.h"
#include "tools/terminal/idle.h"
#include "tools/terminal/shell_integration.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using test::close_all;
using test::OutputCollector;
using test::run_coro;

// One integrated bash session through the manager.
class BashSession : public ::testing::Test {
  protected:
    // The shell's prompt must have appeared before a test types its first command. The ASSERTs in
    // open() count against SetUp, so gtest does not run the test body when the shell fails to
    // start.
    void SetUp() override {
        TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
        open(OpenSessionRequest{});
    }
    // gtest runs this even after a failed SetUp. It works on the manager's table, not on session_,
    // so it also reaches a session whose collector a second open() has replaced.
    void TearDown() override { close_all(manager_); }

    // Replaces session_, and with it what id(), write(), run() and backend() work on. The earlier
    // session stays in the manager's table until TearDown.
    void open(OpenSessionRequest request) {
        session_ = test::open_session(manager_, std::move(request));
        ASSERT_TRUE(session_);
        ASSERT_TRUE(test::wait_prompt(*session_)) << session_->output;
    }

    // Needs a successful open() first, since session_ is dereferenced unchecked. The reference
    // ends with the next open().
    const std::string& id() const { return session_->session_id; }

    // Sends the bytes exactly as given. A caller that wants a command to run must add the "\r"
    // itself.
    void write(const std::string& bytes) {
        auto written = run_coro(manager_.write_session(id(), bytes));
        ASSERT_TRUE(written) << written.error().to_string();
    }

    // Runs one command line; the end marker that follows it and the output up to there.
    std::optional<ExecEndMarker> run(const std::string& line, std::string* output = nullptr) {
        // Taken before the write, so that the end marker of an earlier command or of the first
        // prompt cannot be mistaken for this one's.
        std::size_t from = session_->output.size();
        // "\r" is what the Enter key sends to a terminal.
        write(line + "\r");
        auto marker = session_->read_until_marker(from);
        // Filled in even when no marker came, so that a failing ASSERT in the test can print what
        // the shell did write.
        if (output) *output = session_->output.substr(from);
        return marker;
    }

    // Uses EXPECT and a null return because gtest's ASSERT macros work only in functions that
    // return void.
    std::shared_ptr<TerminalBackend> backend() {
        auto b = manager_.session_backend(id(), false);
        EXPECT_TRUE(b);
        return b ? *b : nullptr;
    }

    // Must stay above manager_, whose initializer calls setup_.manager_options(). Members are
    // destroyed in reverse order, so the setup also outlives the manager.
    test::ShellSetup setup_;
    SessionManager manager_ = new_session_manager(setup_.manager_options());
    // Empty until open() succeeds. A test that opens again puts a new collector here.
    std::optional<OutputCollector> session_;
};

// Follows a command from typed line to end marker, then checks the status that the marker carries
// for a failing, a succeeding and an empty line.
TEST_F(BashSession, CommandOutputAndEndMarkerWithStatus) {
    std::string out;
    auto marker = run("echo hi", &out);
    ASSERT_TRUE(marker) << out;
    EXPECT_EQ(marker->exit_status, 0);
    // The command's own output comes after the start marker and before the end marker.
    auto started = out.find("\x1b]633;C\x07");
    ASSERT_NE(started, std::string::npos) << out;
    // The search starts at the start marker because the terminal's echo of the typed line can also
    // hold "hi\r\n", as the tail of "echo hi\r\n". Without that bound the check could pass on the
    // echo alone.
    EXPECT_NE(out.substr(started, marker->end - started).find("hi\r\n"), std::string::npos) << out;
    EXPECT_EQ(session_->foreign_chunks, 0u);

    struct Case {
        std::string line;
        std::optional<std::int32_t> status;
    };
    // All three lines go to the same shell. The parentheses in "(exit 3)" run exit in a subshell,
    // so the status is 3 while the session's shell lives on for the next line. An empty line runs
    // no command, so its marker comes without a status.
    for (const Case& c : {Case{"(exit 3)", 3}, Case{"true", 0}, Case{"", std::nullopt}}) {
        auto m = run(c.line);
        ASSERT_TRUE(m) << c.line;
        EXPECT_EQ(m->exit_status, c.status) << c.line;
    }
}

TEST_F(BashSession, FalseGivesNonZeroStatus) {
    auto marker = run("false");
    ASSERT_TRUE(marker);
    // A marker may lack a status, as after an empty line, so the optional is checked before the
    // next line dereferences it.
    ASSERT_TRUE(marker->exit_status);
    EXPECT_NE(*marker->exit_status, 0);
}

// "stty size" prints rows and then columns as the kernel's terminal holds them, so it proves that
// the size reached the console and not just the manager's records.
TEST_F(BashSession, DefaultSizeAndResize) {
    std::string out;
    ASSERT_TRUE(run("stty size", &out));
    EXPECT_NE(out.find("24 80\r\n"), std::string::npos) << out;

    // Rows come first, then columns: resize(30, 100) must read back as "30 100". The shell keeps
    // running, and the next command sees the new size.
    backend()->resize(30, 100);
    ASSERT_TRUE(run("stty size", &out));
    EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;
}

// Opens a second session beside the one from SetUp. From here on run() talks to the new one, which
// must start at 40 by 120 without any resize.
TEST_F(BashSession, OpensWithRequestedSize) {
    OpenSessionRequest request;
    request.rows = 40;
    request.cols = 120;
    open(request);
    std::string out;
    ASSERT_TRUE(run("stty size", &out));
    EXPECT_NE(out.find("40 120\r\n"), std::string::npos) << out;
}

TEST_F(BashSession, InterruptStopsRunningCommand) {
    // Every search below starts here, so the end marker must belong to the sleep and not to the
    // prompt before it.
    std::size_t from = session_->output.size();
    write("sleep 100\r");
    ASSERT_TRUE(session_->read_until_contains("\x1b]633;C\x07", from));
    // The start marker comes just before sleep runs; a Ctrl+C that lands before that is
    // lost, so interrupt again until the command has ended, as a person would.
    auto deadline = std::chrono::steady_clock::now() + test::SESSION_WAIT;
    std::optional<ExecEndMarker> marker;
    while (!marker && std::chrono::steady_clock::now() < deadline) {
        backend()->interrupt();
        // Waits up to 200 ms for the end marker before the next interrupt. The result is dropped
        // because the line after it looks for the marker again, which also covers a marker that
        // arrived at the last moment.
        session_->read_until(
            [&](const std::string&) { return session_->end_marker(from).has_value(); },
            std::chrono::milliseconds(200));
        marker = session_->end_marker(from);
    }
    ASSERT_TRUE(marker) << session_->output;
    // Shells report a command killed by a signal as 128 plus the signal's number. SIGINT is 2, so
    // the status is 130.
    EXPECT_EQ(marker->exit_status, 130);
}

// Closing must take down the whole session: the output ends, the shell exits, and so does a job
// the shell had put in the background.
TEST_F(BashSession, CloseEndsShellAndItsJobs) {
    std::size_t from = session_->output.size();
    // "$!" is the process id of the newest background job, printed so that the test can watch that
    // process from outside the shell.
    write("sleep 100 & echo JOB=$!\r");
    // The echo of the typed line shows "JOB=$!", which has no digits and cannot match. Requiring
    // "\r\n" after the digits makes sure that the whole number has arrived, not just its first
    // part.
    std::regex job_re("JOB=([0-9]+)\r\n");
    ASSERT_TRUE(session_->read_until([&](const std::string& out) {
        return std::regex_search(out.substr(from), job_re);
    })) << session_->output;
    std::smatch m;
    // A named string, because the smatch holds iterators into the text it searched. They would
    // dangle with a temporary.
    std::string tail = session_->output.substr(from);
    std::regex_search(tail, m, job_re);
    int job = std::stoi(m[1]);
    // shell_pid() is reached through PtyBackend, hence the cast. The pointer also keeps the
    // backend alive after its entry has left the table, so the pid can still be asked for below.
    auto pty = std::dynamic_pointer_cast<PtyBackend>(backend());
    ASSERT_TRUE(pty);

    // Takes the entry out of the table and hands it over. The backend is then closed through that
    // entry, since id() no longer leads to it.
    auto entry = manager_.remove_session(id(), SessionEnd{SessionEnd::Cause::ClosedByClient});
    ASSERT_TRUE(entry);
    entry->backend->close();
    EXPECT_TRUE(session_->read_to_end());
    EXPECT_TRUE(test::process_ends(pty->shell_pid()));
    // The job is a process of its own that would sleep for 100 seconds, so its early end shows
    // that close() reaches beyond the shell itself.
    EXPECT_TRUE(test::process_ends(job));
    // A closed backend reports no exit status, and closing again is harmless.
    EXPECT_EQ(entry->backend->exit_status(), std::nullopt);
    entry->backend->close();
    EXPECT_FALSE(manager_.session_info(id()));
    EXPECT_FALSE(manager_.has_session(id()));
}

TEST_F(BashSession, OutputJustBeforeExitIsDeliveredAndStatusKept) {
    // Output taken more slowly than the shell writes it: when the shell ends, the output
    // channel is full and the console still holds the rest. Reading then pauses for longer
    // than the reaper needs to notice the end; all of the output must still arrive.
    constexpr std::size_t BURST = 2 * 1024 * 1024;
    // Held for the whole test, so that the pid and the exit status can be read after the shell has
    // gone.
    auto pty = std::dynamic_pointer_cast<PtyBackend>(backend());
    ASSERT_TRUE(pty);
    // head sends 2097152 zero bytes and tr turns each into an "x", which gives output that can be
    // counted. The doubled backslash in the C++ text reaches the shell as '\0'. "exit 3" then ends
    // the session's own shell.
    write("head -c " + std::to_string(BURST) + " /dev/zero | tr '\\0' x; exit 3\r");
    auto deadline = std::chrono::steady_clock::now() + test::SESSION_WAIT;
    // A wait of zero seconds makes this a plain poll for the shell's end. The deadline keeps a
    // shell that never ends from holding the test forever.
    while (!test::process_ends_within(pty->shell_pid(), std::chrono::seconds(0)) &&
           std::chrono::steady_clock::now() < deadline) {
        OutputChunk chunk;
        // Takes at most one chunk a round, and the short sleep below holds the reader back
        // further. Reading at full speed would drain the channel and never produce the case under
        // test.
        if (session_->rx.recv_for(chunk, std::chrono::milliseconds(100)) ==
            async::ChannelStatus::Value)
            session_->output += chunk.data;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // This is the long pause described above. Nothing is read during it, so output still waiting
    // must survive the shell's end being noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(session_->read_to_end());
    // Counting starts at the last start marker because the echo of the typed line holds "x" too,
    // in the tr argument and in "exit".
    auto started = session_->output.rfind("\x1b]633;C\x07");
    ASSERT_NE(started, std::string::npos);
    // Expects 2097152 from the burst plus one from the word "exit", so 2097153. A single lost or
    // repeated byte of the burst fails the test.
    EXPECT_EQ(std::count(session_->output.begin() + static_cast<std::ptrdiff_t>(started),
                         session_->output.end(), 'x'),
              // "exit" is printed as the shell leaves.
              static_cast<std::ptrdiff_t>(BURST) + 1);
    // The code is in place by the time the output has ended.
    EXPECT_EQ(pty->exit_status(), 3);
}

// Checks the defaults of a fresh session from three sides, the info snapshot, the table entry and
// the backend, then sets and clears the two fields that have setters.
TEST_F(BashSession, SnapshotOfNewSession) {
    EXPECT_TRUE(manager_.has_session(id()));
    auto info = manager_.session_info(id());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, "pty");
    EXPECT_EQ(info->label, platform::INTEGRATED_SHELL == "pwsh" ? "PowerShell" : "bash");
    EXPECT_EQ(info->shell, std::string(platform::INTEGRATED_SHELL));
    EXPECT_FALSE(info->held_by_human || info->command_running || info->approval_required);
    EXPECT_TRUE(info->approval_grants.empty() && info->plan.empty());
    EXPECT_FALSE(info->pending_approval || info->goal || info->last_exit_code);
    bool marker = false;
    std::string nonce;
    // The callback copies the values out, so the checks below do not need a reference into the
    // table. The returned true says that the id was found.
    EXPECT_TRUE(manager_.with_entry(id(), [&](SessionEntry& e) {
        marker = e.marker_enabled;
        nonce = e.marker_nonce;
    }));
    EXPECT_TRUE(marker);
    EXPECT_TRUE(backend()->has_shell_integration());
    // The nonce is 32 lower-case hex digits, which is 16 bytes.
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{32}"))) << nonce;
    // The entry and the backend each give out the nonce, and the two must agree.
    EXPECT_EQ(backend()->marker_nonce(), nonce);
    EXPECT_EQ(backend()->send_break(std::chrono::milliseconds(250)).error().text(),
              "break is a serial-line signal — this session has no serial line");

    // The code can be set and also taken back: nullopt returns the snapshot to "no exit code",
    // which differs from a code of 0.
    manager_.set_last_exit_code(id(), 4);
    EXPECT_EQ(manager_.session_info(id())->last_exit_code, 4);
    manager_.set_last_exit_code(id(), std::nullopt);
    EXPECT_FALSE(manager_.session_info(id())->last_exit_code);
    // Sets the flag directly in the entry, because no command is run here. clear_command_running()
    // must then show in the next snapshot.
    manager_.with_entry(id(), [](SessionEntry& e) { e.command_running = true; });
    manager_.clear_command_running(id());
    EXPECT_FALSE(manager_.session_info(id())->command_running);
}

// Shows how kind, target and inject_marker together decide what a session reports. Integration
// appears only where the integrated shell is opened by default and the marker is wanted.
TEST(SessionManager, KindsLabelsAndMarkerFlag) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::ShellSetup setup;
    auto manager = new_session_manager(setup.manager_options());
    struct Case {
        std::string kind;
        std::string target;
        bool inject_marker;
        std::string want_kind;
        std::string want_label;
        std::string want_shell;
        bool want_marker;
    };
    const std::string integrated(platform::INTEGRATED_SHELL);
    // An empty kind becomes "pty". Asking for "bash" by name gives the shell's label but an
    // "unknown" shell without a marker. A target is labelled by the last part of its path, so
    // "/bin/cat" becomes "cat".
    const Case cases[] = {
        {"", "", true, "pty", integrated, integrated, true},
        {"bash", "", true, "bash", integrated, "unknown", false},
        {"pty", "", false, "pty", integrated, integrated, false},
        {"shell", "/bin/cat", true, "shell", "cat", "unknown", false},
        {"pty", "/bin/cat", true, "pty", "cat", "unknown", false},
    };
    for (const auto& c : cases) {
        OpenSessionRequest request;
        request.kind = c.kind;
        request.target = c.target;
        request.inject_marker = c.inject_marker;
        auto opened = test::open_session(manager, request);
        ASSERT_TRUE(opened) << c.kind;
        auto info = manager.session_info(opened->session_id);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->kind, c.want_kind) << c.kind;
        EXPECT_EQ(info->label, c.want_label) << c.kind << " " << c.target;
        EXPECT_EQ(info->shell, c.want_shell) << c.kind << " " << c.target;
        // Starts as the opposite of the expected value, so the check below fails if the callback
        // never runs.
        bool marker = !c.want_marker;
        std::string nonce;
        bool integrated = false;
        manager.with_entry(opened->session_id, [&](SessionEntry& e) {
            marker = e.marker_enabled;
            nonce = e.marker_nonce;
            integrated = e.backend->has_shell_integration();
        });
        EXPECT_EQ(marker, c.want_marker) << c.kind << " " << c.target;
        // A nonce exists exactly when the backend has shell integration.
        EXPECT_EQ(nonce.empty(), !integrated) << c.kind << " " << c.target;
    }
    // The five sessions pile up during the loop, which stays below the cap of 16, and are closed
    // together here.
    close_all(manager);
}

// A refused open leaves no entry but still consumes a number, so ids are not reused after a
// failure.
TEST(SessionManager, RefusedKindsUseUpAnIdAndLeaveTheTable) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::ShellSetup setup;
    auto manager = new_session_manager(setup.manager_options());
    struct Case {
        std::string kind;
        std::string text;
    };
    // Kind names are case-sensitive, so "PTY" is refused like "telnet". "serial" is a known kind
    // and fails later, because no port is called "x".
    const Case cases[] = {
        {"PTY", "Invalid parameters: unknown terminal kind 'PTY' (expected pty|ssh|serial)"},
        {"telnet", "Invalid parameters: unknown terminal kind 'telnet' (expected pty|ssh|serial)"},
        {"serial", "Serial port not found: x: "},
    };
    for (const auto& c : cases) {
        OpenSessionRequest request;
        request.kind = c.kind;
        request.target = "x";
        auto opened = run_coro(manager.open_session(request));
        ASSERT_FALSE(opened) << c.kind;
        // A missing port's text ends with the platform's own words.
        EXPECT_TRUE(opened.error().to_string().starts_with(c.text)) << opened.error().to_string();
    }
    EXPECT_TRUE(manager.list_sessions().empty());

    OpenSessionRequest cat;
    cat.target = "cat";
    auto opened = test::open_session(manager, cat);
    ASSERT_TRUE(opened);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(opened->session_id, m, std::regex("term-[0-9a-f]{6}-([0-9]+)")))
        << opened->session_id;
    // Numbering starts at 0. The three refused opens took 0, 1 and 2, so the first session that
    // opens ends in "-3".
    EXPECT_EQ(m[1], std::to_string(std::size(cases)));
    manager.remove_session(opened->session_id, SessionEnd{})->backend->close();
}

TEST(SessionManager, FailedSpawnNamesTheStep) {
    test::ShellSetup setup;
    auto manager = new_session_manager(setup.manager_options());
    OpenSessionRequest request;
    request.target = "no-such-shell-anywhere";
    auto opened = run_coro(manager.open_session(request));
    ASSERT_FALSE(opened);
    // The start step names the system call on POSIX (exec); on Windows the search names the
    // program it did not find, which never reaches CreateProcessW by its bare name.
    const std::string step =
        platform::INTEGRATED_SHELL_STYLE == platform::ShellIntegrationStyle::Bash
            ? "exec "
            : "no-such-shell-anywhere: no such program on the search path";
    EXPECT_TRUE(opened.error().to_string().starts_with("Internal error: spawn: " + step))
        << opened.error().to_string();
    // A spawn that fails must not leave a half-made entry in the table.
    EXPECT_TRUE(manager.list_sessions().empty());
}

// Works on the table alone: the entries are pushed in by hand without a backend, so no shell is
// started.
TEST(SessionManager, RemembersHowTheNewestEndedSessionsEnded) {
    auto manager = new_session_manager();
    const auto id = [](std::size_t i) { return "term-aaaaaa-" + std::to_string(i); };
    // Ends one session more than the manager remembers. Exactly one record, that of session 0, has
    // to make way. The index doubles as the exit code, so each record can be told apart.
    for (std::size_t i = 0; i <= ENDED_SESSIONS_KEPT; ++i) {
        manager.with_entries([&](std::vector<SessionEntry>& table) {
            SessionEntry entry;
            entry.id = id(i);
            table.push_back(std::move(entry));
        });
        EXPECT_FALSE(manager.session_end(id(i))) << "open";
        ASSERT_TRUE(
            manager.remove_session(id(i), SessionEnd{.cause = SessionEnd::Cause::ShellEnded,
                                                     .exit_code = static_cast<std::int32_t>(i)}));
        // A second removal finds nothing and leaves the record as it is.
        EXPECT_FALSE(manager.remove_session(id(i), SessionEnd{}));
    }
    EXPECT_FALSE(manager.session_end(id(0))) << "the oldest record goes first";
    // Session 1 is the oldest record still kept, so a limit that is one too small would fail here.
    EXPECT_EQ(manager.session_end(id(1))->exit_code, 1);
    EXPECT_EQ(manager.session_end(id(ENDED_SESSIONS_KEPT))->exit_code,
              static_cast<std::int32_t>(ENDED_SESSIONS_KEPT));
}

// Calls that return a result all give the same "not found" text, while the others quietly do
// nothing or come back empty.
TEST(SessionManager, UnknownIds) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    auto manager = new_session_manager();
    const std::string want = "Session not found: term-000000-9";
    const std::string id = "term-000000-9";
    EXPECT_EQ(manager.touch_session(id).error().to_string(), want);
    EXPECT_EQ(manager.session_backend(id, true).error().to_string(), want);
    EXPECT_EQ(manager.session_backend(id, false).error().to_string(), want);
    EXPECT_EQ(manager.session_approval_grants(id).error().to_string(), want);
    EXPECT_EQ(run_coro(manager.write_session(id, "x")).error().to_string(), want);
    manager.set_last_exit_code(id, 1);
    manager.clear_command_running(id);
    // Also shows that the two setters above did not create an entry for the unknown id.
    EXPECT_FALSE(manager.session_info(id));
    EXPECT_FALSE(manager.remove_session(id, SessionEnd{}));
    EXPECT_FALSE(manager.session_end(id)) << "nothing is remembered for an id never in the table";
    EXPECT_FALSE(manager.with_entry(id, [](SessionEntry&) {}));
}

// Opens `count` cheap sessions (cat in a console), `step` apart on `clock`.
std::vector<OutputCollector> open_cats(const SessionManager& manager, test::ManualClock& clock,
                                       std::size_t count, std::chrono::seconds step) {
    std::vector<OutputCollector> sessions;
    for (std::size_t i = 0; i < count; ++i) {
        OpenSessionRequest request;
        request.target = "cat";
        auto opened = test::open_session(manager, request);
        // Stops at the first open that fails. Callers compare the size of the result with the
        // count they asked for.
        if (!opened) break;
        sessions.push_back(std::move(*opened));
        // Advances after each open, so session i is opened at i times step, and the clock ends at
        // count times step.
        clock.advance(step);
    }
    return sessions;
}

// Keeps the order of list_sessions(), in which the tests expect the earliest session at the front
// and the newest at the back.
std::vector<std::string> listed_ids(const SessionManager& manager) {
    std::vector<std::string> ids;
    for (const auto& s : manager.list_sessions()) ids.push_back(s.id);
    return ids;
}

// The sessions open at seconds 0 to 15 and the clock then stands at 16. Touching session 0 moves
// it to 16, so session 1, last active at second 1, is the least recent. Its idle time is 16 - 1 =
// 15 seconds, the 15'000 ms expected below.
TEST(SessionCap, SeventeenthOpenEvictsLeastRecentlyActive) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::ShellSetup setup;
    test::ManualClock clock;
    auto manager = new_session_manager(setup.manager_options(clock.fn()));
    auto& sinks = test::NotificationLog::instance();
    // The closed-session records are not tied to one manager, so any left by earlier tests are
    // drained first.
    take_closed_sessions();
    test::LogCapture logs("terminal");

    auto sessions = open_cats(manager, clock, SESSION_CAP, std::chrono::seconds(1));
    ASSERT_EQ(sessions.size(), SESSION_CAP);
    // Touching the oldest protects it; listing and output do not count as activity.
    ASSERT_TRUE(manager.touch_session(sessions[0].session_id));
    manager.list_sessions();
    const std::string victim = sessions[1].session_id;

    OpenSessionRequest request;
    request.target = "cat";
    // Opened through the manager directly, because the test checks the fields of its reply,
    // evicted_count among them.
    auto opened = run_coro(manager.open_session(request));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, "pty");
    EXPECT_EQ(opened->label, "cat");
    EXPECT_EQ(opened->evicted_count, 1u);

    // One session left and one came, so the table is still at the cap, with the touched session in
    // front and the new one last.
    auto ids = listed_ids(manager);
    EXPECT_EQ(ids.size(), SESSION_CAP);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), victim), 0);
    EXPECT_EQ(ids.front(), sessions[0].session_id);
    EXPECT_EQ(ids.back(), opened->id);
    // The evicted backend was closed: its output ends.
    EXPECT_TRUE(sessions[1].read_to_end());
    EXPECT_EQ(manager.session_end(victim),
              (SessionEnd{SessionEnd::Cause::EvictedForRoom, "session cap (16) reached"}));
    EXPECT_FALSE(manager.session_end(sessions[0].session_id)) << "still open";

    // The same eviction must be reported in step in four places: the remembered end above, this
    // notification, the closed-session record and the log line.
    auto notes = sinks.evictions_of(victim);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["cause"], "cap");
    EXPECT_EQ(notes[0]["limit"], 16);
    ASSERT_EQ(notes[0]["sessions"].size(), 1u);
    EXPECT_EQ(notes[0]["sessions"][0]["reason"], "session cap (16) reached");
    EXPECT_EQ(notes[0]["sessions"][0]["label"], "cat");
    EXPECT_EQ(notes[0]["sessions"][0]["kind"], "pty");
    EXPECT_EQ(notes[0]["sessions"][0]["idle_ms"], 15'000);

    auto closed = take_closed_sessions();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0],
              (ClosedSessionRecord{victim, "cat", "pty", 15'000, "session cap (16) reached"}));
    // Taking the records empties the list, so a second call finds nothing.
    EXPECT_TRUE(take_closed_sessions().empty());
    auto lines = logs.messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "terminal: closed " + victim +
                            " (cat, 15s since last output) — session cap (16) reached"),
              lines.end());

    close_all(manager);
}

// With equal activity times the front of the table loses. The seventeenth open evicts session 0,
// and session 1 moves to the front.
TEST(SessionCap, TiesGoToTheFrontOfTheTable) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::ShellSetup setup;
    test::ManualClock clock;
    auto manager = new_session_manager(setup.manager_options(clock.fn()));
    // A clock that never moves: every session has the same instants.
    auto sessions = open_cats(manager, clock, SESSION_CAP + 1, std::chrono::seconds(0));
    // The evicted session still counts here, because its collector was handed out before the
    // eviction.
    ASSERT_EQ(sessions.size(), SESSION_CAP + 1);
    auto ids = listed_ids(manager);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), sessions[0].session_id), 0);
    EXPECT_EQ(ids.front(), sessions[1].session_id);
    // Drops the record of this eviction so that a later test does not find it.
    take_closed_sessions();
    close_all(manager);
}

// A program that never reads its terminal, so the console's input queue fills up.
class WedgedSession : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
        script_ = dir_ / "never-reads";
        // exec replaces the shell with sleep, so no process is left that would read the terminal's
        // input.
        test::write_file(script_, "#!/bin/sh\nexec sleep 100\n");
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        auto options = setup_.manager_options();
        // Short limits keep the wedged write brief. The 2 second chunk_timeout is the figure that
        // the timeout message quotes.
        options.pty.write_limits.chunk_deadline = std::chrono::milliseconds(300);
        options.pty.write_limits.chunk_timeout = std::chrono::seconds(2);
        // Replaces the default manager, which holds no sessions yet, with one that has these
        // limits.
        manager_ = new_session_manager(options);
        OpenSessionRequest request;
        request.target = script_.string();
        session_ = test::open_session(manager_, request);
        ASSERT_TRUE(session_);
    }
    void TearDown() override { close_all(manager_); }

    // setup_ and dir_ come before the manager, so the directory with the script is removed only
    // after the manager has gone.
    test::ShellSetup setup_;
    test::TempDir dir_;
    std::filesystem::path script_;
    SessionManager manager_ = new_session_manager();
    std::optional<OutputCollector> session_;
};

// Takes one backend through three stages: a write that is in flight, the same write timing out,
// and the cooldown that follows. The order matters, since each refusal depends on the state the
// step before it left.
TEST_F(WedgedSession, InFlightAndCooldownTextsInsteadOfBlocking) {
    auto backend = manager_.session_backend(session_->session_id, true);
    ASSERT_TRUE(backend);
    std::string lines;
    // 4096 lines of 64 bytes make 262144 bytes, meant to be far more than the console's input
    // queue takes when nobody reads.
    for (int i = 0; i < 4096; ++i) lines += std::string(63, 'x') + "\n";

    // Admission happens at the call; the write itself runs once awaited.
    auto first = (*backend)->write_async(lines);
    // The first write has been admitted but not yet awaited, and it already holds the slot. The
    // second is refused rather than queued behind it.
    auto second = run_coro(manager_.write_session(session_->session_id, "y\n"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              "Internal error: pty write already in flight (previous write wedged on a full "
              "input queue)");

    // Awaiting the first write runs it: it fills the queue, makes no progress and gives up after
    // the 2 second limit.
    auto wedged = run_coro(std::move(first));
    ASSERT_FALSE(wedged);
    EXPECT_EQ(wedged.error().text(), "pty write timed out after 2s (input queue full)");

    // After the timeout a further write is refused with the cooldown text and is not given another
    // attempt at the full queue.
    auto third = run_coro(manager_.write_session(session_->session_id, "z\n"));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().to_string(),
              "Internal error: pty write in cooldown after a timeout (input queue wedged)");
    // Interrupt still returns although the input is wedged.
    (*backend)->interrupt();
}

TEST_F(WedgedSession, EmptyWriteSucceedsAndNoIntegrationForOtherPrograms) {
    auto backend = manager_.session_backend(session_->session_id, true);
    ASSERT_TRUE(backend);
    // An empty write has no bytes to queue, so it succeeds even though the program never reads.
    EXPECT_TRUE(run_coro((*backend)->write_async("")));
    EXPECT_FALSE((*backend)->has_shell_integration());
    // The program is still running, so there is no status yet.
    EXPECT_EQ((*backend)->exit_status(), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::terminal
