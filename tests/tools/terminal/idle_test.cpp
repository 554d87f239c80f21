// The idle sweeper with an injected clock and the report of closed sessions: idle-time
// texts, the notification, the closed-session list and the log lines.
#include "tools/terminal/idle.h"
#include "support/posix_shell.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "support/log_capture.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using test::OutputCollector;
using test::run_coro;

// Units are cut off, never rounded up: 59,999 ms stays "59s" and 3,599,999 ms stays "59m". From
// one hour on, hours and minutes are shown even when the minutes are zero, and hours do not turn
// into days, so 90,061,000 ms gives "25h1m" with the last second dropped.
TEST(FormatIdleTime, Table) {
    struct Case {
        std::int64_t ms;
        std::string text;
    };
    const Case cases[] = {
        {0, "0s"},          {45'000, "45s"},     {59'999, "59s"},      {60'000, "1m"},
        {3'599'999, "59m"}, {3'600'000, "1h0m"}, {5'430'000, "1h30m"}, {90'061'000, "25h1m"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_idle_time(c.ms), c.text) << c.ms;
}

TEST(LogClosedSessions, NotifiesSinksAppendsListAndLogs) {
    auto& sinks = test::NotificationLog::instance();
    // Taking the list also empties it, so this discards records of earlier tests that would spoil
    // the exact comparison below.
    take_closed_sessions();
    test::LogCapture logs("terminal");
    std::vector<ClosedSessionRecord> records = {
        {"term-abcabc-70", "bash", "pty", 5'430'000, "silent for 5430s (idle TTL)"},
        {"term-abcabc-71", "cat", "shell", 45'000, "silent for 45s (idle TTL)"},
    };
    log_closed_sessions(records, 900, "idle");

    // Earlier repetitions of this test left their own notifications.
    auto notes = sinks.evictions_of("term-abcabc-71");
    ASSERT_FALSE(notes.empty());
    // The text is compared as a whole, with the names of each object in alphabetical order. The
    // raw strings use the delimiter "j" because the content itself holds a parenthesis followed by
    // a quote, which would end a plain raw string early.
    EXPECT_EQ(notes.back().dump(),
              R"j({"cause":"idle","ev":"session-evicted","limit":900,"sessions":[)j"
              R"j({"id":"term-abcabc-70","idle_ms":5430000,"kind":"pty","label":"bash",)j"
              R"j("reason":"silent for 5430s (idle TTL)"},)j"
              R"j({"id":"term-abcabc-71","idle_ms":45000,"kind":"shell","label":"cat",)j"
              R"j("reason":"silent for 45s (idle TTL)"}]})j");
    EXPECT_EQ(take_closed_sessions(), records);
    // The first call has handed the records over, so each closed session is reported to just one
    // taker.
    EXPECT_TRUE(take_closed_sessions().empty());
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "terminal: closed term-abcabc-70 (bash, 1h30m since last output) — silent for "
                  "5430s (idle TTL)",
                  "terminal: closed term-abcabc-71 (cat, 45s since last output) — silent for 45s "
                  "(idle TTL)"}));
}

class IdleSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
        test::NotificationLog::instance();
        take_closed_sessions();
    }
    void TearDown() override {
        // Ends the sessions a test left open, and only then empties the list, so that records made
        // by closing them do not reach the next test.
        test::close_all(manager_);
        take_closed_sessions();
    }

    std::vector<OutputCollector> open_cats(std::size_t count) {
        std::vector<OutputCollector> out;
        for (std::size_t i = 0; i < count; ++i) {
            OpenSessionRequest request;
            request.target = "cat";
            auto opened = test::open_session(manager_, request);
            // A session that fails to open is left out without a message, so callers must check
            // the size before they use an index.
            if (opened) out.push_back(std::move(*opened));
        }
        return out;
    }

    test::ShellSetup setup_;
    test::ManualClock clock_;
    // Declared last because its initializer uses the setup and the clock, and members are built in
    // order of declaration. They are destroyed in reverse, so both outlive the manager.
    SessionManager manager_ = new_session_manager(setup_.manager_options(clock_.fn()));
};

TEST_F(IdleSweep, ClosesSessionsIdlePastTheLimitAndReportsThem) {
    test::LogCapture logs("terminal");
    auto sessions = open_cats(4);
    ASSERT_EQ(sessions.size(), 4u);

    // Exactly 900 s is not yet idle.
    clock_.advance(IDLE_TTL);
    EXPECT_EQ(run_coro(sweep_idle_sessions(manager_, IDLE_TTL)), 0u);
    EXPECT_EQ(manager_.list_sessions().size(), 4u);
    EXPECT_TRUE(logs.messages().empty());

    // A touch keeps a session; the others pass the limit by a millisecond.
    ASSERT_TRUE(manager_.touch_session(sessions[2].session_id));
    // The touched session is now 1 ms idle and the other three 900,001 ms. The limit is strict, so
    // only those three are closed.
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(run_coro(sweep_idle_sessions(manager_, IDLE_TTL)), 3u);

    auto left = manager_.list_sessions();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, sessions[2].session_id);
    // Reaching the end of the output shows that the session was really closed and not just dropped
    // from the table.
    for (std::size_t i : {0u, 1u, 3u}) EXPECT_TRUE(sessions[i].read_to_end()) << i;

    // Reported in reverse table order.
    auto closed = take_closed_sessions();
    ASSERT_EQ(closed.size(), 3u);
    EXPECT_EQ(closed[0].id, sessions[3].session_id);
    EXPECT_EQ(closed[1].id, sessions[1].session_id);
    EXPECT_EQ(closed[2].id, sessions[0].session_id);
    // The record keeps the exact milliseconds, while the reason text cuts them to whole seconds,
    // 900.
    EXPECT_EQ(closed[0].idle_ms, 900'001);
    EXPECT_EQ(closed[0].reason, "silent for 900s (idle TTL)");
    EXPECT_EQ(closed[0].kind, "pty");
    EXPECT_EQ(closed[0].label, "cat");
    for (std::size_t i : {0u, 1u, 3u})
        EXPECT_EQ(manager_.session_end(sessions[i].session_id),
                  (SessionEnd{SessionEnd::Cause::EvictedIdle, "silent for 900s (idle TTL)"}))
            << i;
    // The surviving session has no recorded end, so having a value here is what marks a session as
    // ended.
    EXPECT_FALSE(manager_.session_end(sessions[2].session_id));

    auto notes = test::NotificationLog::instance().evictions_of(sessions[0].session_id);
    // One sweep sends a single notification that carries all three sessions, not one for each.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["cause"], "idle");
    EXPECT_EQ(notes[0]["limit"], 900);
    EXPECT_EQ(notes[0]["sessions"].size(), 3u);

    auto lines = logs.messages();
    // Three lines for the sessions in the order of the records, then one summary of the sweep.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "terminal: closed " + sessions[3].session_id +
                            " (cat, 15m since last output) — silent for 900s (idle TTL)");
    EXPECT_EQ(lines[3], "terminal idle sweeper: reaped 3 session(s)");
}

TEST_F(IdleSweep, SweeperTaskSweepsAtOnce) {
    test::LogCapture logs("terminal");
    auto sessions = open_cats(1);
    ASSERT_EQ(sessions.size(), 1u);
    // Moved forward before the sweeper starts, and the clock does not move again, so the first
    // sweep must find the session 905 s idle.
    clock_.advance(IDLE_TTL + std::chrono::seconds(5));

    boost::asio::io_context ctx;
    spawn_idle_sweeper(ctx.get_executor(), manager_);
    // The context needs its own thread because the test thread blocks below until the session's
    // output ends.
    std::thread runner([&] { ctx.run(); });
    EXPECT_TRUE(sessions[0].read_to_end());
    const std::string reaped = "terminal idle sweeper: reaped 1 session(s)";
    auto deadline = std::chrono::steady_clock::now() + test::SESSION_WAIT;
    auto lines = logs.messages();
    // The output can end before the sweeper has written its summary, so the log is polled up to a
    // deadline instead of being read once.
    while (std::find(lines.begin(), lines.end(), reaped) == lines.end() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = logs.messages();
    }
    // Makes run() return even if the sweeper still has work pending; otherwise the join could wait
    // forever. The join has to come before the context and the captured log go out of scope.
    ctx.stop();
    runner.join();
    EXPECT_TRUE(manager_.list_sessions().empty());
    ASSERT_FALSE(lines.empty());
    // The sweeper announces its limit before the first sweep, so this line precedes those about
    // closed sessions.
    EXPECT_EQ(lines[0], "terminal idle sweeper: reaping sessions silent for more than 900s");
    EXPECT_NE(std::find(lines.begin(), lines.end(), reaped), lines.end());
    auto closed = take_closed_sessions();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].reason, "silent for 905s (idle TTL)");
}

}  // namespace
}  // namespace tarnwick::terminal
