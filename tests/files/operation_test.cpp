// The browser actions log, the evidence retention and the operation timeline: stamps and
// reader limits, the screenshot name check, which files the retention takes, and the
// timeline's merge order, bounds and file choice.
#include "files/operation.h"

#include <gtest/gtest.h>

#include "files/session_log.h"
#include "files/text_file.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::set_modified_ms;
using test::TempDir;
using test::write_file;

// 24 hours of 3,600 seconds, in milliseconds.
constexpr std::uint64_t DAY_MS = 86'400'000;
// A fixed present, passed in by the tests, so the cutoffs do not depend on the day the tests run.
constexpr std::uint64_t NOW_MS = 1'700'000'000'000;

std::string actions_text(const fs::path& folder) {
    return read_file(folder / std::string(ACTIONS_LOG_FILE_NAME));
}

TEST(ActionsLog, AppendStampsObjectsOnlyAndRepairsATornLine) {
    TempDir dir;
    // The caller's own ts and ts_ms, 5 and 6, are overwritten with 9, so a script cannot choose
    // its place in the timeline. A string or a number has nowhere to hold a stamp and is written
    // as it is.
    EXPECT_TRUE(append_action(dir.path(), 9, json{{"script", "a"}, {"ts", 5}, {"ts_ms", 6}}));
    append_action(dir.path(), 10, json("plain"));
    append_action(dir.path(), 11, json(3));
    EXPECT_EQ(actions_text(dir.path()), "{\"script\":\"a\",\"ts\":9,\"ts_ms\":9}\n\"plain\"\n3\n");

    // The torn line is not dropped or mended: it only gets its line feed, so the next record
    // starts on a line of its own and stays readable.
    write_file(dir / std::string(ACTIONS_LOG_FILE_NAME), "{\"torn\":");
    append_action(dir.path(), 12, json::object());
    EXPECT_EQ(actions_text(dir.path()), "{\"torn\":\n{\"ts\":12,\"ts_ms\":12}\n");

    // A missing folder is an error and is not created as a side effect.
    EXPECT_FALSE(append_action(dir / "missing", 1, json::object()));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ActionsLog, ALogThatCannotBeWrittenIsAnErrorLoggedOnce) {
    for (const test::Unwritable how : test::unwritable_ways()) {
        SCOPED_TRACE(test::unwritable_name(how));
        TempDir dir;
        const fs::path file = dir / "pwout" / std::string(ACTIONS_LOG_FILE_NAME);
        test::make_unwritable(file, how);
        // The capture must exist before the append, since the failure is logged during that call.
        // Exactly one message is expected, so a caller that gets the error has no need to log it
        // again.
        test::LogCapture logs("operation");
        const auto appended = append_action(dir / "pwout", 1, json{{"script", "s"}});
        ASSERT_FALSE(appended);
        EXPECT_TRUE(appended.error().text().starts_with("cannot write " + file.string() + ": "))
            << appended.error().text();
        ASSERT_EQ(logs.messages().size(), 1u);
        EXPECT_NE(logs.messages()[0].find(appended.error().text()), std::string::npos)
            << logs.messages()[0];
        // The operator's text ends with the same error text, so the cause is still there when the
        // loss is reported.
        EXPECT_TRUE(action_not_recorded_text(appended.error())
                        .ends_with("NOT recorded in the actions log, so the operator's timeline "
                                   "does not show it: " +
                                   appended.error().text()));
    }
}

TEST(ActionsLog, ReadCountsUnparsableLinesTowardTheLimit) {
    TempDir dir;
    std::string text;
    // The file has 70 lines and the limit takes the newest 50. Ten of those are not JSON and still
    // use up places, leaving the 40 records from n = 59 down to n = 20, newest first.
    for (int i = 0; i < 60; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
    for (int i = 0; i < 10; ++i) text += "not json\n";
    write_file(dir / std::string(ACTIONS_LOG_FILE_NAME), text);
    const auto newest = read_actions(dir.path(), 50);
    ASSERT_EQ(newest.size(), 40u);
    EXPECT_EQ(newest.front()["n"], 59);
    EXPECT_EQ(newest.back()["n"], 20);
    EXPECT_TRUE(read_actions(dir / "missing", 50).empty());
}

TEST(PlainFileName, OnlyPlainNamesPass) {
    // "..png" is refused although each of its characters occurs in a name that passes, so checking
    // characters one by one is not enough. On Windows a colon can mark a drive, as in "C:x.png",
    // or a second stream of a file, as in "a.png:s".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"shot.png", true}, {"pwai_1.js", true}, {"a-b_c.PNG", true}, {"", false},
        {"a/b.png", false}, {"a\\b.png", false}, {"..png", false},    {"..", false},
        {"C:x.png", false}, {"a.png:s", false},  {"a b.png", false},  {"\xC3\xA9.png", false},
    };
    for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_file_name(name), plain) << name;
}

TEST(EvidenceRetention, RemovesOldScreenshotsScriptsAndActionLines) {
    TempDir dir;
    // One day on either side of the 30-day limit used below.
    const std::uint64_t old = NOW_MS - 31 * DAY_MS;
    const std::uint64_t recent = NOW_MS - 29 * DAY_MS;
    struct Case {
        std::string name;
        std::uint64_t modified;
        bool removed;
    };
    // Matching is by exact case and full ending, so x.PNG, PWAI_3.js and pwai_1.json stay however
    // old they are. The variable part may be empty, as in .png and pwai_.js. A modification time
    // of 0 is kept, though it lies before the cutoff.
    const std::vector<Case> cases = {
        {"a.png", old, true},        {".png", old, true},          {"pwai_1.js", old, true},
        {"pwai_.js", old, true},     {"x.PNG", old, false},        {"PWAI_3.js", old, false},
        {"pwai_1.json", old, false}, {"b.png", recent, false},     {"epoch.png", 0, false},
        {"notes.txt", old, false},   {"pwai_2.js", recent, false},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, "x");
        set_modified_ms(dir / c.name, c.modified);
    }
    // A folder named like a screenshot must stay, because the retention takes files only.
    fs::create_directories(dir / "old.png");
    // Best effort: wine refuses to set a folder's time; a recent folder must stay all the same.
    std::error_code ignored;
    fs::last_write_time(dir / "old.png",
                        std::chrono::file_clock::from_sys(
                            std::chrono::system_clock::time_point{std::chrono::milliseconds(old)}),
                        ignored);
    // The retention does not go down into subfolders, so an old screenshot in one of them stays.
    fs::create_directories(dir / "sub");
    write_file(dir / "sub" / "deep.png", "x");
    set_modified_ms(dir / "sub" / "deep.png", old);
    // Unlike a file time of 0, a ts_ms of 0 counts as old, so two lines go: that one and the
    // 31-day-old one, together with its "\r\n". Lines without a readable time cannot be judged and
    // stay.
    write_file(dir / std::string(ACTIONS_LOG_FILE_NAME),
               "{\"ts_ms\":0}\n{\"ts_ms\":" + std::to_string(old) +
                   "}\r\n\"plain\"\nnot json\n{\"ts_ms\":" + std::to_string(recent) + "}\n");

    const auto pruned = prune_evidence(dir.path(), 30, NOW_MS);
    // The screenshots are a.png and .png, the scripts pwai_1.js and pwai_.js.
    EXPECT_EQ(pruned, (EvidencePruned{.screenshots = 2, .scripts = 2, .action_lines = 2}));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::exists(dir / "old.png"));
    EXPECT_TRUE(fs::exists(dir / "sub" / "deep.png"));
    EXPECT_EQ(actions_text(dir.path()),
              "\"plain\"\nnot json\n{\"ts_ms\":" + std::to_string(recent) + "}\n");

    // Nothing left to take: the log is not rewritten.
    EXPECT_EQ(prune_evidence(dir.path(), 30, NOW_MS), EvidencePruned{});
    // A missing folder counts as nothing to remove, not as a failure.
    EXPECT_EQ(prune_evidence(dir / "missing", 30, NOW_MS), EvidencePruned{});
}

TEST(EvidenceRetention, DaysAreBoundedToOneAndToAHundredYears) {
    struct Case {
        std::uint64_t days;
        std::uint64_t now;
        std::uint64_t cutoff;
    };
    // Zero days is raised to one. 100,000 days is cut to 36,500, so from day 40,000 the cutoff is
    // day 3,500. Thirty days before day 10 would fall below zero, and the cutoff stops at 0
    // instead of wrapping to a huge unsigned number.
    const std::vector<Case> cases = {
        {0, NOW_MS, NOW_MS - DAY_MS},
        {100'000, 40'000 * DAY_MS, 3'500 * DAY_MS},
        {30, 10 * DAY_MS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        TempDir dir;
        // With a cutoff of 0, taking 1 away would wrap around, and with a cutoff of 1 the file
        // time would be 0, which the retention keeps anyway. Without the file, the check for
        // older.png below holds by itself.
        if (c.cutoff > 1) {
            write_file(dir / "older.png", "x");
            set_modified_ms(dir / "older.png", c.cutoff - 1);
        }
        write_file(dir / "at.png", "x");
        // A file exactly at the cutoff stays; only older ones go. The time is held at 1 or more
        // because 0 would be kept for its own reason and prove nothing about the cutoff.
        set_modified_ms(dir / "at.png", std::max<std::uint64_t>(c.cutoff, 1));
        prune_evidence(dir.path(), c.days, c.now);
        EXPECT_FALSE(fs::exists(dir / "older.png"));
        EXPECT_TRUE(fs::exists(dir / "at.png"));
    }
}

class TimelineTest : public ::testing::Test {
  protected:
    // Both folders exist before each test body, so files can be written there directly.
    TimelineTest() {
        fs::create_directories(sessions());
        fs::create_directories(evidence());
    }
    fs::path sessions() const { return dir_ / "sessions"; }
    fs::path evidence() const { return dir_ / "pwout"; }

    // The first line is a session header without kind or ts_ms, as the reader must pass over it;
    // the records follow, one per line in the order given.
    void session_file(const std::string& name, const std::vector<json>& records) {
        std::string text = "{\"type\":\"session\",\"id\":\"x\"}\n";
        for (const auto& r : records) text += r.dump() + "\n";
        write_file(sessions() / name, text);
    }

    // The events are const, so indexing cannot add a missing key: each event must already carry
    // ts_ms.
    std::vector<std::uint64_t> times(const std::vector<json>& events) {
        std::vector<std::uint64_t> out;
        for (const auto& e : events) out.push_back(e["ts_ms"]);
        return out;
    }

    TempDir dir_;
};

TEST_F(TimelineTest, MergesByTimeWithTerminalEventsFirstAtEqualTimes) {
    // Only the records at 100 and 300 may come through. Output and the status record are left out
    // by kind, and the last three by time: negative, fractional and absent.
    session_file(
        "term-1.jsonl",
        {{{"kind", "command/start"},
          {"seq", 1},
          {"ts", 1},
          {"ts_ms", 100},
          {"command", "ls"},
          {"run_id", "r1"}},
         {{"kind", "output"}, {"ts_ms", 101}, {"text", "hidden"}},
         {{"kind", "status"}, {"ts_ms", 102}, {"status", "closed"}},
         {{"kind", "command/end"}, {"seq", 3}, {"ts_ms", 300}, {"exit_code", 0}, {"reason", "x"}},
         {{"kind", "goal"}, {"ts_ms", -5}},
         {{"kind", "plan"}, {"ts_ms", 2.5}},
         {{"kind", "control"}}});
    // Only names ending in .jsonl are session logs. Were this file or the next one read, an event
    // at time 1 would come first in the result.
    write_file(sessions() / "term-1.jsonl.tmp", "{\"kind\":\"goal\",\"ts_ms\":1}\n");
    write_file(sessions() / "notes.txt", "{\"kind\":\"goal\",\"ts_ms\":1}\n");
    // The plain string and the record without a time have no place on a timeline and are skipped.
    // The early action is written last, so the result must be sorted by time, not by file order.
    write_file(evidence() / std::string(ACTIONS_LOG_FILE_NAME),
               "{\"script\":\"first\",\"ts_ms\":300,\"stdout_tail\":\"x\",\"ts\":300}\n"
               "{\"script\":\"second\",\"ts_ms\":300}\n"
               "\"plain\"\n{\"script\":\"no time\"}\n"
               "{\"exit_code\":1,\"script\":\"early\",\"ts_ms\":50,\"timed_out\":false}\n");

    const auto events = operation_timeline(sessions(), evidence(), 0, 200);
    ASSERT_EQ(times(events), (std::vector<std::uint64_t>{50, 100, 300, 300, 300}));
    // Each source has a fixed set of keys, and fields missing from the record come out as null, so
    // a reader need not test for them. An action belongs to no session.
    EXPECT_EQ(
        events[0].dump(),
        R"({"duration_ms":null,"exit_code":1,"kind":"action","run_id":null,"screenshots":null,)"
        R"("script":"early","session":null,"source":"browser","timed_out":false,"ts_ms":50})");
    // The session name is the file name without .jsonl. The record's own "ts" is not passed on.
    EXPECT_EQ(
        events[1].dump(),
        R"({"command":"ls","considered":null,"duration_ms":null,"exit_code":null,"intent":null,)"
        R"("kind":"command/start","plan_step":null,"run_id":"r1","seq":1,"session":"term-1",)"
        R"("source":"terminal","status":null,"text":null,"ts_ms":100})");
    EXPECT_EQ(events[2]["kind"], "command/end");
    // Two actions at one time: the one written later comes first.
    EXPECT_EQ(events[3]["script"], "second");
    EXPECT_EQ(events[4]["script"], "first");
}

TEST_F(TimelineTest, SinceIsInclusiveAndTheLimitKeepsTheNewest) {
    std::vector<json> records;
    for (std::uint64_t t = 1; t <= 1200; ++t) records.push_back({{"kind", "goal"}, {"ts_ms", t}});
    session_file("term-1.jsonl", records);
    struct Case {
        std::uint64_t since;
        std::size_t limit;
        std::size_t count;
        std::uint64_t first;
    };
    // With times 1 to 1200, a limit of 1000 leaves 201 to 1200. Since 1200 still finds one event
    // and since 1150 finds 51, because the bound is inclusive. A limit of 0 and a time past the
    // end both give nothing.
    const std::vector<Case> cases = {
        {0, 1000, 1000, 201}, {1200, 200, 1, 1200}, {1150, 200, 51, 1150},
        {0, 0, 0, 0},         {1201, 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.since << " " << c.limit);
        const auto events = operation_timeline(sessions(), evidence(), c.since, c.limit);
        ASSERT_EQ(events.size(), c.count);
        // front and back must not be called on an empty vector.
        if (c.count == 0) continue;
        EXPECT_EQ(events.front()["ts_ms"], c.first);
        EXPECT_EQ(events.back()["ts_ms"], 1200);
    }
}

TEST_F(TimelineTest, PollsSkipLogsUntouchedForASecondAndOldActions) {
    const std::uint64_t since = NOW_MS;
    // The event itself is new enough, but the file was last changed 1.5 seconds before since, so
    // it is not opened at all. The file changed only half a second before is still read, which
    // leaves room for coarse file times.
    session_file("stale.jsonl", {{{"kind", "goal"}, {"ts_ms", since + 5}}});
    set_modified_ms(sessions() / "stale.jsonl", since - 1500);
    session_file("fresh.jsonl", {{{"kind", "goal"}, {"ts_ms", since + 6}}});
    set_modified_ms(sessions() / "fresh.jsonl", since - 500);
    // The byte 0xFF cannot occur in UTF-8, and it costs the whole file, including the good first
    // line.
    write_file(sessions() / "bad.jsonl", "{\"kind\":\"goal\",\"ts_ms\":1}\n\xFF\n");

    // This makes 501 actions, one more than the 500 that are read, so "oldest" falls outside.
    std::string actions = "{\"script\":\"oldest\",\"ts_ms\":7}\n";
    for (int i = 0; i < 500; ++i) actions += "{\"ts_ms\":8}\n";
    write_file(evidence() / std::string(ACTIONS_LOG_FILE_NAME), actions);

    const auto polled = operation_timeline(sessions(), evidence(), since, 200);
    ASSERT_EQ(polled.size(), 1u);
    EXPECT_EQ(polled[0]["session"], "fresh");

    // Unread by the time filter or unreadable as UTF-8, and beyond the newest 500 actions.
    const auto all = operation_timeline(sessions(), evidence(), 0, 1000);
    // Starting at 0 the time filter no longer excludes anything: the stale and fresh events plus
    // 500 actions make 502.
    EXPECT_EQ(all.size(), 502u);
    // Terminal events have no script key, so a null default stands in for it.
    for (const auto& e : all) EXPECT_NE(e.value("script", json()), "oldest");
    EXPECT_TRUE(operation_timeline(dir_ / "none", dir_ / "none", 0, 200).empty());
}

// Output records, the bulk of a real log, are passed over unparsed; everything else is read
// as the parser reads it, however long; a log that is not UTF-8 somewhere gives nothing at all.
TEST_F(TimelineTest, ReadsLargeLogsLineByLineWithTheSameAnswers) {
    // The lines come from the logger's own formatter, so the test sees output records in the form
    // a real log has. Their times start at 101, and one wrongly let through would appear in the
    // list of times.
    const auto output = [](std::uint64_t seq, std::string text) {
        SessionLogEntry entry;
        entry.seq = seq;
        entry.ts_ms = 100 + seq;
        entry.kind = "output";
        entry.text = std::move(text);
        return session_log_line(entry);
    };
    const std::string long_goal(200000, 'g');
    std::string log = "{\"type\":\"session\",\"id\":\"x\"}\n";
    for (std::uint64_t seq = 1; seq <= 200; ++seq) log += output(seq, std::string(4096, 'o'));
    // The carriage return before the line feed must not spoil the record, and the long text must
    // come back whole.
    log += json{{"kind", "goal"}, {"ts_ms", 500}, {"text", long_goal}}.dump() + "\r\n";
    // The text only quotes a goal record. A search for the kind that looked inside the text would
    // report a goal at time 301.
    log += output(201, "\"kind\":\"goal\"");
    // The key kind occurs twice and the JSON parser keeps the last value, so this is a control
    // record. Passing it over because of the first "output" would lose the event at 600.
    log += R"({"seq":202,"ts":0,"ts_ms":600,"kind":"output","text":"x","kind":"control"})"
           "\n";
    // No line feed follows, so the last line must be read at the end of the file as well.
    log += json{{"kind", "plan"}, {"ts_ms", 700}}.dump();
    write_file(sessions() / "big.jsonl", log);
    // The bad byte sits in an output record after a valid goal and 100,000 characters of output.
    // Lines passed over unparsed must therefore be checked for UTF-8 too, and the goal at 800 must
    // be held back until the whole file has been seen.
    write_file(sessions() / "broken.jsonl",
               json{{"kind", "goal"}, {"ts_ms", 800}}.dump() + "\n" +
                   output(1, std::string(100000, 'o')) +
                   R"({"seq":2,"ts":0,"ts_ms":1,"kind":"output","text":")"
                   "\xFF"
                   "\"}\n");

    const auto events = operation_timeline(sessions(), evidence(), 0, 200);
    ASSERT_EQ(times(events), (std::vector<std::uint64_t>{500, 600, 700}));
    EXPECT_EQ(events[0]["text"], long_goal);
    EXPECT_EQ(events[1]["kind"], "control");
    EXPECT_EQ(events[2]["kind"], "plan");
}

// The limit keeps the newest events across every log and the actions, equal times in the
// order they were gathered: logs in listing order, each in line order, then the actions
// newest first.
TEST_F(TimelineTest, TheLimitCutsEqualTimesInGatheringOrder) {
    std::vector<std::string> gathered;
    for (const char* name : {"a", "b", "c"}) {
        // The event at 400 is older than all the others and must be cut first, wherever it stands
        // in the gathering order.
        std::vector<json> records = {{{"kind", "goal"}, {"ts_ms", 400}, {"text", "early"}}};
        for (int i = 0; i < 10; ++i)
            records.push_back({{"kind", "goal"},
                               {"ts_ms", 500},
                               {"text", std::string(name) + std::to_string(i)}});
        session_file(std::string(name) + ".jsonl", records);
    }
    // The listing order of a folder is unspecified, so the expected order is taken from the folder
    // itself instead of assuming a, b, c. All three logs must be written by then.
    for (const auto& entry : fs::directory_iterator(sessions()))
        for (int i = 0; i < 10; ++i)
            gathered.push_back(entry.path().stem().string() + std::to_string(i));
    std::string actions;
    for (int i = 0; i < 5; ++i)
        actions += json{{"script", "s" + std::to_string(i)}, {"ts_ms", 500}}.dump() + "\n";
    write_file(evidence() / std::string(ACTIONS_LOG_FILE_NAME), actions);
    // Actions are gathered from the end of their log, so s4 comes before s0.
    for (int i = 4; i >= 0; --i) gathered.push_back("s" + std::to_string(i));

    const auto events = operation_timeline(sessions(), evidence(), 0, 18);
    std::vector<std::string> kept;
    // Terminal events are told apart by text and browser events by script, so each source needs
    // its own key.
    for (const auto& e : events)
        kept.push_back(e["source"] == "terminal" ? e["text"] : e["script"]);
    // 35 events share time 500 and 18 are kept: all 5 actions, the 10 from the log listed last and
    // the final 3 from the one before it. The cut takes equal times from the front and leaves the
    // rest in order.
    EXPECT_EQ(kept, std::vector<std::string>(gathered.end() - 18, gathered.end()));
}

}  // namespace
}  // namespace tarnwick
