// The boot history: the records written per start, the trim to the newest records, and the
// readers (newest first, summary over a time window).
#include "life/boot_history.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// The header has no `ts_ms`, so `parse_history_line` does not take it for a record, and it never
// shows up among the records that the readers return.
constexpr std::string_view HEADER = R"({"type":"boot-history","version":1})";
// In seconds, as `append_boot_history` takes it; records hold milliseconds, so a start at this
// time is written as 1700000000000.
constexpr std::int64_t NOW = 1'700'000'000;

// A newline ends a line rather than starting another, so "a\nb\n" gives two lines and the size
// checks below count just the header and the records. On a last line without a newline `end` is
// npos, and `substr` cuts the oversized length to what is left.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// nlohmann::json keeps object keys sorted, so the text is always in the order detail, kind, ts_ms
// and can be compared with a stored line character by character.
std::string record_line(std::uint64_t ts_ms, std::string_view kind = "crashed") {
    return json{{"ts_ms", ts_ms}, {"kind", kind}, {"detail", "d"}}.dump();
}

// Each test gets a temporary folder of its own. Neither `logs` nor `etc` exists at first: `seed`
// makes the former, and a test that wants a release marker must make the latter before writing it.
class BootHistory : public ::testing::Test {
  protected:
    fs::path file() const { return dir.path() / "logs" / "boot-history.jsonl"; }
    fs::path marker() const { return dir.path() / "etc" / ".tarnwick-release"; }
    void append(BootKind kind, const std::optional<RunState>& previous = std::nullopt,
                std::uint64_t now = NOW) {
        append_boot_history(dir.path(), kind, "verdict", previous, now, marker());
    }
    void seed(const std::string& content) {
        fs::create_directories(file().parent_path());
        write_file(file(), content);
    }

    TempDir dir;
};

TEST_F(BootHistory, FirstStartWritesHeaderAndRecord) {
    // Nothing has made the `logs` folder yet, so the append has to create it as well as the header
    // line.
    append(BootKind::FirstRun);
    EXPECT_EQ(read_file(file()), std::string(HEADER) + "\n" +
                                     R"({"detail":"verdict","kind":"first-run","ts_ms":)" +
                                     std::to_string(NOW * 1000) + "}\n");
}

TEST_F(BootHistory, RecordWithPreviousRunAndRelease) {
    fs::create_directories(marker().parent_path());
    write_file(marker(), "1.0.145\n");
    // The previous run lasted from NOW - 1000 to NOW - 400, which gives an uptime of 600 seconds
    // and a gap of 400 up to this start. The newline in the marker file must not reach `release`.
    append(BootKind::Crashed, RunState{NOW - 1000, NOW - 400, false, std::nullopt});
    const auto lines = lines_of(read_file(file()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"({"detail":"verdict","gap_secs":400,"kind":"crashed",)"
                        R"("release":"1.0.145","ts_ms":)" +
                            std::to_string(NOW * 1000) + R"(,"uptime_secs":600})");
}

TEST(BootRecord, Fields) {
    struct Case {
        const char* name;
        std::optional<RunState> previous;
        std::uint64_t now;
        std::optional<std::string> release;
        json expected;
    };
    // Times that run backwards are held at 0: from 100 to 50 the uptime would be -50, and from 50
    // to 10 the gap -40. A `now` of a tenth of the 64-bit maximum overflows when multiplied by
    // 1000, so `ts_ms` stays at the maximum instead of wrapping to a small, old-looking time. The
    // release is trimmed, and left out when nothing remains.
    const std::vector<Case> cases = {
        {"no previous, blank release",
         std::nullopt,
         5,
         std::string(" \n"),
         {{"detail", "v"}, {"kind", "replaced"}, {"ts_ms", 5000}}},
        {"clock set back",
         RunState{100, 50, false, std::nullopt},
         10,
         std::nullopt,
         {{"detail", "v"},
          {"gap_secs", 0},
          {"kind", "replaced"},
          {"ts_ms", 10000},
          {"uptime_secs", 0}}},
        {"saturating ts",
         std::nullopt,
         std::numeric_limits<std::uint64_t>::max() / 10,
         std::string(" r1 "),
         {{"detail", "v"},
          {"kind", "replaced"},
          {"release", "r1"},
          {"ts_ms", std::numeric_limits<std::uint64_t>::max()}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boot_record(BootKind::Replaced, "v", c.previous, c.now, c.release), c.expected)
            << c.name;
    }
}

TEST_F(BootHistory, EmptyOrMissingReleaseMarkerLeavesReleaseOut) {
    fs::create_directories(marker().parent_path());
    write_file(marker(), "  \n");
    append(BootKind::FirstRun);
    // The first start met a marker holding only whitespace; this one meets none at all.
    fs::remove(marker());
    append(BootKind::Replaced);
    for (const auto& record : boot_history_recent(dir.path(), 10)) {
        EXPECT_FALSE(record.contains("release")) << record.dump();
    }
}

TEST_F(BootHistory, KeepsTheNewest200Records) {
    std::string content = std::string(HEADER) + "\n";
    // The file is filled exactly to the limit, so the next append is the first that must drop a
    // record. The header does not count towards the 200, hence 201 lines afterwards.
    for (std::uint64_t i = 1; i <= 200; ++i) content += record_line(i) + "\n";
    seed(content);
    append(BootKind::CleanExit);

    const auto lines = lines_of(read_file(file()));
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines[0], HEADER);
    EXPECT_EQ(lines[1], record_line(2));  // record 1, the oldest, is gone
    EXPECT_EQ(lines[200], json::parse(lines[200]).dump());
    EXPECT_EQ(json::parse(lines[200])["kind"], "clean-exit");

    // A second append at the limit drops one more record, so record 3 becomes the oldest.
    append(BootKind::Crashed);
    const auto again = lines_of(read_file(file()));
    ASSERT_EQ(again.size(), 201u);
    EXPECT_EQ(again[1], record_line(3));
}

TEST_F(BootHistory, RewriteDropsGarbageBlankLinesAndCarriageReturns) {
    // Only record 1 and the oddly spaced record 2 survive; with the header and the new record that
    // makes four lines. The torn line has no newline, so a plain append would have glued the new
    // record onto it and lost both.
    seed(std::string(HEADER) + "\r\n" + record_line(1) + "\r\n\n   \nnot json at all\n" +
         R"({"ts_ms":"late"})" + "\n" + R"({ "ts_ms" : 2, "kind":"crashed" })" + "\n" + "[1,2]\n" +
         R"({"ts_ms":-1})" + "\n" + R"({"ts_ms":3)");  // torn last line
    append(BootKind::Replaced);
    const auto lines = lines_of(read_file(file()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], HEADER);
    EXPECT_EQ(lines[1], record_line(1));
    // Records are kept as they were written, not re-serialised.
    EXPECT_EQ(lines[2], R"({ "ts_ms" : 2, "kind":"crashed" })");
    EXPECT_EQ(json::parse(lines[3])["kind"], "replaced");
}

TEST_F(BootHistory, AppendStopsQuietlyWhenTheFileCannotBeOpened) {
    // Opening a folder for writing fails, even for root, so this works whatever account runs the
    // tests.
    fs::create_directories(file());  // a folder where the file should be
    append(BootKind::FirstRun);
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_TRUE(boot_history_recent(dir.path(), 50).empty());
}

TEST(ParseHistoryLine, Cases) {
    struct Case {
        std::string_view line;
        bool record;
    };
    // `ts_ms` must be an integer from 0 to 18446744073709551615, the largest 64-bit value. One
    // more no longer fits, and the JSON library reads it as a floating-point number, which is
    // refused like 1.5. Whitespace around the object is accepted, other text after it is not.
    const std::vector<Case> cases = {
        {R"({"ts_ms":0})", true},
        {R"(  {"ts_ms":18446744073709551615,"x":[1]}  )", true},
        {HEADER, false},
        {R"({"ts_ms":-5})", false},
        {R"({"ts_ms":1.5})", false},
        {R"({"ts_ms":"1"})", false},
        {R"({"ts_ms":null})", false},
        {R"({"ts_ms":18446744073709551616})", false},
        {R"([{"ts_ms":1}])", false},
        {"", false},
        {"{", false},
        {R"({"ts_ms":1} trailing)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_history_line(c.line).has_value(), c.record) << c.line;
    }
}

TEST_F(BootHistory, RecentIsNewestFirstAndCut) {
    EXPECT_TRUE(boot_history_recent(dir.path(), 50).empty());  // no file
    seed(std::string(HEADER) + "\n" + record_line(1) + "\n" + record_line(2) + "\ngarbage\n" +
         record_line(3) + "\n");
    auto all = boot_history_recent(dir.path(), 50);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["ts_ms"], 3);
    EXPECT_EQ(all[1]["ts_ms"], 2);
    EXPECT_EQ(all[2]["ts_ms"], 1);
    // The garbage line between records 2 and 3 takes up none of the limit: two records are still
    // returned, 3 and 2.
    auto two = boot_history_recent(dir.path(), 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1]["ts_ms"], 2);
    EXPECT_TRUE(boot_history_recent(dir.path(), 0).empty());
}

TEST_F(BootHistory, RecentReadsRecordsWithInvalidUtf8) {
    // The byte 0xFF never occurs in valid UTF-8; the reader puts U+FFFD (EF BF BD) in its place
    // instead of losing the record. The literal is split before "b" because b is a hex digit and
    // would be read as part of the escape.
    seed(std::string(HEADER) + "\n" + "{\"ts_ms\":7,\"detail\":\"a\xff" + "b\"}\n");
    auto records = boot_history_recent(dir.path(), 50);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["detail"],
              "a\xEF\xBF\xBD"
              "b");
}

TEST(BootHistorySummary, CountsBootsAndCrashesInTheWindow) {
    constexpr std::uint64_t DAY = 86'400;
    const auto at = [](std::int64_t seconds_ago, std::string_view kind) {
        return json{{"ts_ms", static_cast<std::uint64_t>(NOW - seconds_ago) * 1000},
                    {"kind", kind}};
    };
    // With a window of 86400 seconds the cutoff is NOW - 86400, and a record exactly on it still
    // counts. So the starts 3600, 600 and 86400 seconds ago make three boots, while 25 hours
    // (90000 seconds) is too old. Kinds are compared by exact case, which leaves one crash.
    const std::vector<json> records = {
        at(3600, "crashed"),                                    // counts, a crash
        at(600, "clean-exit"),                                  // counts
        at(25 * 3600, "crashed"),                               // too old
        json{{"ts_ms", "1700000000000"}, {"kind", "crashed"}},  // not a number: 0
        json{{"kind", "crashed"}},                              // no ts_ms: 0
        at(static_cast<std::int64_t>(DAY), "Crashed"),  // exactly at the cutoff; not "crashed"
    };
    const auto clock = [] { return NOW; };
    const json summary = boot_history_summary(records, DAY, clock);
    EXPECT_EQ(summary.dump(), R"({"boots":3,"crashes":1,"window_secs":86400})");

    // A window longer than the clock reaches back counts everything with a ts_ms.
    EXPECT_EQ(boot_history_summary(records, NOW + 10, clock)["boots"], 6);

    // A clock before 1970 counts every record.
    const json all = boot_history_summary(records, DAY, [] { return std::int64_t{-1}; });
    // The two records whose time reads as 0 are now counted too. Four of the six are crashes:
    // those two and the ones from 1 and 25 hours ago; "clean-exit" and "Crashed" are not.
    EXPECT_EQ(all.dump(), R"({"boots":6,"crashes":4,"window_secs":86400})");
}

}  // namespace
}  // namespace tarnwick
