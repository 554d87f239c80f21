// The read-back tools over a hand-filled output store: cursors and offsets, the spill file
// below memory, cleaning, unknown and closed sessions, the screen tail, the history listing
// and the diagnostic ring.
#include "plugins/terminal/tools/output.h"

#include <gtest/gtest.h>

#include "plugins/terminal/tools/ctx.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"
#include "text/base64.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using nlohmann::json;
using test::run_coro;

// The tests set buffers, cursors and start offsets directly in the store and then call the route
// handlers on it, so no session has to produce real output.
class ReadBackTest : public ::testing::Test {
  protected:
    // Spill files are looked up in this folder, and the tests write theirs to the path that
    // session_spill_path gives for the same folder.
    ReadBackTest() { output_->state.spill_folder = dir_.path(); }

    // The members are filled by position, so the order here must follow the struct's declaration.
    // The jobs member at the end keeps its default. diag_ is shared between calls, so a line
    // written through one context can be read through the next.
    TerminalToolContext context() {
        return TerminalToolContext{session_log_open(dir_ / "sessions"),
                                   sessions_,
                                   event_bus_new(),
                                   output_,
                                   diag_,
                                   std::make_shared<std::atomic<std::uint64_t>>(1 << 20),
                                   pre_restart_,
                                   nullptr};
    }

    // For calls that must succeed: a failure is reported and yields a null json, so the checks
    // that follow fail without reading a missing result.
    json call(ToolRoute (*build)(const TerminalToolContext&), json args) {
        auto out = run_coro(build(context()).handler(std::move(args), {}));
        EXPECT_TRUE(out) << out.error().to_string();
        return out ? *out : json();
    }
    json read(json args) { return call(terminal_read_route, std::move(args)); }

    // operator[] creates an empty buffer for an id it does not know, so merely asking for one adds
    // that session to the store.
    OutputBuffer& live(const std::string& id) { return output_->state.live[id]; }

    test::TempDir dir_;
    SessionManager sessions_ = new_session_manager();
    SharedOutput output_ = std::make_shared<OutputStore>();
    std::shared_ptr<DiagRing> diag_ = std::make_shared<DiagRing>();
    std::shared_ptr<PreRestartRegistry> pre_restart_ =
        std::make_shared<PreRestartRegistry>(dir_ / std::string(PRE_RESTART_FILE_NAME));
};

TEST_F(ReadBackTest, ReadsWithoutAnOffsetFollowTheCursorAndReadsWithOneLeaveIt) {
    // Replaces three of the 35 characters by three others, so the length stays 35 and "abc" sits
    // at offset 10.
    live("s").bytes = std::string(35, 'x').replace(10, 3, "abc");
    EXPECT_EQ(read({{"session_id", "s"}}),
              (json{{"end", 35}, {"start", 0}, {"text", live("s").bytes}}));
    // The first read returned everything and moved the cursor from 0 to the end, which is why the
    // same read again gives an empty text starting at 35.
    EXPECT_EQ(live("s").cursor, 35u);
    EXPECT_EQ(read({{"session_id", "s"}}), (json{{"end", 35}, {"start", 35}, {"text", ""}}));
    EXPECT_EQ(read({{"session_id", "s"}, {"offset", 10}})["text"].get<std::string>().substr(0, 3),
              "abc");
    // Past the end: nothing, from the end.
    EXPECT_EQ(read({{"session_id", "s"}, {"offset", 50}}),
              (json{{"end", 35}, {"start", 35}, {"text", ""}}));
    EXPECT_EQ(live("s").cursor, 35u);

    // An offset that is no non-negative integer reads from the cursor and does not move it.
    live("s").cursor = 30;
    for (json bad : {json(nullptr), json(-5), json("3"), json(2.5)}) {
        EXPECT_EQ(read({{"session_id", "s"}, {"offset", bad}})["start"], 30) << bad;
        EXPECT_EQ(live("s").cursor, 30u) << bad;
    }
}

// Memory ends at 10,000,006, and one mebibyte (1,048,576) before that is 8,951,430, the expected
// start although offset 0 was asked for. The result is 1,048,570 bytes from the spill file
// followed by the 6 in memory.
TEST_F(ReadBackTest, AReadBelowMemoryTakesTheNewestMebibyteAcrossSpillFileAndMemory) {
    std::string spilled(10'000'000, '\0');
    // A repeating alphabet instead of one letter, so that a range shifted by a few bytes would not
    // compare equal.
    for (std::size_t i = 0; i < spilled.size(); ++i) spilled[i] = static_cast<char>('a' + i % 26);
    test::write_file(*session_spill_path(dir_.path(), "s"), spilled);
    live("s").mem_start = 10'000'000;
    live("s").bytes = "MEMORY";

    const auto out = read({{"session_id", "s"}, {"offset", 0}, {"clean", false}});
    EXPECT_EQ(out["start"], 8'951'430);
    // Equals mem_start: the number of bytes that are no longer in memory, not the number left out
    // of this answer.
    EXPECT_EQ(out["dropped"], 10'000'000);
    EXPECT_EQ(out["end"], 10'000'006);
    EXPECT_EQ(out["spill"], session_spill_path(dir_.path(), "s")->string());
    const auto raw = base64_decode(out["raw"].get<std::string>());
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, spilled.substr(8'951'430) + "MEMORY");

    // From memory on there is no spill member, whatever has been dropped.
    const auto memory = read({{"session_id", "s"}, {"offset", 10'000'002}});
    EXPECT_FALSE(memory.contains("spill"));
    EXPECT_EQ(memory["text"], "MORY");
}

// The file holds 9 bytes while memory begins at 100, so the bytes from 9 to 99 are nowhere. The
// read starts at 100 and does not join the two pieces as if they were adjacent.
TEST_F(ReadBackTest, ASpilledRangeThatNoLongerReachesMemoryIsReportedAsAGap) {
    test::write_file(*session_spill_path(dir_.path(), "s"), "only part");
    live("s").mem_start = 100;
    live("s").bytes = "tail";
    const auto out = read({{"session_id", "s"}, {"offset", 0}});
    EXPECT_EQ(out["start"], 100);
    EXPECT_EQ(out["text"], "tail");
}

// Without cleaning, the text keeps its carriage return and the same bytes come a second time as
// base64, which can also carry bytes that are not valid text.
TEST_F(ReadBackTest, CleaningIsTheDefaultAndRawBytesComeAsBase64) {
    live("s").bytes = "a\r\nb";
    EXPECT_EQ(read({{"session_id", "s"}, {"offset", 0}})["text"], "a\nb");
    EXPECT_FALSE(read({{"session_id", "s"}, {"offset", 0}}).contains("raw"));
    const auto raw = read({{"session_id", "s"}, {"offset", 0}, {"clean", false}});
    EXPECT_EQ(raw["text"], "a\r\nb");
    EXPECT_EQ(raw["raw"], base64_encode("a\r\nb"));
}

// Three cases are kept apart: an open session without output reads empty, one that ended in this
// run reads empty and tells of its eviction, and an id never seen is an error.
TEST_F(ReadBackTest, SilentAndEndedSessionsReadEmptyAndUnknownOnesAreNotFound) {
    test::insert_fake_session(sessions_, "quiet", std::make_shared<test::FakeBackend>());
    EXPECT_EQ(read({{"session_id", "quiet"}}).dump(), R"({"end":0,"start":0,"text":""})");
    // Ended in this run, its output no longer kept.
    test::insert_fake_session(sessions_, "gone", std::make_shared<test::FakeBackend>());
    sessions_.remove_session("gone", SessionEnd{SessionEnd::Cause::EvictedForRoom});
    EXPECT_EQ(read({{"session_id", "gone"}}).dump(),
              R"({"end":0,"evicted":true,"start":0,"text":""})");

    // The screen alike.
    EXPECT_EQ(call(terminal_screen_route, {{"session_id", "quiet"}}).dump(), R"({"screen":""})");
    EXPECT_EQ(call(terminal_screen_route, {{"session_id", "gone"}}).dump(), R"({"screen":""})");

    // The counterpart of call() for requests that must fail. An unexpected success is reported and
    // gives an empty string.
    const auto error_of = [this](ToolRoute (*build)(const TerminalToolContext&), json args) {
        auto out = run_coro(build(context()).handler(std::move(args), {}));
        EXPECT_FALSE(out) << out->dump();
        return out ? std::string() : out.error().to_string();
    };
    // Both routes must word the error alike. Only "quiet" is listed as open, since "gone" has been
    // removed by now.
    for (auto* build : {&terminal_read_route, &terminal_screen_route}) {
        EXPECT_EQ(error_of(build, {{"session_id", "term-000000-9"}}),
                  "Invalid parameters: Session not found: term-000000-9. Open sessions: [quiet]. "
                  "Re-open with terminal_open(kind,target) then retry.");
        EXPECT_EQ(error_of(build, json::object()),
                  "Invalid parameters: missing required field: session_id");
    }
}

// A live session would give an empty text on the second read, because the first moves its cursor.
// A closed one ignores the cursor and gives everything again.
TEST_F(ReadBackTest, AClosedSessionReadsTheSameBytesEveryTime) {
    live("s").bytes = "done";
    {
        // remember_closed_session gets only the bare state and cannot reach the store's mutex, so
        // the caller holds it. The block releases it before the handlers use the same store.
        std::lock_guard lock(output_->mutex);
        remember_closed_session(output_->state, "s", "pty", "bash", 0);
    }
    EXPECT_EQ(read({{"session_id", "s"}})["text"], "done");
    EXPECT_EQ(read({{"session_id", "s"}})["text"], "done");
}

// Blank lines at the end are dropped before lines are counted, so two lines of the first text are
// "y" and "z". A count of 0 still gives one line, and escape sequences are removed.
TEST_F(ReadBackTest, TheScreenIsTheTailOfMemory) {
    EXPECT_EQ(screen_tail("x\ny\nz\r\n\r\n", 2), "y\nz");
    EXPECT_EQ(screen_tail("x\ny\nz", 0), "z");
    EXPECT_EQ(screen_tail("\x1b[1mbold\x1b[0m\n", 5), "bold");

    std::string many;
    for (int i = 0; i < 100; ++i) many += std::to_string(i) + "\n";
    live("s").bytes = many;
    live("s").mem_start = 7;
    for (json lines : {json(-5), json("3"), json(nullptr)}) {
        const auto out = call(terminal_screen_route, {{"session_id", "s"}, {"lines", lines}});
        EXPECT_EQ(out["dropped"], 7);
        EXPECT_TRUE(out["screen"].get<std::string>().starts_with("40\n")) << lines;
    }
}

TEST_F(ReadBackTest, HistoryListsLiveSessionsFirstThenTheNewestClosedOnes) {
    for (const char* id : {"l1", "l2", "l3"})
        test::insert_fake_session(sessions_, id, std::make_shared<test::FakeBackend>());
    live("l1").bytes = "12345";
    // Each closed session gets its own two-character id as output, hence the 2 bytes expected
    // below. Only c3 has an exit code; the others are listed with null.
    for (int i = 0; i < 4; ++i) {
        const std::string id = "c" + std::to_string(i);
        live(id).bytes = id;
        std::lock_guard lock(output_->mutex);
        remember_closed_session(output_->state, id, "ssh", "u@h",
                                i == 3 ? std::optional(3) : std::nullopt);
    }
    // Same close second for all: the one remembered later comes first.
    for (auto& [id, closed] : output_->state.history) closed.closed_at = 1000;

    const auto two = call(terminal_history_route, {{"limit", 2}});
    // The limit does not cut live sessions: all three are listed although only 2 were asked for,
    // and no room is left for closed ones. With a limit of 5, two places remain, which go to c3
    // and c2.
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[0].dump(),
              R"({"bytes":5,"id":"l1","kind":"pty","label":"bash","status":"live"})");

    const auto five = call(terminal_history_route, {{"limit", 5}});
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(
        five[3].dump(),
        R"({"bytes":2,"closed_at":1000,"exit_code":3,"id":"c3","kind":"ssh","label":"u@h","status":"closed"})");
    EXPECT_EQ(five[4]["id"], "c2");
    EXPECT_EQ(five[4]["exit_code"], nullptr);
}

TEST_F(ReadBackTest, TheDiagnosticRingKeepsTheNewest200CutLines) {
    EXPECT_EQ(call(terminal_diag_write_route, {{"line", std::string(5000, 'a')}}), "ok");
    auto entries = call(terminal_diag_read_route, json::object())["entries"];
    ASSERT_EQ(entries.size(), 1u);
    const std::string first = entries[0];
    // Each entry has a prefix up to its first space and then the line. The 5000 characters are cut
    // to 4096, and the prefix does not count towards that.
    EXPECT_EQ(first.substr(first.find(' ') + 1), std::string(4096, 'a'));

    // With the long line from above this makes 201 writes, so the ring has to give up that oldest
    // one and begins with "1".
    for (int i = 1; i <= 200; ++i) call(terminal_diag_write_route, {{"line", std::to_string(i)}});
    entries = call(terminal_diag_read_route, json::object())["entries"];
    ASSERT_EQ(entries.size(), 200u);
    // The space in front belongs to the check: it rules out a longer number that merely ends in 1.
    EXPECT_TRUE(entries[0].get<std::string>().ends_with(" 1"));
    EXPECT_TRUE(entries[199].get<std::string>().ends_with(" 200"));
}

}  // namespace
}  // namespace tarnwick::terminal
