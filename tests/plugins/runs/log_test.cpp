// The runs log and the run tools: record shapes and text normalisation, run ids, what
// run_end answers and writes, the close-out of open runs, the newline repair, the pruning's
// bounds and the newest-records reader.
#include "plugins/runs/log.h"

#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "files/text_file.h"
#include "plugins/runs/mod.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// 24 * 60 * 60 * 1000. The type is 64 bits wide because the products below need it: 40,000 days
// are 3,456,000,000,000 ms.
constexpr std::uint64_t DAY_MS = 86'400'000;

// Each test gets its own temporary folder. The runs folder inside it does not exist at first:
// either the code under test creates it or the test does.
class RunsLogTest : public ::testing::Test {
  protected:
    std::filesystem::path folder() const { return dir_ / "runs"; }
    std::filesystem::path file() const { return folder() / std::string(RUNS_LOG_FILE_NAME); }

    // Parses every line and throws on one that is not JSON, so it suits only logs written by the
    // code under test. Tests with damaged lines read the text themselves.
    std::vector<json> records() const {
        std::vector<json> out;
        const std::string text = read_file(file());
        for (auto line : split_lines(text)) out.push_back(json::parse(line));
        return out;
    }

    // Finds the tool by name in a freshly built router and runs its handler to the end on a
    // private io_context. Calls share nothing but the folder, so what a later call knows of an
    // earlier run comes from the log.
    ToolOutcome call(std::string_view tool, json args) {
        for (auto& route : runs_tool_router(folder())) {
            if (route.name != tool) continue;
            boost::asio::io_context io;
            auto result = boost::asio::co_spawn(io, route.handler(std::move(args), {}),
                                                boost::asio::use_future);
            // Must come before get(): nothing else drives this io_context, so the future would
            // otherwise never become ready.
            io.run();
            return result.get();
        }
        // An unknown name marks the test as failed, then hands back a null value so that the
        // caller can go on.
        ADD_FAILURE() << "no tool " << tool;
        return json();
    }

    TempDir dir_;
};

TEST_F(RunsLogTest, BeginRecordsNormaliseTheirTexts) {
    // Two-byte characters put a character boundary exactly at byte 200, so the cut keeps 100 whole
    // characters.
    std::string e_acute;
    for (int i = 0; i < 150; ++i) e_acute += "\xC3\xA9";  // 300 bytes
    // The leading "a" shifts the three-byte characters: 1 + 66 * 3 = 199, so the next one would
    // straddle byte 200. The cut steps back to 199 instead of splitting it.
    std::string euro = "a";
    for (int i = 0; i < 100; ++i) euro += "\xE2\x82\xAC";  // 301 bytes, a character at 199..201
    struct Case {
        json label;
        json expected;
    };
    const std::vector<Case> cases = {
        {"  ", nullptr},
        {"", nullptr},
        {42, nullptr},
        {json(), nullptr},
        {" \t provision\xE2\x80\x83 ", "provision"},  // U+2003 is white space too
        {e_acute, e_acute.substr(0, 200)},
        {euro, euro.substr(0, 199)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label.dump());
        // Each case starts without a log, so records() holds exactly one line. Removing a file
        // that is not there is no error.
        std::filesystem::remove(file());
        json args = json::object();
        // A null label stands for leaving the member out, not for sending null.
        if (!c.label.is_null()) args["label"] = c.label;
        const auto out = call("run_begin", args);
        ASSERT_TRUE(out) << out.error().to_string();
        const auto all = records();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]["label"], c.expected);
        // The goal was not sent, yet the record still carries it as null. An unused field is
        // written, not dropped.
        EXPECT_EQ(all[0]["goal"], nullptr);
        EXPECT_EQ(all[0]["run_id"], (*out)["run_id"]);
    }
}

TEST_F(RunsLogTest, RunIdsEmbedTheirTimeAndDifferInTheSameMillisecond) {
    // A clock that stands still gives both ids the same time part, so only the suffix can tell
    // them apart.
    const auto fixed = [] {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
    };
    const std::string a = append_run_begin(folder(), "a", std::nullopt, fixed).value();
    const std::string b = append_run_begin(folder(), "b", std::nullopt, fixed).value();
    const std::regex shape("run-1700000000123-[0-9a-f]{6}");
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_TRUE(std::regex_match(b, shape)) << b;
    EXPECT_NE(a, b);

    // A time before 1970 is clamped to 0 in both the id and ts_ms. A negative value would break
    // the shape of the id.
    const auto before_1970 = [] {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(-5));
    };
    const std::string early = append_run_begin(folder(), std::nullopt, "g", before_1970).value();
    EXPECT_TRUE(early.starts_with("run-0-")) << early;
    const auto all = records();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2]["ts_ms"], 0);
    // Pins the whole line, with its members in key order and an absent goal as null.
    EXPECT_EQ(all[0].dump(), R"({"goal":null,"kind":"run/begin","label":"a","run_id":")" + a +
                                 R"(","ts_ms":1700000000123})");
    // Only the low 24 bits of the number are used, as six lower-case hex digits: 0xABCDEF12 loses
    // AB, and 0x1F is padded to 00001f.
    EXPECT_EQ(format_run_id(7, 0xABCDEF12), "run-7-cdef12");
    EXPECT_EQ(format_run_id(7, 0x1F), "run-7-00001f");
}

TEST_F(RunsLogTest, RunEndAnswersKnownAndAlwaysWritesTheEnd) {
    // A blank label is no error. The run still begins and gets its id.
    const auto begun = call("run_begin", {{"label", "  "}});
    ASSERT_TRUE(begun);
    EXPECT_EQ(begun->size(), 2u);
    EXPECT_EQ((*begun)["ok"], true);
    const std::string id = (*begun)["run_id"];

    struct Case {
        json args;
        bool known;
        json run_id;
        json outcome;
    };
    // Ids are compared and recorded exactly as given, so the id with spaces around it is unknown.
    // Only the outcome is trimmed, and one that is not text becomes null. A run that has already
    // ended stays known.
    const std::vector<Case> cases = {
        {{{"run_id", id}, {"outcome", " done "}}, true, id, "done"},
        {{{"run_id", id}}, true, id, nullptr},  // a second end is recorded too
        {{{"run_id", "  " + id + " "}, {"outcome", 3}}, false, id, nullptr},
        {{{"run_id", "run-never"}}, false, "run-never", nullptr},
        {{{"run_id", ""}}, false, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = call("run_end", c.args);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->dump(),
                  c.known ? R"({"known":true,"ok":true})" : R"({"known":false,"ok":true})");
        // Read after every call: an unknown or empty id also adds its run/end record, since
        // "known" is only an answer and not a condition for writing.
        const json last = records().back();
        EXPECT_EQ(last["kind"], "run/end");
        EXPECT_EQ(last["run_id"], c.run_id);
        EXPECT_EQ(last["outcome"], c.outcome);
    }

    // A missing or non-text run_id is refused before anything is written, so the number of records
    // must not move.
    const std::size_t before = records().size();
    for (const json& args : {json{{"run_id", 42}}, json::object()}) {
        const auto out = call("run_end", args);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), "Invalid parameters: missing required field: run_id");
    }
    EXPECT_EQ(records().size(), before);
}

TEST_F(RunsLogTest, ALogThatCannotBeWrittenFailsTheCallsThatWriteIt) {
    for (const test::Unwritable how : test::unwritable_ways()) {
        SCOPED_TRACE(test::unwritable_name(how));
        std::filesystem::create_directories(folder());
        // The log starts with a begun run, so that run_end is called with an id that was really
        // recorded before the log was blocked.
        write_file(file(), R"({"kind":"run/begin","run_id":"run-open","ts_ms":1})"
                           "\n");
        test::make_unwritable(file(), how);
        // The error names the path that is in the way: the log itself when a folder stands at its
        // name, and the runs folder otherwise.
        const std::string blocked =
            how == test::Unwritable::FileIsFolder ? file().string() : folder().string();
        // Made anew in each round, so the message counts below start from zero.
        test::LogCapture logs("runs");

        const auto begun = call("run_begin", {{"label", "x"}});
        ASSERT_FALSE(begun) << begun->dump();
        const std::string text = begun.error().to_string();
        EXPECT_TRUE(text.starts_with("Internal error: the run was NOT recorded: cannot write " +
                                     blocked + ": "))
            << text;
        // A failed write is both returned to the caller and logged, one line per call: one after
        // run_begin and two after run_end.
        ASSERT_EQ(logs.messages().size(), 1u);
        EXPECT_NE(logs.messages()[0].find(blocked), std::string::npos) << logs.messages()[0];

        const auto ended = call("run_end", {{"run_id", "run-open"}});
        ASSERT_FALSE(ended) << ended->dump();
        EXPECT_TRUE(ended.error().to_string().starts_with(
            "Internal error: the end of the run was NOT recorded: cannot write " + blocked))
            << ended.error().to_string();
        EXPECT_EQ(logs.messages().size(), 2u);
        // Clears the blocked log, so the next way of making it unwritable starts from nothing.
        std::filesystem::remove_all(folder());
    }
}

TEST_F(RunsLogTest, ToolsAreDeclaredInOrderWithTheirSchemas) {
    const auto routes = runs_tool_router(folder());
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].name, "run_begin");
    EXPECT_EQ(routes[1].name, "run_end");
    EXPECT_EQ(routes[0].input_schema["properties"]["label"]["type"], "string");
    // Neither label nor goal is required, so the schema leaves out "required" altogether instead
    // of giving an empty list.
    EXPECT_FALSE(routes[0].input_schema.contains("required"));
    EXPECT_EQ(routes[1].input_schema["required"], json::array({"run_id"}));
    EXPECT_TRUE(routes[1].input_schema.dump().starts_with(R"({"properties":{"outcome":)"));
}

// One end record anywhere closes an id, even when a later begin repeats it, so "a" is not open.
// "b" begins twice but is closed once, the line that is not JSON and the numeric id are passed
// over, and "c" counts although its line has no line feed. That leaves b and c.
TEST_F(RunsLogTest, EndOpenRunsClosesEachOpenRunOnce) {
    std::filesystem::create_directories(folder());
    write_file(file(),
               R"({"kind":"run/begin","run_id":"a","ts_ms":1})"
               "\n"
               R"({"kind":"run/begin","run_id":"b","ts_ms":2})"
               "\n"
               "not json\n"
               R"({"kind":"run/begin","run_id":"b","ts_ms":3})"
               "\n"
               R"({"kind":"run/end","run_id":"a","ts_ms":4})"
               "\n"
               R"({"kind":"run/begin","run_id":"a","ts_ms":5})"
               "\n"
               R"({"kind":"run/begin","run_id":7,"ts_ms":6})"
               "\n"
               R"({"kind":"run/begin","run_id":"c","ts_ms":7})");  // torn: no line feed
    EXPECT_EQ(end_open_runs(folder(), RESTART_OUTCOME), 2u);
    const std::string text = read_file(file());
    const auto lines = split_lines(text);
    // Eight lines were there before and two ends are added. Without the repair, the first new
    // record would be glued to the record of "c" and both would be lost to a reader.
    ASSERT_EQ(lines.size(), 10u) << text;
    // The torn last record gets its line feed before the first new one.
    EXPECT_EQ(lines[7], R"({"kind":"run/begin","run_id":"c","ts_ms":7})");
    // The ends follow the order in which the runs first began: b, then c.
    for (std::size_t i : {8u, 9u}) {
        const json end = json::parse(lines[i]);
        EXPECT_EQ(end["kind"], "run/end");
        EXPECT_EQ(end["outcome"], RESTART_OUTCOME);
        EXPECT_EQ(end["run_id"], i == 8 ? "b" : "c");
    }
    // The ends just written count, so a second pass finds nothing open. A missing folder gives 0
    // too, not an error.
    EXPECT_EQ(end_open_runs(folder(), RESTART_OUTCOME), 0u);
    EXPECT_EQ(end_open_runs(dir_ / "nowhere", RESTART_OUTCOME), 0u);
}

TEST_F(RunsLogTest, PruningKeepsAllButOldRecords) {
    const std::uint64_t now = 100 * DAY_MS;
    struct Case {
        std::uint64_t days;
        std::uint64_t now;
        std::uint64_t cutoff;
    };
    // The cutoff is now minus the days, after the days are brought into 1 to 36,500. For 100,000
    // days that gives 40,000 - 36,500 = 3,500 days. For 200 days on day 100 the difference would
    // be negative, so it stops at 0 instead of wrapping round.
    const std::vector<Case> cases = {
        {0, now, now - DAY_MS},  // 0 days counts as one
        {10, now, now - 10 * DAY_MS},
        {100'000, 40'000 * DAY_MS, 3'500 * DAY_MS},  // at most 36,500 days
        {200, now, 0},                               // reaching before 1970: nothing is older
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        std::filesystem::create_directories(folder());
        // Lines that must survive: one exactly at the cutoff, since only older ones go, and those
        // without a usable time, which are a negative, a fractional or a missing ts_ms, a blank
        // line and one that is not JSON.
        const std::string kept_lines =
            "{\"ts_ms\":" + std::to_string(c.cutoff) + "}\n" +
            "{\"ts_ms\":-1}\n{\"ts_ms\":1.5}\n{\"kind\":\"x\"}\n\nnot json\n";
        // The two old records stand on either side of the first kept line, so pruning has to drop
        // lines from the middle as well as the start. The first one ends in \r\n. With a cutoff of
        // 0 there is no older time to write, and cutoff - 1 would wrap.
        write_file(file(),
                   "{\"ts_ms\":0}\r\n" + kept_lines.substr(0, kept_lines.find('\n') + 1) +
                       (c.cutoff > 0 ? "{\"ts_ms\":" + std::to_string(c.cutoff - 1) + "}\n" : "") +
                       kept_lines.substr(kept_lines.find('\n') + 1));
        const std::uint64_t expected = c.cutoff > 0 ? 2 : 0;
        EXPECT_EQ(prune_runs_log(folder(), c.days, c.now), expected);
        // With a cutoff of 0 the leading ts_ms 0 line stays as well, and kept_lines does not hold
        // it, so only the count is checked.
        if (expected > 0) {
            EXPECT_EQ(read_file(file()), kept_lines);
        }
    }
    EXPECT_EQ(prune_runs_log(dir_ / "nowhere", 1, now), 0u);
}

TEST_F(RunsLogTest, ReadRunsLogGivesTheNewestRecordsOldestFirst) {
    std::filesystem::create_directories(folder());
    std::string text;
    for (int i = 0; i < 60; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
    // Adds a torn line, a blank one and a last record without a line feed whose text is not valid
    // UTF-8.
    write_file(file(), text + "torn {\n\n{\"s\":\"\xFF\"}");
    const auto newest = read_runs_log(folder(), 50);
    // Lines that do not parse take no place in the 50: the last record and the numbers 11 to 59
    // make 1 + 49, so the oldest one returned is 11.
    ASSERT_EQ(newest.size(), 50u);
    EXPECT_EQ(newest.front()["n"], 11);
    EXPECT_EQ(newest[48]["n"], 59);
    // The lone byte FF is read as U+FFFD, so one bad byte does not cost the whole record.
    EXPECT_EQ(newest.back()["s"], "\xEF\xBF\xBD");
    EXPECT_TRUE(read_runs_log(folder(), 0).empty());
    EXPECT_TRUE(read_runs_log(dir_ / "nowhere", 50).empty());
}

}  // namespace
}  // namespace tarnwick
