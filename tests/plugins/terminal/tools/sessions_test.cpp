// The session tools: terminal_open with a real shell, and the control tools against scripted
// backends (argument rules, the not-found help first, what reaches the backend, the close
// sequence and its events).
#include "plugins/terminal/tools/sessions.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "async/blocking.h"
#include "plugins/terminal/tools/connections.h"
#include "plugins/terminal/tools/ctx.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/posix_shell.h"
#include "support/temp_dir.h"
#include "tools/terminal/idle.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using nlohmann::json;

// Tool calls in a test see each other's effects because they share this fixture's manager, event
// bus and output store. Fake sessions exercise the control tools without a process, and real
// shells are opened through terminal_open itself.
class SessionToolsTest : public ::testing::Test {
  protected:
    // The receiver subscribes before a test makes its first call, so notes() can report what that
    // call publishes.
    SessionToolsTest() {
        output_->state.spill_folder = dir_ / "spill";
        notifications_ =
            std::make_shared<async::BroadcastReceiver<json>>(events_->subscribe_notifications());
    }

    // Built anew for each call. The shared members carry state from one call to the next, while
    // the DiagRing and the counter, starting at 1 << 20 = 1048576, begin fresh each time.
    TerminalToolContext context() {
        return TerminalToolContext{session_log_open(dir_ / "sessions"),
                                   sessions_,
                                   events_,
                                   output_,
                                   std::make_shared<DiagRing>(),
                                   std::make_shared<std::atomic<std::uint64_t>>(1 << 20),
                                   pre_restart_,
                                   connections_};
    }

    ~SessionToolsTest() override {
        // Ends the drainers that opens started, then waits for them.
        test::close_all(sessions_);
        // This has to follow close_all: a drainer runs until its session's output ends, so joining
        // first would wait on shells that are still open.
        pool_.join();
    }

    // Runs the call on a pool that outlives it: terminal_open leaves its drainer running there.
    ToolOutcome call(ToolRoute (*build)(const TerminalToolContext&), json args) {
        // The route stays in scope until get() returns, which keeps the handler and whatever it
        // captured alive while its coroutine runs.
        const auto route = build(context());
        // Blocks the test thread until the handler ends and rethrows here if it threw. The empty
        // second argument is a token that nobody cancels.
        return boost::asio::co_spawn(pool_, route.handler(std::move(args), {}),
                                     boost::asio::use_future)
            .get();
    }

    // The dump is evaluated only when the expectation fails, which is when a value exists. An
    // unexpected success then yields "" so that the caller's comparison fails too, without reading
    // an absent error.
    std::string error_of(ToolRoute (*build)(const TerminalToolContext&), json args) {
        const auto out = call(build, std::move(args));
        EXPECT_FALSE(out) << out->dump();
        return out ? "" : out.error().to_string();
    }

    // Every notification published since the last call.
    std::vector<json> notes() {
        // Reading empties the receiver, so a call whose result is ignored serves to discard the
        // backlog.
        std::vector<json> out;
        for (auto r = notifications_->try_recv(); r.has_value(); r = notifications_->try_recv())
            out.push_back(*r.value);
        return out;
    }

    // Registers the session directly, bypassing terminal_open. The test keeps its own reference to
    // the backend, so it can still inspect it after a close has removed the session from the
    // manager.
    std::shared_ptr<test::FakeBackend> fake(const std::string& id, std::string kind = "pty") {
        auto backend = std::make_shared<test::FakeBackend>();
        test::insert_fake_session(sessions_, id, backend, std::move(kind));
        return backend;
    }

    // Declared first because later members build their paths from it. Destruction runs in reverse,
    // so the folder outlives them.
    test::TempDir dir_;
    std::shared_ptr<PreRestartRegistry> pre_restart_ =
        std::make_shared<PreRestartRegistry>(dir_ / std::string(PRE_RESTART_FILE_NAME));
    std::shared_ptr<const SavedConnectionsStore> connections_ =
        std::make_shared<const SavedConnectionsStore>(dir_ / std::string(CONNECTIONS_FILE_NAME));
    test::ShellSetup shell_;
    // Takes its options from shell_, which therefore has to be declared above it.
    SessionManager sessions_ = new_session_manager(shell_.manager_options());
    std::shared_ptr<EventBus> events_ = event_bus_new();
    SharedOutput output_ = std::make_shared<OutputStore>();
    std::shared_ptr<async::BroadcastReceiver<json>> notifications_;
    // Declared last and so destroyed first, while the objects its coroutines use still exist.
    boost::asio::thread_pool pool_{2};
};

TEST_F(SessionToolsTest, EveryToolNamingASessionAnswersAnUnknownOneWithTheHelpFirst) {
    // The write and resize calls also carry values those tools refuse, break_ms 0 and rows
    // 99999999. Getting the session error anyway shows that the lookup comes before the other
    // argument checks.
    const std::pair<ToolRoute (*)(const TerminalToolContext&), json> calls[] = {
        {terminal_select_route, {{"session_id", "nope"}}},
        {terminal_close_route, {{"session_id", "nope"}}},
        {terminal_write_route, {{"session_id", "nope"}, {"break_ms", 0}}},
        {terminal_resize_route, {{"session_id", "nope"}, {"rows", 99999999}}},
    };
    for (const auto& [build, args] : calls)
        EXPECT_TRUE(
            error_of(build, args).starts_with("Invalid parameters: Session not found: nope."));
    // An id of the wrong type is reported just like an absent one: 7 is not converted to "7" and
    // looked up.
    for (const auto& [build, args] : calls)
        EXPECT_EQ(error_of(build, {{"session_id", 7}}),
                  "Invalid parameters: missing required field: session_id");
}

TEST_F(SessionToolsTest, ListAndSelect) {
    // An empty manager gives an empty array rather than an error, and an argument the tool does
    // not know is ignored.
    EXPECT_EQ(*call(terminal_list_route, {{"anything", 1}}), json::array());
    fake("a");
    fake("b", "ssh");
    const auto list = *call(terminal_list_route, json::object());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "a");
    EXPECT_EQ(list[1]["kind"], "ssh");
    EXPECT_EQ(*call(terminal_select_route, {{"session_id", "b"}}), "OK");
}

TEST_F(SessionToolsTest, WriteChoosesBreakThenBase64ThenData) {
    auto backend = fake("s");
    const auto write = [&](json args) {
        args["session_id"] = "s";
        return call(terminal_write_route, std::move(args));
    };
    // 0 and 5001 sit just outside the two ends of the accepted range.
    EXPECT_EQ(error_of(terminal_write_route, {{"session_id", "s"}, {"break_ms", 0}}),
              "Invalid parameters: break_ms must be 1..=5000 (got 0)");
    EXPECT_EQ(error_of(terminal_write_route, {{"session_id", "s"}, {"break_ms", 5001}}),
              "Invalid parameters: break_ms must be 1..=5000 (got 5001)");
    // 250 is in range, so the break is chosen over data and fails for want of a serial line. There
    // is no falling back to "x", as the empty backend below confirms.
    EXPECT_EQ(
        error_of(terminal_write_route, {{"session_id", "s"}, {"break_ms", 250}, {"data", "x"}}),
        "Internal error: break is a serial-line signal — this session has no serial line");
    EXPECT_EQ(backend->written(), "");

    // "eA==" decodes to the single byte "x", so finding "x" and not "y" shows that data_base64
    // wins over data.
    EXPECT_EQ(*write({{"data_base64", "eA=="}, {"data", "y"}}), "OK");
    EXPECT_EQ(backend->written(), "x");
    // Without its padding the same text is refused, not decoded leniently.
    EXPECT_TRUE(error_of(terminal_write_route, {{"session_id", "s"}, {"data_base64", "eA"}})
                    .starts_with("Invalid parameters: data_base64: "));
    // An empty data_base64 still counts as given: it answers OK and writes no bytes, where a call
    // with no payload at all is an error.
    EXPECT_EQ(*write({{"data_base64", ""}}), "OK");
    // A negative break_ms is passed over as if absent and data is used, whereas 0 is refused
    // above.
    EXPECT_EQ(*write({{"break_ms", -1}, {"data", "dir\r\n"}}), "OK");
    // The backend accumulates: "x" from before, nothing from the empty payload, then "dir\r\n"
    // with its line ending unchanged.
    EXPECT_EQ(backend->written(), "xdir\r\n");
    EXPECT_EQ(error_of(terminal_write_route, {{"session_id", "s"}}),
              "Invalid parameters: missing required field: data");
    EXPECT_EQ(error_of(terminal_write_route, {{"session_id", "s"}, {"data", 5}}),
              "Invalid parameters: missing required field: data");
}

TEST_F(SessionToolsTest, WriteRefusesSessionsAHumanOrTheOperatorGuards) {
    auto backend = fake("s");
    // Sets the flag on the manager's own entry, since no tool call in this test hands control
    // over.
    sessions_.with_entry("s", [](SessionEntry& e) { e.held_by_human = true; });
    EXPECT_EQ(error_of(terminal_write_route, {{"session_id", "s"}, {"data", "rm -rf /\n"}}),
              "A human holds this session (control handed over): s");
    // The human hold is lifted in the same step, so the next refusal can only come from the
    // approval flag.
    sessions_.with_entry("s", [](SessionEntry& e) {
        e.held_by_human = false;
        e.approval_required = true;
    });
    EXPECT_TRUE(error_of(terminal_write_route, {{"session_id", "s"}, {"data", "ls\n"}})
                    .starts_with("Invalid parameters: session s requires the operator's approval"));
    // Checked after both refusals: neither text reached the backend, not even in part.
    EXPECT_EQ(backend->written(), "");
}

TEST_F(SessionToolsTest, ResizeDefaultsAndRefusesSizesThatDoNotFit) {
    auto backend = fake("s");
    // With neither size given, the backend gets 24 rows and 80 columns.
    EXPECT_EQ(*call(terminal_resize_route, {{"session_id", "s"}}), "OK");
    // 40.5 is not a whole number, so rows falls back to 24 instead of being rounded or refused,
    // while cols keeps its 100.
    EXPECT_EQ(*call(terminal_resize_route, {{"session_id", "s"}, {"rows", 40.5}, {"cols", 100}}),
              "OK");
    EXPECT_EQ(error_of(terminal_resize_route, {{"session_id", "s"}, {"rows", 70000}}),
              "Invalid parameters: rows must be 0..=65535 (got 70000)");
    EXPECT_EQ(error_of(terminal_resize_route, {{"session_id", "s"}, {"cols", 65536}}),
              "Invalid parameters: cols must be 0..=65535 (got 65536)");
    // The largest unsigned 64-bit value is reported in full, so it is not wrapped to -1 or cut
    // down to 16 bits on the way to the range check.
    EXPECT_EQ(error_of(terminal_resize_route,
                       {{"session_id", "s"}, {"rows", std::numeric_limits<std::uint64_t>::max()}}),
              "Invalid parameters: rows must be 0..=65535 (got 18446744073709551615)");
    EXPECT_EQ(*call(terminal_resize_route, {{"session_id", "s"}, {"rows", 65535}, {"cols", 132}}),
              "OK");
    using Size = std::pair<std::uint16_t, std::uint16_t>;
    // Only the three accepted calls left a size, as rows then columns. The refused ones never
    // reached the backend.
    EXPECT_EQ(backend->sizes(), (std::vector<Size>{{24, 80}, {24, 100}, {65535, 132}}));
}

TEST_F(SessionToolsTest, CloseRemovesClosesRemembersAndAnnounces) {
    struct Case {
        const char* kind;
        AgentEvent event;
    };
    // Each kind of session has its own closing event. The ids match those the loop builds from
    // "s-" and the kind.
    const Case cases[] = {
        {"pty", AgentEvent::TermClose{"s-pty"}},
        {"ssh", AgentEvent::SshDisconnect{"s-ssh"}},
        {"serial", AgentEvent::SerialClose{"s-serial"}},
    };
    for (const auto& c : cases) {
        const std::string id = std::string("s-") + c.kind;
        auto backend = fake(id, c.kind);
        bool closed_on_pool = false;
        // Captures a local by reference, which works because the close has run by the time
        // terminal_close answers. It records which thread ran it, since a close may block and must
        // stay off the pool that runs the coroutines.
        backend->on_close = [&] {
            closed_on_pool = blocking_pool().get_executor().running_in_this_thread();
        };
        // Gives the session some live output before the close. The history lookups below use at(),
        // which throws if closing left no entry.
        output_->state.live[id].bytes = "bye";
        EXPECT_EQ(*call(terminal_close_route, {{"session_id", id}}),
                  "Closed terminal session " + id);
        EXPECT_EQ(backend->closes, 1);
        EXPECT_FALSE(sessions_.session_info(id));
        EXPECT_EQ(output_->state.history.at(id).kind, c.kind);
        EXPECT_EQ(output_->state.history.at(id).label, "bash");
        EXPECT_TRUE(closed_on_pool) << "closed on the blocking pool";
        // The bus keeps the earlier cases' events as well, so only the last one belongs to this
        // close.
        EXPECT_EQ(events_->events_after(0).back().event, c.event);
        // Comparing the whole list allows exactly one notification, and reading it leaves the
        // receiver empty for the next case.
        EXPECT_EQ(notes(), (std::vector<json>{json{{"ev", "sessions-changed"}}}));
        // A second close finds no session, but the help now says how it ended, which it could not
        // for an id that never existed.
        EXPECT_TRUE(error_of(terminal_close_route, {{"session_id", id}})
                        .starts_with("Invalid parameters: Session not found: " + id +
                                     ". This session was closed by terminal_close. Open"));
    }
}

TEST_F(SessionToolsTest, ClosingARealSessionAnnouncesItOnce) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    const auto opened = call(terminal_open_route, {{"kind", "pty"}});
    ASSERT_TRUE(opened) << opened.error().to_string();
    const std::string id = *opened;
    // Drops what opening published, so the count further down covers the close alone.
    notes();

    EXPECT_EQ(*call(terminal_close_route, {{"session_id", id}}), "Closed terminal session " + id);
    // Closing ends the session's output; the drainer has then closed it out too.
    pool_.join();

    // Both the tool and the drainer see the session end, and either could announce it. Counting
    // after the join catches a late duplicate. The pool has no threads left by now, so another
    // call() here would never finish.
    std::size_t close_events = 0;
    for (const auto& envelope : events_->events_after(0))
        if (envelope.event == AgentEvent(AgentEvent::TermClose{id})) ++close_events;
    EXPECT_EQ(close_events, 1u);
    const auto seen = notes();
    // Counted instead of comparing the whole list, because the shell's output may have published
    // other notifications.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), json{{"ev", "sessions-changed"}}), 1);
    // No close mark may stay behind once both sides have finished with the session.
    EXPECT_TRUE(output_->state.closes_announced.empty());
}

TEST_F(SessionToolsTest, OpenEventsFollowTheKind) {
    EXPECT_EQ(open_event_for("pty", "", "t"), AgentEvent(AgentEvent::ShellExec{"shell"}));
    // The event carries only the last path component, and backslashes separate components on every
    // platform the test runs on.
    EXPECT_EQ(open_event_for("pty", R"(C:\Windows\System32\cmd.exe)", "t"),
              AgentEvent(AgentEvent::ShellExec{"cmd.exe"}));
    // A target without a user is announced as root.
    EXPECT_EQ(open_event_for("ssh", "gateway", "t"),
              AgentEvent(AgentEvent::SshConnect{"gateway", "root", "t"}));
    // The user is split off at the @, the brackets are removed from the IPv6 address and the port
    // is left out of the event.
    EXPECT_EQ(open_event_for("ssh", "me@[::1]:2222", "t"),
              AgentEvent(AgentEvent::SshConnect{"::1", "me", "t"}));
}

TEST_F(SessionToolsTest, OpenStartsAShellAndTiesItIn) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    EXPECT_EQ(error_of(terminal_open_route, json::object()),
              "Invalid parameters: missing required field: kind");
    EXPECT_EQ(error_of(terminal_open_route, {{"kind", 1}}),
              "Invalid parameters: missing required field: kind");
    EXPECT_EQ(error_of(terminal_open_route, {{"kind", "pty"}, {"rows", 70000}}),
              "Invalid parameters: rows must be 0..=65535 (got 70000)");
    // The three refusals above happened before any shell was started.
    EXPECT_TRUE(sessions_.list_sessions().empty());

    // A whole number written as a float, 24.0, is accepted as a size.
    const auto opened = call(terminal_open_route, {{"kind", "pty"}, {"rows", 24.0}});
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE(opened->is_string());
    const std::string id = *opened;
    EXPECT_TRUE(id.starts_with("term-"));
    ASSERT_TRUE(sessions_.session_info(id));

    const auto records = read_session_records(dir_ / "sessions", id);
    ASSERT_TRUE(records);
    ASSERT_FALSE(records->records.empty());
    EXPECT_EQ(records->records[0]["kind"], "status");
    EXPECT_EQ(records->records[0]["status"], "opened");
    // The first record's own kind is "status", so the session's kind is looked for in the raw text
    // of the log.
    EXPECT_NE(test::read_file(dir_ / "sessions" / (id + ".jsonl")).find(R"("kind":"pty")"),
              std::string::npos);
    EXPECT_EQ(events_->events_after(0).back().event, AgentEvent(AgentEvent::ShellExec{"shell"}));
    // Output chunks of the starting shell may be announced around it.
    const auto seen = notes();
    EXPECT_NE(std::find(seen.begin(), seen.end(), json{{"ev", "sessions-changed"}}), seen.end());
}

TEST_F(SessionToolsTest, AnEmptyKindIsBookedAsThePtyItOpens) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    const auto opened = call(terminal_open_route, {{"kind", ""}});
    ASSERT_TRUE(opened) << opened.error().to_string();
    const std::string id = *opened;
    // The manager, the session log and the pre-restart registry must all hold the resolved kind.
    // An empty one in any of them would not name what was really opened.
    EXPECT_EQ(sessions_.session_info(id)->kind, "pty");
    EXPECT_NE(test::read_file(dir_ / "sessions" / (id + ".jsonl")).find(R"("kind":"pty")"),
              std::string::npos);
    EXPECT_EQ(load_pre_restart_registry(pre_restart_->file()).at(id).at("kind"), "pty");
    EXPECT_FALSE(std::filesystem::exists(connections_->file())) << "the default shell is not saved";
}

TEST_F(SessionToolsTest, AnUnknownKindFailsWithoutRecordingAnything) {
    EXPECT_EQ(error_of(terminal_open_route, {{"kind", "telnet"}}),
              "Invalid parameters: unknown terminal kind 'telnet' (expected pty|ssh|serial)");
    // Building the context opens the session log, which may create the folder, so an empty folder
    // passes as well as none. The existence check comes first because is_empty throws on a missing
    // path.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "sessions") &&
                 !std::filesystem::is_empty(dir_ / "sessions"));
    EXPECT_TRUE(events_->events_after(0).empty());
}

}  // namespace
}  // namespace tarnwick::terminal
