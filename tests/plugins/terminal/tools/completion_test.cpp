// The completion wait on a scripted clock: output appears in the session's buffer at given
// instants and the wait's sleeps move the clock, so every outcome is exact and instant.
#include "plugins/terminal/tools/completion.h"

#include <gtest/gtest.h>

#include <functional>

#include "plugins/terminal/tools/scripted_clock.h"
#include "support/fake_backend.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using namespace std::chrono_literals;
using test::run_coro;

TEST(Osc133Scan, FindsOnlyWellFormedEndMarkers) {
    struct Case {
        std::string bytes;
        std::optional<Osc133Done> found;
    };
    // The numbers are the marker's first byte, the byte after its BEL, and the code. In the second
    // case "ab" puts the start at 2, and the 12 marker bytes end at 14. In the seventh, the 19
    // bytes of the oversized marker are skipped and the scan goes on to find the valid one at 19
    // to 29.
    const Case cases[] = {
        {"\x1b]133;D;0\a", Osc133Done{0, 10, 0}},
        {"ab\x1b]133;D;127\acd", Osc133Done{2, 14, 127}},
        {"\x1b]133;D\a", std::nullopt},
        {"\x1b]133;D;1\x1b\\", std::nullopt},
        {"\x1b]133;D;-1\a", std::nullopt},
        {"\x1b]133;D;9999999999\a", std::nullopt},
        {"\x1b]133;D;9999999999\a\x1b]133;D;5\a", Osc133Done{19, 29, 5}},
        {"\x1b]133;D;", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_osc133_done(c.bytes), c.found) << c.bytes;
}

TEST(PushCappedText, KeepsTheNewestMebibyteOnCharacterBoundaries) {
    std::string text;
    bool truncated = false;
    // A single push larger than the cap is cut as well, here by one byte.
    push_capped_text(text, truncated, std::string(CAPTURE_TEXT_CAP + 1, 'a'));
    EXPECT_EQ(text.size(), CAPTURE_TEXT_CAP);
    EXPECT_TRUE(truncated);

    // With 6 bytes free, a push of 10 overshoots by 4, so the four oldest bytes go and the new
    // text stays complete.
    text.assign(CAPTURE_TEXT_CAP - 6, 'a');
    truncated = false;
    push_capped_text(text, truncated, "0123456789");
    EXPECT_EQ(text.size(), CAPTURE_TEXT_CAP);
    EXPECT_TRUE(truncated);
    EXPECT_TRUE(text.ends_with("0123456789"));

    // A three-byte character straddling the cut stays whole (the text may end a little over).
    text = "\xe2\x82\xac" + std::string(CAPTURE_TEXT_CAP - 3, 'b');
    truncated = false;
    // The text is exactly at the cap, so one more byte asks for a cut at offset 1, inside the
    // three-byte character. The cut moves back to offset 0, nothing is dropped, and the size ends
    // one over the cap.
    push_capped_text(text, truncated, "c");
    EXPECT_TRUE(text.starts_with("\xe2\x82\xac"));
    EXPECT_EQ(text.size(), CAPTURE_TEXT_CAP + 1);

    text.clear();
    truncated = false;
    push_capped_text(text, truncated, "small");
    EXPECT_FALSE(truncated);
}

// Cursors count bytes from the start of the session's output, and mem_start is the position of the
// first byte still in memory. "world" covers positions 5 to 9, so a cursor at 2 has lost three
// bytes.
TEST(ReadOutputSince, MovesABehindCursorUpAndFlagsTheGap) {
    OutputStore store;
    store.state.live["s"] = OutputBuffer{.bytes = "world", .mem_start = 5};
    std::uint64_t cursor = 2;
    bool gap = false;
    EXPECT_EQ(read_output_since(store, "s", cursor, &gap), "world");
    // The cursor moves up to the start of the returned text, not to its end at 10. Stepping over
    // the bytes read is left to the caller.
    EXPECT_EQ(cursor, 5u);
    EXPECT_TRUE(gap);

    // A cursor beyond the end is left alone: it yields no text and reports no gap.
    cursor = 20;
    gap = false;
    EXPECT_EQ(read_output_since(store, "s", cursor, &gap), "");
    EXPECT_EQ(cursor, 20u);
    EXPECT_FALSE(gap);
    // An unknown session reads as empty, and the gap pointer may be null.
    EXPECT_EQ(read_output_since(store, "nobody", cursor, nullptr), "");
}

// A session in a manager, its output store, and a clock that runs a script of output.
class WaitTest : public ::testing::Test {
  protected:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Indexing the map creates an empty buffer, so the session has an output stream before its
    // first byte arrives.
    WaitTest() {
        test::insert_fake_session(sessions_, "s", backend_);
        output_->state.live["s"];
    }

    // Output that appears `at` after the start.
    void output_at(std::chrono::milliseconds at, std::string bytes) {
        // The bytes are captured by value because the action runs later, when the caller's string
        // may be gone.
        clock_.at(at, [this, bytes] { output_->state.live["s"].bytes += bytes; });
    }
    void at(std::chrono::milliseconds at, std::function<void()> action) {
        clock_.at(at, std::move(action));
    }

    // Fills in the session id and runs the wait to its end on the scripted clock. The time used is
    // kept in ended_after_, which the tests compare with exact instants.
    WaitOutcome run(WaitRequest request) {
        request.session_id = "s";
        // A deadline left at its default stands for "none given" and becomes 30 s after the start,
        // well past the instants at which these waits are expected to end.
        if (request.deadline == TimePoint{}) request.deadline = clock_.start() + 30s;
        auto outcome =
            run_coro(wait_for_completion(sessions_, output_, request, clock_.wait_clock()));
        ended_after_ = clock_.elapsed();
        return outcome;
    }

    SessionManager sessions_ = new_session_manager();
    SharedOutput output_ = std::make_shared<OutputStore>();
    std::shared_ptr<test::FakeBackend> backend_ = std::make_shared<test::FakeBackend>();
    test::ScriptedClock clock_;
    std::chrono::milliseconds ended_after_{0};
};

// With no output at all, the idle window opens at 250 ms and lasts 1000 ms, which gives 1250 ms.
// Ending by silence is not a timeout, so the shell gets no interrupt.
TEST_F(WaitTest, SilenceEndsAShellWaitAfterTheQuietPeriodAndTheIdleWindow) {
    const auto out = run({});
    EXPECT_EQ(out.wait_reason, "idle");
    EXPECT_EQ(ended_after_, 1250ms);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(backend_->interrupts, 0);
}

TEST_F(WaitTest, NewOutputRestartsTheQuietCountButNotTheIdleWindow) {
    output_at(1000ms, "late\n");
    const auto out = run({});
    EXPECT_EQ(out.wait_reason, "idle");
    // Armed at 250 ms (window until 1250 ms); output at 1000 ms; quiet again 200 ms later.
    EXPECT_EQ(ended_after_, 1250ms);
    EXPECT_EQ(out.text, "late\n");
    EXPECT_EQ(out.cursor, 5u);
}

// The marker at 100 ms starts a grace of 300 ms, so the prompt printed at 200 ms is still captured
// and the wait ends at 400 ms. The marker itself is cut out of the text, and the buffer is flagged
// as having its prompt ready.
TEST_F(WaitTest, AnOsc133MarkerEndsTheWaitAfterTheGraceWithThePromptCaptured) {
    output_at(100ms, "hi\r\n\x1b]133;D;3\a");
    output_at(200ms, "$ ");
    const auto out = run({});
    EXPECT_EQ(out.wait_reason, "marker");
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_EQ(out.text, "hi\r\n$ ");
    EXPECT_EQ(ended_after_, 400ms);
    EXPECT_TRUE(output_->state.live["s"].prompt_ready);
}

// The first read ends in the middle of a marker, so those bytes have to be kept and joined with
// the next read. Otherwise the halves would show up in the text and the marker would be missed.
TEST_F(WaitTest, AMarkerSplitOverTwoReadsIsFoundAndTheLastMarkerGivesTheCode) {
    output_at(100ms, "a\x1b]133;D");
    output_at(150ms, ";0\ab\x1b]133;D;7\a");
    const auto out = run({});
    EXPECT_EQ(out.wait_reason, "marker");
    EXPECT_EQ(out.exit_code, 7);
    EXPECT_EQ(out.text, "ab");
}

// In marker mode the OSC 133 marker with code 1 is plain output and only the OSC 633 one gives the
// code, 4. The text keeps both markers, and prompt_ready stays untouched.
TEST_F(WaitTest, MarkerModeLooksOnlyForTheIntegrationMarkerAndKeepsIt) {
    output_at(100ms, "x\x1b]133;D;1\a\x1b]633;D;4\a");
    const auto out = run({.marker_mode = true});
    EXPECT_EQ(out.wait_reason, "marker");
    EXPECT_EQ(out.exit_code, 4);
    EXPECT_EQ(out.text, "x\x1b]133;D;1\a\x1b]633;D;4\a");
    EXPECT_FALSE(output_->state.live["s"].prompt_ready);
}

TEST_F(WaitTest, WithANonceOnlyTheShellsOwnEndMarkerEndsAMarkerModeWait) {
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    // The command prints an end marker of its own; the shell's comes split over two reads.
    output_at(100ms, "x\x1b]633;D;0\a");
    // The cut falls ten characters into the nonce, so the marker can be matched only once both
    // reads are joined.
    output_at(150ms, "y\x1b]633;D;7;" + nonce.substr(0, 10));
    output_at(200ms, nonce.substr(10) + "\a$ ");
    const auto out = run({.marker_mode = true, .nonce = nonce});
    EXPECT_EQ(out.wait_reason, "marker");
    EXPECT_EQ(out.exit_code, 7);
    // The marker is complete at 200 ms, and the 300 ms grace follows in full because no input
    // marker comes. Had the command's own marker at 100 ms counted, the wait would have ended at
    // 400 ms with code 0.
    EXPECT_EQ(ended_after_, 500ms);
    EXPECT_EQ(out.text, "x\x1b]633;D;0\ay\x1b]633;D;7;" + nonce + "\a$ ");
}

TEST_F(WaitTest, EndMarkersWithoutTheNonceDoNotEndAMarkerModeWait) {
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    // Three near misses: a code without a nonce, a marker with neither, and a nonce whose first
    // character differs. None ends the wait, so it runs to the deadline and has no exit code.
    output_at(100ms, "\x1b]633;D;0\a\x1b]633;D\a\x1b]633;D;;f123456789abcdef0123456789abcdef\a");
    const auto out = run({.deadline = clock_.start() + 2s, .marker_mode = true, .nonce = nonce});
    EXPECT_EQ(out.wait_reason, "timeout");
    EXPECT_FALSE(out.exit_code);
}

// The input marker, B, shows that the prompt is fully drawn, so the wait can end there without
// using up the 300 ms grace. Cases that end 300 ms after the end marker are those where no valid
// input marker follows it.
TEST_F(WaitTest, AMarkerModeWaitEndsOnceThePromptAfterTheEndMarkerIsComplete) {
    struct Case {
        std::string name;
        bool marker_mode = true;
        std::vector<std::pair<std::chrono::milliseconds, std::string>> output{};
        std::chrono::milliseconds ends_at{};
    };
    // A B marker counts only after the end marker: the one at 100 ms belongs to the earlier
    // prompt, so that wait ends at 150 + 300 = 450 ms. The kind must fit the mode too: outside
    // marker mode an OSC 633 B is ignored (400 ms), while an OSC 133 B ends the wait at once (150
    // ms).
    const Case cases[] = {
        {"prompt in the marker's read",
         true,
         {{100ms, "out\x1b]633;D;0\a\x1b]633;A\a$ \x1b]633;B\a"}},
         100ms},
        {"prompt drawn later",
         true,
         {{100ms, "out\x1b]633;D;0\a"}, {150ms, "\x1b]633;A\a$ "}, {200ms, "\x1b]633;B\a"}},
         200ms},
        {"marker split over two reads",
         true,
         {{100ms, "out\x1b]633;D;0\a\x1b]633;A\a$ \x1b]633;"}, {150ms, "B\a"}},
         150ms},
        {"ended by ESC \\", true, {{100ms, "out\x1b]633;D;0\a\x1b]633;B\x1b\\"}}, 100ms},
        {"long prompt",
         true,
         {{100ms, "out\x1b]633;D;0\a\x1b]633;A\a" + std::string(500, 'p')},
          {150ms, "\x1b]633;B\a"}},
         150ms},
        {"input marker of the prompt before the command",
         true,
         {{100ms, "\x1b]633;B\aout"}, {150ms, "\x1b]633;D;0\a"}},
         450ms},
        {"input marker without a terminator",
         true,
         {{100ms, "out\x1b]633;D;0\a\x1b]633;Bx"}},
         400ms},
        {"outside marker mode the grace holds",
         false,
         {{100ms, "out\x1b]133;D;0\a\x1b]633;A\a$ \x1b]633;B\a"}},
         400ms},
        {"outside marker mode an OSC 133 prompt ends the grace",
         false,
         {{100ms, "out\x1b]133;D;0\a\x1b]133;A\a$ "}, {150ms, "\x1b]133;B\a"}},
         150ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock_.restart();
        // A new buffer starts again at position 0, so the cursor check below counts this case's
        // bytes alone.
        output_->state.live["s"] = {};
        std::string printed;
        for (const auto& [when, bytes] : c.output) {
            output_at(when, bytes);
            printed += bytes;
        }
        const auto out = run({.marker_mode = c.marker_mode});
        EXPECT_EQ(out.wait_reason, "marker");
        EXPECT_EQ(out.exit_code, 0);
        EXPECT_EQ(ended_after_, c.ends_at);
        // The cursor counts raw bytes, including markers that are stripped from the text outside
        // marker mode. That is why the text is compared only when marker mode keeps them.
        EXPECT_EQ(out.cursor, printed.size());
        if (c.marker_mode) {
            EXPECT_EQ(out.text, printed);
        }
    }
}

// A long silent command must not be taken for finished in marker mode. Only the deadline ends this
// wait, and it interrupts the shell exactly once.
TEST_F(WaitTest, SilenceNeverEndsAMarkerModeWaitTheDeadlineDoesWithAnInterrupt) {
    const auto out = run({.deadline = clock_.start() + 5s, .marker_mode = true});
    EXPECT_EQ(out.wait_reason, "timeout");
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(ended_after_, 5s);
    EXPECT_EQ(backend_->interrupts, 1);
}

TEST_F(WaitTest, ADeadlineAlreadyPassedEndsAtTheFirstPoll) {
    const auto out = run({.deadline = clock_.start()});
    EXPECT_EQ(out.wait_reason, "timeout");
    // The wait sleeps one 50 ms poll before it looks at the deadline, so even a deadline at the
    // start costs one poll.
    EXPECT_EQ(ended_after_, 50ms);
}

// Marker at 100 ms plus 300 ms of grace meets the deadline at 400 ms. On such a tie the marker
// wins and the command does not count as timed out.
TEST_F(WaitTest, AGraceEndingWithTheDeadlineIsAMarker) {
    output_at(100ms, "\x1b]133;D;0\a");
    const auto out = run({.deadline = clock_.start() + 400ms});
    EXPECT_EQ(out.wait_reason, "marker");
    EXPECT_FALSE(out.timed_out);
}

TEST_F(WaitTest, AMarkerSeenWithinTheGraceBeforeTheDeadlineIsNoTimeout) {
    for (const bool marker_mode : {false, true}) {
        clock_.restart();
        output_->state.live["s"] = {};
        output_at(100ms, marker_mode ? "\x1b]633;D;5\a" : "\x1b]133;D;5\a");
        // The grace would run to 400 ms but is cut short by the deadline at 200 ms. The end marker
        // has already been seen, so the result is still a marker with its code.
        const auto out = run({.deadline = clock_.start() + 200ms, .marker_mode = marker_mode});
        EXPECT_EQ(out.wait_reason, "marker") << marker_mode;
        EXPECT_EQ(out.exit_code, 5);
        EXPECT_FALSE(out.timed_out);
        EXPECT_EQ(ended_after_, 200ms);
    }
    // The backend counts across both passes, so one check after the loop covers the two modes.
    EXPECT_EQ(backend_->interrupts, 0) << "a shell at its prompt was interrupted";
}

TEST_F(WaitTest, TheSessionGoingAwayEndsTheWaitWithWhatWasCaptured) {
    output_at(100ms, "partial");
    // Marker mode would otherwise wait for the deadline, so it is the removal that ends this wait.
    // The text read before it must not be lost.
    at(300ms, [this] { sessions_.remove_session("s", SessionEnd{SessionEnd::Cause::ShellEnded}); });
    const auto out = run({.marker_mode = true});
    EXPECT_EQ(out.wait_reason, "closed");
    EXPECT_EQ(out.text, "partial");
}

TEST_F(WaitTest, MultibyteCharactersStreamedInSmallPiecesComeBackWhole) {
    std::string drawn;
    for (int i = 0; i < 12; ++i) drawn += "\u250c\u2500\u2500\u2510 \u00e9 \U0001F600\n";
    // Five bytes a poll: pieces end inside two-, three- and four-byte characters alike.
    std::size_t at = 0;
    // A line is 21 bytes, so the 252 bytes make 51 pieces, the last at 2550 ms. With a piece every
    // 50 ms the output does not fall quiet before that, and the wait cannot end halfway.
    for (auto t = 50ms; at < drawn.size(); t += 50ms, at += 5) output_at(t, drawn.substr(at, 5));
    const auto out = run({});
    EXPECT_EQ(out.wait_reason, "idle");
    EXPECT_EQ(out.text, drawn);
}

// Output far beyond the cap, arriving in large and small reads of characters of every width,
// comes back as the newest mebibyte cut on a character boundary, as if each piece had been
// capped on its own; several commands' end markers in one read leave the last one's code.
TEST_F(WaitTest, ABurstBeyondTheCapKeepsTheNewestMebibyteAndTheLastMarker) {
    const std::string line = "\u00e9\u4e2d\U0001F600 abc\n";
    std::string all;
    while (all.size() < 5 * CAPTURE_TEXT_CAP / 2) all += line;
    std::size_t at = 0;
    auto t = 50ms;
    // The 0 stands for all that is left. A line is 14 bytes, and the first four pieces add up to
    // 1'400'076, which is 6 past a multiple of 14, so the last piece begins inside the four-byte
    // character. That piece is larger than the cap by itself.
    for (const std::size_t size : {300'001u, 7u, 1'100'003u, 65u, 0u}) {
        const std::size_t take = size ? size : all.size() - at;
        output_at(t, all.substr(at, take));
        at += take;
        t += 50ms;
    }
    output_at(t, "one\x1b]133;D;1\atwo\x1b]133;D;2\athree\x1b]133;D;3\a$ ");
    const auto out = run({});
    EXPECT_EQ(out.wait_reason, "marker");
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_TRUE(out.truncated);
    // The markers are stripped before the cap applies, so the expected text is built without them
    // and then cut.
    const std::string expected_all = all + "onetwothree$ ";
    std::size_t start = expected_all.size() - CAPTURE_TEXT_CAP;
    while ((static_cast<unsigned char>(expected_all[start]) & 0xC0) == 0x80) --start;
    EXPECT_EQ(out.text.size(), expected_all.size() - start);
    // EXPECT_TRUE reports only the verdict, where EXPECT_EQ would print two texts of a mebibyte on
    // failure.
    EXPECT_TRUE(out.text == expected_all.substr(start));
}

TEST_F(WaitTest, OutputPrintedJustBeforeTheSessionEndsIsCaptured) {
    // At the end of the stream the drainer moves the buffer into the history, then takes the
    // session out of the table; the wait may look in between or only after both.
    for (const auto removed_after : {0ms, 100ms}) {
        // The previous pass moved the buffer into the history and removed the session, so both are
        // set up again. The old history must go, or its text could be found in place of this
        // pass's output.
        clock_.restart();
        output_->state.history.clear();
        output_->state.live["s"];
        if (!sessions_.session_info("s")) test::insert_fake_session(sessions_, "s", backend_);
        output_at(100ms, "partial ");
        // The last words arrive and leave the live buffers within one step, so no poll can see
        // them there. The wait has to pick them up from the history.
        at(300ms, [this] {
            output_->state.live["s"].bytes += "last words";
            std::lock_guard lock(output_->mutex);
            remember_closed_session(output_->state, "s", "pty", "bash", 0);
        });
        // With 0 ms the next poll finds the session already gone. With 100 ms there are polls in
        // between, when the session is still listed but its output is in the history alone.
        at(300ms + removed_after,
           [this] { sessions_.remove_session("s", SessionEnd{SessionEnd::Cause::ShellEnded}); });
        const auto out = run({});
        EXPECT_EQ(out.wait_reason, "closed") << removed_after.count();
        EXPECT_EQ(out.text, "partial last words") << removed_after.count();
        // 8 bytes of "partial " and 10 of "last words": the cursor carries on over the move into
        // the history and neither repeats nor skips bytes.
        EXPECT_EQ(out.cursor, 18u) << removed_after.count();
    }
}

// The wait's cursor is at 0 when the buffer begins at 100, so 100 bytes were lost unread.
// Truncated is set although the text is far below the cap, and the cursor ends at 100 + 4 = 104.
TEST_F(WaitTest, OutputThatLeftMemoryBeforeTheReadIsReportedAsTruncated) {
    at(100ms, [this] {
        auto& buffer = output_->state.live["s"];
        buffer.mem_start = 100;
        buffer.bytes = "tail";
    });
    const auto out = run({});
    EXPECT_TRUE(out.truncated);
    EXPECT_EQ(out.text, "tail");
    EXPECT_EQ(out.cursor, 104u);
}

}  // namespace
}  // namespace tarnwick::terminal
