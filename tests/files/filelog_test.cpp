// JSON Lines preparation, small logs and the rolling agent.log writer.
#include "files/filelog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/wine.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::TempDir;

void write_file(const fs::path& p, std::string_view bytes) {
    test::write_file(p, std::string(bytes));
}

// getline drops the line feed and also returns a last line that has none, so a missing final line
// feed cannot be seen in the result. Callers that care must check the text's last byte themselves.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---- JSON Lines ----

struct JsonlCase {
    const char* name;
    std::string initial;
    std::string expected;
};

class JsonlPrepareTest : public testing::TestWithParam<JsonlCase> {};

// The order matters: open for appending, prepare, then write one record. Preparing must leave the
// end of the file at the start of a line, because the record brings only its own trailing line
// feed.
TEST_P(JsonlPrepareTest, LeavesFileReadyForOneRecord) {
    TempDir dir;
    const fs::path file_path = dir.path() / "store.jsonl";
    write_file(file_path, GetParam().initial);
    auto file = platform::File::open_append(file_path);
    ASSERT_TRUE(file);
    const nlohmann::json header = {{"type", "boot-history"}, {"version", 1}};

    ASSERT_TRUE(append_jsonl_prepare(*file, file_path, header));
    ASSERT_TRUE(file->write_all("{\"n\":2}\n"));
    file->close();

    EXPECT_EQ(read_file(file_path), GetParam().expected);
}

// The header goes only into the empty file. The torn case gains a single line feed; without it the
// two records would share the line {"n":1}{"n":2}, which is not valid JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonlPrepareTest,
    testing::Values(
        JsonlCase{"EmptyGetsHeader", "", "{\"type\":\"boot-history\",\"version\":1}\n{\"n\":2}\n"},
        JsonlCase{"TornWriteRepaired", "{\"n\":1}", "{\"n\":1}\n{\"n\":2}\n"},
        JsonlCase{"EndingInLineFeedUntouched", "{\"n\":1}\n", "{\"n\":1}\n{\"n\":2}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty file has no torn line to end, so the answer is false. A missing file is an error
// instead, which lets a caller tell the two apart.
TEST(LastByteNotNewline, EmptyFileIsFalseAndMissingFileIsAnError) {
    TempDir dir;
    write_file(dir.path() / "empty", "");
    auto empty = last_byte_not_newline(dir.path() / "empty");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    EXPECT_FALSE(last_byte_not_newline(dir.path() / "missing"));
}

// ---- Small logs ----

TEST(SmallLogOldPath, ReplacesLastExtension) {
    EXPECT_EQ(small_log_old_path("/x/mcp_diag.log"), fs::path("/x/mcp_diag.log.old"));
    EXPECT_EQ(small_log_old_path("/x/access.log"), fs::path("/x/access.log.old"));
}

struct MoveAsideCase {
    std::uint64_t initial_size;
    bool moved;
};

class SmallLogMoveAsideTest : public testing::TestWithParam<MoveAsideCase> {};

// The size is judged before the new line is added. A log of exactly SMALL_LOG_LIMIT bytes stays
// and grows 9 bytes past it with "new line\n"; one byte more at the start and it is moved first.
TEST_P(SmallLogMoveAsideTest, MovesOnlyPastTheLimit) {
    TempDir dir;
    const fs::path log = dir.path() / "access.log";
    const fs::path old = dir.path() / "access.log.old";
    const std::string initial(GetParam().initial_size, 'x');
    write_file(log, initial);
    // An older .old file is in place beforehand, so the test sees both that a move replaces it and
    // that an ordinary append leaves it alone.
    write_file(old, "stale predecessor\n");

    append_log_line(dir.path(), "access.log", "new line");

    if (GetParam().moved) {
        EXPECT_EQ(read_file(log), "new line\n");
        EXPECT_EQ(read_file(old), initial);
    } else {
        EXPECT_EQ(read_file(log), initial + "new line\n");
        EXPECT_EQ(read_file(old), "stale predecessor\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Limit, SmallLogMoveAsideTest,
                         testing::Values(MoveAsideCase{SMALL_LOG_LIMIT, false},
                                         MoveAsideCase{SMALL_LOG_LIMIT + 1, true}));

TEST(SmallLog, CreatesMissingLogsFolder) {
    TempDir dir;
    // Two folder levels are missing, so creating just the last one would not be enough.
    const fs::path logs = dir.path() / "data" / "logs";
    append_log_line(logs, "mcp_diag.log", "first");
    EXPECT_EQ(read_file(logs / "mcp_diag.log"), "first\n");
}

TEST(SmallLog, ConcurrentAppendersWriteWholeLinesAndLoseNone) {
    TARNWICK_SKIP_UNDER_WINE(
        "wine emulates append-only handles with a seek to the end before each write, which "
        "is not atomic across handles");
    TempDir dir;
    // Only one .old file is kept, so a second move would overwrite the lines saved by the first.
    // Changes to the thread count, line count or padding must keep the total past the limit once,
    // but not twice.
    constexpr int THREADS = 8;
    constexpr int LINES = 2000;
    // About 1.6 MB in all, so one move aside happens while the threads race.
    const std::string padding(90, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i)
                append_log_line(dir.path(), "mcp_diag.log", fmt::format("{}:{}:{}", t, i, padding));
        });
    }
    for (auto& th : threads) th.join();

    std::set<std::string> seen;
    for (const auto* name : {"mcp_diag.log.old", "mcp_diag.log"}) {
        const std::string text = read_file(dir.path() / name);
        // Both files must hold something, which proves that the move really happened during the
        // race.
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.back(), '\n') << name;
        for (const auto& line : split_lines(text)) {
            // The longest prefix, such as "7:1999:", has 7 characters, so a whole line fits well
            // within the allowance of 12. Two lines run together would be too long, and a cut one
            // would lack the full padding.
            ASSERT_TRUE(line.ends_with(":" + padding) && line.size() <= padding.size() + 12)
                << "torn line in " << name << ": " << line.substr(0, 40);
            // Thread and line number make each line unique, so a failed insert means one line was
            // stored twice, for instance in both files.
            EXPECT_TRUE(seen.insert(line).second) << "duplicate line " << line.substr(0, 20);
        }
    }
    // 8 threads times 2000 lines gives 16,000 distinct lines; a smaller set means that some were
    // lost during the move.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES));
}

// ---- Rolling agent log ----

// 2026-01-01T00:00:00Z.
constexpr std::int64_t NEW_YEAR = 1'767'225'600;

class RollingLogTest : public testing::Test {
  protected:
    fs::path log() const { return dir_.path() / "agent.log"; }

    // The lambda holds its own shared pointer to the clock, so a test can move the time of a
    // writer that is already open, and the clock lives as long as the writer needs it. On failure
    // this returns null, which callers must check.
    std::shared_ptr<RollingLogWriter> open() {
        auto writer = open_agent_log(log(), [now = now_] { return now->load(); });
        EXPECT_TRUE(writer) << (writer ? "" : writer.error().text());
        return writer ? *writer : nullptr;
    }

    // Directory order is unspecified, hence the sort. The stamps used here all have ten digits, so
    // sorting by text also sorts by time. The live agent.log is left out because it does not end
    // in ".old".
    std::vector<std::string> rolled_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("agent.") && name.ends_with(".old")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
    // One hour past midnight, so a test that leaves the clock alone stays within one UTC day and
    // sees no roll caused by the date.
    std::shared_ptr<std::atomic<std::int64_t>> now_ =
        std::make_shared<std::atomic<std::int64_t>>(NEW_YEAR + 3600);
};

struct SizeRollCase {
    std::size_t event_size;
    bool rolls;
};

class RollingLogSizeTest : public RollingLogTest,
                           public testing::WithParamInterface<SizeRollCase> {};

TEST_P(RollingLogSizeTest, RollsBeforeAWriteThatWouldPassTheLimit) {
    // With 999,990 bytes present, an event of 10 brings the file to exactly 1,000,000 and still
    // fits; an event of 11 would make 1,000,001, so the file rolls first.
    const std::string existing(999'990, 'o');
    write_file(log(), existing);
    auto writer = open();
    ASSERT_TRUE(writer);
    // The writer must count the bytes already in the file when it opens; starting from zero, it
    // would not roll in the 11-byte case.
    EXPECT_EQ(writer->size(), existing.size());

    const std::string event(GetParam().event_size, 'e');
    auto written = rolling_log_write(*writer, event);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, event.size());

    if (GetParam().rolls) {
        EXPECT_EQ(read_file(log()), event);
        // The rolled file holds only the earlier bytes: the event that triggered the roll goes
        // whole into the new file and is not split across the two.
        EXPECT_EQ(read_file(rolled_log_path(log(), now_->load())), existing);
        EXPECT_EQ(writer->size(), event.size());
    } else {
        EXPECT_EQ(read_file(log()), existing + event);
        EXPECT_TRUE(rolled_names().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Limit, RollingLogSizeTest,
                         testing::Values(SizeRollCase{10, false}, SizeRollCase{11, true}));

TEST_F(RollingLogTest, UtcDayChangeRollsASmallFile) {
    // NEW_YEAR is a whole multiple of 86,400 seconds, so this time belongs to day 20,453 since the
    // epoch and the later one to day 20,454. The seven seconds between them are enough to roll.
    now_->store(NEW_YEAR - 2);  // 23:59:58
    auto writer = open();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(rolling_log_write_all(*writer, "before midnight\n"));

    now_->store(NEW_YEAR + 5);  // 00:00:05 the next day
    ASSERT_TRUE(rolling_log_write_all(*writer, "after midnight\n"));

    // The name carries the time of the write that caused the roll, not the time of the last event
    // inside the file.
    EXPECT_EQ(rolled_names(),
              std::vector<std::string>{fmt::format("agent.log.{}.old", NEW_YEAR + 5)});
    EXPECT_EQ(read_file(rolled_log_path(log(), NEW_YEAR + 5)), "before midnight\n");
    EXPECT_EQ(read_file(log()), "after midnight\n");
}

TEST_F(RollingLogTest, KeepsTheThreeNewestRolledFiles) {
    // This file shares the folder but is not a rolled log, so removing old rolled files must pass
    // it by.
    write_file(dir_.path() / "startup.log", "banner\n");
    auto writer = open();
    ASSERT_TRUE(writer);
    std::vector<std::string> expected;
    for (int roll = 1; roll <= 5; ++roll) {
        // A whole day per step makes each write roll. Write n moves event n-1 out under its own
        // stamp, so the files stamped by rolls 3, 4 and 5 remain and the earlier ones are deleted.
        now_->fetch_add(86'400);
        ASSERT_TRUE(rolling_log_write_all(*writer, fmt::format("event {}\n", roll)));
        if (roll >= 3) expected.push_back(fmt::format("agent.log.{}.old", now_->load()));
    }
    EXPECT_EQ(rolled_names(), expected);
    EXPECT_EQ(read_file(log()), "event 5\n");
    EXPECT_EQ(read_file(dir_.path() / "startup.log"), "banner\n");
}

TEST_F(RollingLogTest, FailedOpenOnRollIsRetriedByTheNextWrite) {
    auto writer = open();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(rolling_log_write_all(*writer, "first\n"));

    TARNWICK_SKIP_UNDER_WINE(
        "wine cannot remove a folder that holds an open file (Windows removes it with POSIX "
        "delete semantics)");
    // With the folder gone the roll cannot open a new file.
    fs::remove_all(dir_.path());
    now_->fetch_add(86'400);
    EXPECT_FALSE(rolling_log_write(*writer, "lost\n"));
    // "first\n" is 6 bytes. The failed write must leave the count as it was, since nothing was
    // stored.
    EXPECT_EQ(writer->size(), 6u);

    fs::create_directories(dir_.path());
    // The clock has not moved since the failure, yet this write must still roll. The writer
    // therefore may not count the new day as begun until a new file is open.
    ASSERT_TRUE(rolling_log_write_all(*writer, "retried\n"));
    EXPECT_EQ(read_file(log()), "retried\n");
    // "retried\n" is 8 bytes. A total of 14 would mean the count was carried over from the old
    // file, and the lost event is not written later either.
    EXPECT_EQ(writer->size(), 8u);
}

}  // namespace
}  // namespace tarnwick
