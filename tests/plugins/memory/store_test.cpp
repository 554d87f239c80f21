// The memory store with an injected clock: loading the store file in its odd shapes, the
// degraded store, limits and eviction, retention, compaction, saves, updates (also two at
// once) and the queries.
#include "plugins/memory/store.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "files/text_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;

// Drives an append-only record store through its free functions and compares two views of the
// result: the index, read back through listings and searches, and the lines in the store file. A
// test seeds the file or starts without one, opens a store on it, moves a shared clock by hand,
// then saves, updates or compacts. A change reaches the file as a whole new line, and the last
// line for an id counts, so line counts and the last line show what was written. A seeded file
// must exist before the store is opened, because loading, expiry and the start-up compaction
// happen then.
constexpr std::uint64_t T0 = 1'700'000'000;

// Leaving out the retention means records do not expire by age, so a test of the count or byte
// limit sees evictions only.
MemoryLimits limits(std::uint64_t entries, std::uint64_t bytes = DEFAULT_MEMORY_MAX_BYTES,
                    std::optional<std::uint64_t> retention = std::nullopt) {
    MemoryLimits l;
    l.max_entries = entries;
    l.max_bytes = bytes;
    l.retention_days = retention;
    return l;
}

// Keeps the entry limit at its default, far above what these tests save, so that an eviction can
// only come from the bytes.
MemoryLimits byte_limit(std::uint64_t bytes) {
    return limits(DEFAULT_MEMORY_MAX_ENTRIES, bytes);
}

// Sets only the deleted flag. The other fields stay unset, which an update takes as "keep the
// stored value", so true makes a tombstone and false restores the record with its old content.
MemoryChanges deleted(bool flag) {
    MemoryChanges c;
    c.deleted = flag;
    return c;
}
// Has no line end, so that tests can add "\n" or "\r\n" themselves. Comparisons are byte for byte,
// so it must stay equal to what the store writes as its first line.
const std::string HEADER = R"({"type":"memory","version":1})";

// Gives each test its own temporary folder and a clock that stands still until the test moves it.
// Times are therefore exact values, and every store opened in one test works on the same file.
class MemoryStoreTest : public ::testing::Test {
  protected:
    fs::path dir() const { return tmp_ / "memory"; }
    fs::path file() const { return dir() / "memory.jsonl"; }

    // Creates the folder first, because no store has been opened yet that could have made it. The
    // bytes go in as given, so a test can write broken lines, bad encodings or a missing line end.
    void write_store_file(const std::string& bytes) {
        fs::create_directories(dir());
        write_file(file(), bytes);
    }

    // Writes through the shared pointer, so stores that are already open see the new time at their
    // next call.
    void set_now(std::uint64_t seconds) { *now_ = seconds; }

    // The clock captures a copy of the shared pointer and not the fixture, so the time stays valid
    // as long as the store holds the clock. A second call reads the file again, which is how tests
    // check what survives a restart.
    std::shared_ptr<MemoryStore> open(MemoryLimits limits = {}) {
        auto now = now_;
        return open_memory_store(dir(), limits, [now] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(*now));
        });
    }

    // A created time of 0 means "same as updated". This matters for compaction tests, because the
    // rewritten file is ordered by the created time.
    static MemoryRecord record(std::string id, std::string content, std::uint64_t updated,
                               std::uint64_t created = 0) {
        MemoryRecord r;
        r.id = std::move(id);
        // Reads r.id and not id, which was moved from on the line before.
        r.title = "title of " + r.id;
        r.content = std::move(content);
        r.created_at = created ? created : updated;
        r.updated_at = updated;
        return r;
    }

    static std::string line(const MemoryRecord& r) { return memory_record_line(r) + "\n"; }

    // The header is element 0 and the first record element 1. A line that is not valid JSON makes
    // the parse throw, so each use also checks that the whole file is well formed.
    std::vector<json> file_lines() const {
        std::vector<json> out;
        const std::string text = read_file(file());
        for (auto l : split_lines(text)) out.push_back(json::parse(l));
        return out;
    }

    static std::vector<std::string> ids(const std::vector<MemoryRecord>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.id);
        return out;
    }

    // Returns the ids in listing order: latest update first, and for equal times the smaller id
    // first. The limit of 1000 is above what any caller here saves.
    static std::vector<std::string> live_ids(MemoryStore& store) {
        return ids(list_memories(store, std::nullopt, std::nullopt, 1000, false));
    }

    test::TempDir tmp_;
    // Shared with the clock of each opened store, so one assignment moves the time for all of
    // them.
    std::shared_ptr<std::uint64_t> now_ = std::make_shared<std::uint64_t>(T0);
};

// Opening alone must not create the file. The header is written together with the first record, so
// a store that was never used leaves no file behind.
TEST_F(MemoryStoreTest, AMissingFileIsAnEmptyStoreAndTheFirstSaveWritesTheHeader) {
    auto store = open();
    EXPECT_FALSE(memory_store_degraded(*store));
    EXPECT_EQ(memory_live_count(*store), 0u);
    EXPECT_FALSE(fs::exists(file()));

    const auto r = record("m-1", "hello", T0);
    EXPECT_EQ(insert_memory(*store, r), "m-1");
    EXPECT_EQ(read_file(file()), HEADER + "\n" + line(r));
    EXPECT_EQ(memory_live_count(*store), 1u);
    // Only the content counts towards the bytes: "hello" is 5, and the title "title of m-1" adds
    // nothing.
    EXPECT_EQ(memory_live_bytes(*store), 5u);
}

// The expected line is pieced together because raw literals do not process \x escapes. It shows
// that non-ASCII text is written as plain UTF-8, that quotes are escaped, and that an absent run
// id leaves out its key instead of writing null.
TEST_F(MemoryStoreTest, RecordLinesKeepFieldOrderAndLeaveOutAnAbsentRunId) {
    MemoryRecord r = record("m-1", "caf\xC3\xA9 \"q\"", T0);
    r.tags = {"a", "b"};
    EXPECT_EQ(memory_record_line(r),
              R"({"id":"m-1","title":"title of m-1","content":"caf)"
              "\xC3\xA9"
              R"( \"q\"","tags":["a","b"],"namespace":"shared","source":"unknown",)"
              R"("created_at":1700000000,"updated_at":1700000000,"deleted":false})");
    r.run_id = "run-1";
    EXPECT_NE(memory_record_line(r).find(R"("source":"unknown","run_id":"run-1","created_at")"),
              std::string::npos);
}

// Each refused line breaks one rule. A required field is missing, a key appears twice (even an
// unknown one), a time is negative or fractional, tags are null or hold a number, text follows the
// object, or the line is no object at all. Surrounding spaces, unknown keys and a null run_id are
// accepted.
TEST_F(MemoryStoreTest, RecordLinesAreReadStrictly) {
    const struct {
        std::string line;
        bool record;
    } cases[] = {
        {R"({"id":"a","title":"t","content":"c","created_at":1,"updated_at":2})", true},
        {R"(  {"id":"a","title":"t","content":"c","created_at":1,"updated_at":2,"x":[{"y":1}]} )",
         true},
        {R"({"id":"a","title":"t","content":"c","created_at":1,"updated_at":2,"run_id":null})",
         true},
        {R"({"id":"a","title":"t","content":"c","updated_at":2})", false},
        {R"({"id":"a","title":"t","content":"c","created_at":1,"updated_at":2,"deleted":true,"deleted":false})",
         false},
        {R"({"id":"a","title":"t","content":"c","created_at":1,"updated_at":2,"x":1,"x":2})",
         false},
        {R"({"id":"a","title":"t","content":"c","created_at":-1,"updated_at":2})", false},
        {R"({"id":"a","title":"t","content":"c","created_at":1.5,"updated_at":2})", false},
        {R"({"id":"a","title":"t","content":"c","created_at":1,"updated_at":2,"tags":["x",1]})",
         false},
        {R"({"id":"a","title":"t","content":"c","created_at":1,"updated_at":2,"tags":null})",
         false},
        {R"({"id":"a","title":"t","content":"c","created_at":1,"updated_at":2} x)", false},
        {R"(["id"])", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_memory_record_line(c.line).has_value(), c.record) << c.line;

    // Namespace, source, tags, deleted and run_id may be missing from a line and then take these
    // values, so a line with just the five required fields loads as a live record.
    const auto defaults = parse_memory_record_line(
        R"({"id":"a","title":"t","content":"c","created_at":1,"updated_at":2,"extra":"x"})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->namespace_, "shared");
    EXPECT_EQ(defaults->source, "unknown");
    EXPECT_TRUE(defaults->tags.empty());
    EXPECT_FALSE(defaults->deleted);
    EXPECT_FALSE(defaults->run_id);
}

// The match is on text: no space or one space after the colon is accepted, two are not. Inside a
// JSON string the quotes are escaped, so the same words in a title do not match.
TEST_F(MemoryStoreTest, HeaderLinesAreRecognisedAnywhereButNotInsideStrings) {
    EXPECT_TRUE(is_memory_header_line(HEADER));
    EXPECT_TRUE(is_memory_header_line(R"({"type": "memory"})"));
    EXPECT_FALSE(is_memory_header_line(R"({"type":  "memory"})"));
    EXPECT_FALSE(is_memory_header_line(R"({"title":"\"type\":\"memory\""})"));

    MemoryRecord r = record("m-1", "x", T0);
    // This title holds the header's own words. If the record were taken for a header, m-1 would
    // vanish from the store without an error, and the second header after it must be skipped just
    // as quietly.
    r.title = R"("type":"memory")";
    write_store_file(HEADER + "\n" + line(r) + HEADER + "\n");
    auto store = open();
    EXPECT_EQ(live_ids(*store), std::vector<std::string>{"m-1"});
}

TEST_F(MemoryStoreTest, AHeaderOnlyFileIsEmptyAndGetsNoSecondHeader) {
    write_store_file(HEADER + "\n");
    auto store = open();
    EXPECT_EQ(memory_live_count(*store), 0u);
    const auto r = record("m-1", "x", T0);
    ASSERT_TRUE(insert_memory(*store, r));
    EXPECT_EQ(read_file(file()), HEADER + "\n" + line(r));
}

// Covers a file with Windows line ends whose last write stopped before its line end. The last
// record is complete JSON and still counts.
TEST_F(MemoryStoreTest, CrLfLinesAndATornLastLineAreRead) {
    const auto a = record("m-a", "aaa", T0);
    const auto b = record("m-b", "bb", T0 + 1);
    std::string last = line(b);
    // Removes only the line end, leaving the JSON whole.
    last.pop_back();
    write_store_file(HEADER + "\r\n" + memory_record_line(a) + "\r\n" + last);
    auto store = open();
    EXPECT_EQ(live_ids(*store), (std::vector<std::string>{"m-b", "m-a"}));
    EXPECT_EQ(memory_live_bytes(*store), 5u);

    const auto c = record("m-c", "c", T0 + 2);
    ASSERT_TRUE(insert_memory(*store, c));
    // The save has to end the torn line before it appends. Without that, m-b and m-c would share
    // one line, and the strict reader would refuse both at the next start. The "\r\n" ends already
    // in the file are left as they are.
    EXPECT_EQ(read_file(file()),
              HEADER + "\r\n" + memory_record_line(a) + "\r\n" + line(b) + line(c));
}

// The five lines describe three ids. The second m-a line replaces the first, and the later m-b
// line turns that record into a tombstone. One tombstone among three records is enough for the
// compaction at opening, although a running store waits for more.
TEST_F(MemoryStoreTest, TheLastLineOfAnIdWinsAndALaterTombstoneIsCompactedAway) {
    auto first = record("m-a", "old", T0);
    auto second = record("m-a", "new", T0 + 5);
    auto gone = record("m-b", "bye", T0);
    auto gone_later = gone;
    gone_later.deleted = true;
    const auto keep = record("m-c", "keep", T0 + 1);
    write_store_file(HEADER + "\n" + line(first) + line(gone) + line(second) + line(keep) +
                     line(gone_later));

    test::LogCapture logs("memory");
    auto store = open();
    EXPECT_EQ(live_ids(*store), (std::vector<std::string>{"m-a", "m-c"}));
    EXPECT_EQ(list_memories(*store, std::nullopt, std::nullopt, 10, true).size(), 2u);
    // m-c was created at T0 + 1 and the surviving m-a line at T0 + 5, so m-c comes first although
    // it stood later in the file.
    EXPECT_EQ(read_file(file()), HEADER + "\n" + line(keep) + line(second))
        << "ordered by created_at; the tombstone and the older line are gone";
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"[tarnwick-agent] memory compact: removed 1 tombstone(s)"});
    EXPECT_TRUE(fs::is_regular_file(file()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1)
        << "no backup when every line was readable";
}

// A compaction writes only what was understood, so lines the reader could not parse would be lost
// for good. The file is therefore copied byte for byte before the rewrite.
TEST_F(MemoryStoreTest, UnreadableLinesAreCountedAndTheFileIsCopiedBeforeACompactionDropsThem) {
    const auto live = record("m-a", "x", T0);
    auto dead = record("m-b", "y", T0);
    dead.deleted = true;
    const std::string original = HEADER + "\n" + line(live) +
                                 R"({"id":"m-x","title":"t","content":"c","updated_at":1})" +
                                 "\nnot json at all\n\n" + line(dead);
    write_store_file(original);

    test::LogCapture logs("memory");
    auto store = open();
    EXPECT_EQ(live_ids(*store), std::vector<std::string>{"m-a"});
    const auto messages = logs.messages();
    ASSERT_GE(messages.size(), 2u);
    // The six lines are the header, m-a, the m-x line without created_at, the plain text, the
    // blank line and m-b. Only m-x and the plain text count as unreadable, while the blank line
    // adds to the total alone.
    EXPECT_NE(messages[0].find("2 of 6 line(s)"), std::string::npos) << messages[0];

    // The backup's name carries the clock's seconds, so the fixed clock makes it predictable.
    const fs::path backup = dir() / ("memory.jsonl." + std::to_string(T0) + ".bak");
    EXPECT_EQ(read_file(backup), original);
    EXPECT_NE(messages[1].find(backup.string()), std::string::npos) << messages[1];
    EXPECT_EQ(read_file(file()), HEADER + "\n" + line(live));

    // The copy is made once: the next compaction finds nothing more to keep.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(insert_memory(*store, record("n" + std::to_string(i), "z", T0)));
    // With m-a there are five records. The third deletion makes 3 of 5 tombstones and starts a
    // compaction. That leaves m-a and n3, so the fourth deletion makes 1 of 2, too few records for
    // another.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(update_memory(*store, "n" + std::to_string(i), deleted(true)),
                  MemoryUpdateOutcome::Persisted);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);
}

// One bad byte must not cost the record. The byte 0xFF, which can't occur in UTF-8, becomes
// U+FFFD, and the rest of the line is read as usual.
TEST_F(MemoryStoreTest, InvalidUtf8IsReadWithReplacementCharacters) {
    write_store_file(HEADER + "\n" + R"({"id":"m-a","title":"bad )" + "\xFF" +
                     R"(","content":"c","created_at":1,"updated_at":2})" + "\n");
    auto store = open();
    const auto all = list_memories(*store, std::nullopt, std::nullopt, 10, false);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].title, "bad \xEF\xBF\xBD");
}

// An unreadable file is kept apart from an empty one, because treating it as empty would allow a
// later rewrite to replace records that are still there.
TEST_F(MemoryStoreTest, AnUnreadableFileMakesADegradedStoreThatNeverReplacesIt) {
    // A folder in the file's place cannot be read as a file, not even by an administrator.
    fs::create_directories(file());
    test::LogCapture logs("memory");
    // The tight limits of 1 entry and 100 bytes mean the saves below would call for evictions if
    // they were indexed.
    auto store = open(limits(1, 100));
    EXPECT_TRUE(memory_store_degraded(*store));
    EXPECT_EQ(memory_live_count(*store), 0u);
    ASSERT_FALSE(logs.messages().empty());
    EXPECT_NE(logs.messages()[0].find("treating the store as DEGRADED, not empty"),
              std::string::npos);

    EXPECT_EQ(insert_memory(*store, record("m-a", "x", T0)), std::nullopt);
    EXPECT_EQ(memory_live_count(*store), 0u) << "not indexed, as not written";
    // NotFound and not NotPersisted: the save before it failed and left nothing in the index to
    // update.
    EXPECT_EQ(update_memory(*store, "m-a", deleted(true)), MemoryUpdateOutcome::NotFound);
    for (int i = 0; i < 4; ++i) insert_memory(*store, record("n" + std::to_string(i), "x", T0));
    // Even a direct request to compact must leave the path alone. The next two checks show that
    // the folder is still there and that nothing was put into it.
    EXPECT_EQ(compact_memory_store(*store), 0u);
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_TRUE(fs::is_empty(file()));
}

// Runs the same steps for each way of making the file unwritable. The rule is that the file is
// written first and the index changes only after that succeeded, so memory never shows something a
// restart would lose.
TEST_F(MemoryStoreTest, AWriteThatFailsChangesNothingAndIsLoggedOnce) {
    for (const test::Unwritable how : test::unwritable_ways()) {
        SCOPED_TRACE(test::unwritable_name(how));
        fs::remove_all(dir());
        set_now(T0);
        auto store = open();
        ASSERT_TRUE(insert_memory(*store, record("m-a", "kept", T0)));
        test::make_unwritable(file(), how);
        // Starts after the good save and ends with this round, so the counts below cover only the
        // failed writes of one way.
        test::LogCapture logs("memory");

        EXPECT_EQ(insert_memory(*store, record("m-b", "new", T0 + 1)), std::nullopt);
        ASSERT_EQ(logs.messages().size(), 1u);
        EXPECT_TRUE(logs.messages()[0].starts_with("memory: could not open " + file().string() +
                                                   " for append ("))
            << logs.messages()[0];

        MemoryChanges edit;
        edit.content = "changed";
        EXPECT_EQ(update_memory(*store, "m-a", edit), MemoryUpdateOutcome::NotPersisted);
        EXPECT_EQ(update_memory(*store, "m-a", deleted(true)), MemoryUpdateOutcome::NotPersisted);
        EXPECT_EQ(logs.messages().size(), 3u) << "one line per failed write";

        const auto all = list_memories(*store, std::nullopt, std::nullopt, 10, true);
        // Tombstones are included in this listing, so it also shows that m-b was not left behind
        // in a deleted state.
        ASSERT_EQ(ids(all), std::vector<std::string>{"m-a"}) << "the failed save is not indexed";
        EXPECT_EQ(all[0].content, "kept");
        EXPECT_FALSE(all[0].deleted);
        // The 4 bytes are "kept". Neither the failed edit to "changed" nor the failed deletion may
        // move the sum.
        EXPECT_EQ(memory_live_bytes(*store), 4u);

        // An expiry the file cannot record leaves the record live, as the file has it.
        store->set_limits(limits(DEFAULT_MEMORY_MAX_ENTRIES, DEFAULT_MEMORY_MAX_BYTES, 1));
        set_now(T0 + 10 * 86'400);
        // m-a is ten days old under a retention of one day, so it is due. Its tombstone cannot be
        // written, which adds the fourth log line and leaves the record live.
        enforce_memory_limits(*store);
        EXPECT_EQ(live_ids(*store), std::vector<std::string>{"m-a"});
        EXPECT_EQ(memory_live_bytes(*store), 4u);
        EXPECT_EQ(logs.messages().size(), 4u);
        fs::remove_all(dir());
    }
}

// A zero in the configuration means "not set": the entry count falls back to its default, and a
// retention of 0 days switches expiry off instead of expiring everything at once.
TEST_F(MemoryStoreTest, LimitsComeFromTheConfigurationWithDefaultsForZero) {
    MemoryConfig config;
    config.max_entries = 0;
    config.retention_days = 0;
    EXPECT_EQ(memory_limits_from_config(config), limits(10'000, 67'108'864));
    // Filled by position, so this line depends on the order entries, bytes, days in the
    // configuration struct.
    config = {5, 9, 3};
    EXPECT_EQ(memory_limits_from_config(config), limits(5, 9, 3));
}

// Eviction goes by updated time and then by id. The record just saved is exempt, since otherwise a
// save could report success and remove its own record.
TEST_F(MemoryStoreTest, TheCountLimitEvictsTheOldestButNeverTheRecordJustSaved) {
    auto store = open(limits(3));
    for (const auto* id : {"m-b", "m-a", "m-c"})
        ASSERT_TRUE(insert_memory(*store, record(id, "x", T0 + 10)));
    // A clock set back: the new record is the oldest, yet it stays.
    ASSERT_TRUE(insert_memory(*store, record("m-new", "x", T0)));
    EXPECT_EQ(live_ids(*store), (std::vector<std::string>{"m-b", "m-c", "m-new"}))
        << "of equal times the smaller id goes first";
    const auto lines = file_lines();
    EXPECT_EQ(lines.back()["id"], "m-a");
    EXPECT_EQ(lines.back()["deleted"], true);
    // The tombstone takes the clock's time T0, not the T0 + 10 of the record it ends. It is the
    // last line because the new record is written before the eviction.
    EXPECT_EQ(lines.back()["updated_at"], T0);
}

// The third save brings the sum to 60 + 30 + 30 = 120 of 100. Dropping either 30-byte record would
// do, but the oldest goes, which leaves 60.
TEST_F(MemoryStoreTest, TheByteLimitEvictsByAgeNotBySize) {
    auto store = open(byte_limit(100));
    ASSERT_TRUE(insert_memory(*store, record("m-old", std::string(60, 'o'), T0)));
    ASSERT_TRUE(insert_memory(*store, record("m-mid", std::string(30, 'm'), T0 + 1)));
    ASSERT_TRUE(insert_memory(*store, record("m-new", std::string(30, 'n'), T0 + 2)));
    EXPECT_EQ(live_ids(*store), (std::vector<std::string>{"m-new", "m-mid"}));
    EXPECT_EQ(memory_live_bytes(*store), 60u);
}

// The age limit itself still counts as fresh. With one day of retention a record exactly 86,400
// seconds old stays and one a second older goes, already when the store is opened.
TEST_F(MemoryStoreTest, RetentionExpiresRecordsOlderThanTheCutoff) {
    write_store_file(HEADER + "\n" + line(record("m-edge", "x", T0 - 86'400)) +
                     line(record("m-old", "x", T0 - 86'401)));
    auto store = open(limits(DEFAULT_MEMORY_MAX_ENTRIES, DEFAULT_MEMORY_MAX_BYTES, 1));
    EXPECT_EQ(live_ids(*store), std::vector<std::string>{"m-edge"});

    // A retention beyond 36500 days counts as 36500.
    const std::uint64_t cap = 36'500ull * 86'400;
    // With the cap the cutoff is (cap + 1000) - cap = 1000, so an updated time of 999 expires and
    // 1000 stays. Without it, 100,000 days would reach back past time 0 and the cutoff could not
    // fall between the two. m-edge is far newer than either.
    set_now(cap + 1000);
    store->set_limits(limits(DEFAULT_MEMORY_MAX_ENTRIES, DEFAULT_MEMORY_MAX_BYTES, 100'000));
    ASSERT_TRUE(insert_memory(*store, record("m-999", "x", 999)));
    ASSERT_TRUE(insert_memory(*store, record("m-1000", "x", 1000)));
    enforce_memory_limits(*store);
    EXPECT_EQ(live_ids(*store), (std::vector<std::string>{"m-edge", "m-1000"}));
}

// A running store compacts only when it holds at least four records and at least half are
// tombstones, so a small file is not rewritten at every deletion. Opening a store has no such
// threshold.
TEST_F(MemoryStoreTest, CompactionNeedsFourRecordsOfWhichHalfAreTombstones) {
    auto store = open();
    for (const auto* id : {"a", "b", "c"}) ASSERT_TRUE(insert_memory(*store, record(id, "x", T0)));
    for (const auto* id : {"a", "b", "c"})
        ASSERT_EQ(update_memory(*store, id, deleted(true)), MemoryUpdateOutcome::Persisted);
    // The header, three saves and three tombstones make 7 lines. All records are deleted, but
    // three are fewer than four.
    EXPECT_EQ(file_lines().size(), 7u) << "three tombstones alone do not compact";

    auto other = open();
    ASSERT_TRUE(insert_memory(*other, record("d", "x", T0)));
    EXPECT_EQ(list_memories(*other, std::nullopt, std::nullopt, 10, true).size(), 1u)
        << "the start-up compaction removed the three tombstones";
    ASSERT_TRUE(insert_memory(*other, record("e", "x", T0 + 1)));
    ASSERT_TRUE(insert_memory(*other, record("f", "x", T0 + 2)));
    ASSERT_TRUE(insert_memory(*other, record("g", "x", T0 + 3)));
    // One tombstone among four records is below half, so nothing is rewritten yet and the listing
    // still shows all four.
    ASSERT_EQ(update_memory(*other, "d", deleted(true)), MemoryUpdateOutcome::Persisted);
    EXPECT_EQ(list_memories(*other, std::nullopt, std::nullopt, 10, true).size(), 4u);
    // The second tombstone makes 2 of 4, which reaches half. The compaction runs within this
    // update and leaves f and g, in memory as in the file.
    ASSERT_EQ(update_memory(*other, "e", deleted(true)), MemoryUpdateOutcome::Persisted);
    EXPECT_EQ(list_memories(*other, std::nullopt, std::nullopt, 10, true).size(), 2u);
    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["id"], "f");
    EXPECT_EQ(lines[2]["id"], "g");
}

// One tombstone of two records starts no compaction by itself, so the direct call below is the
// first attempt. It must give up completely: the temporary file is removed, and the tombstone
// stays in the index because the file was not rewritten.
TEST_F(MemoryStoreTest, AFailedCompactionKeepsTheFileAndTheTombstones) {
    auto store = open();
    ASSERT_TRUE(insert_memory(*store, record("a", "x", T0)));
    ASSERT_TRUE(insert_memory(*store, record("b", "x", T0)));
    ASSERT_EQ(update_memory(*store, "a", deleted(true)), MemoryUpdateOutcome::Persisted);
    // A non-empty folder in the file's place: the rename over it fails.
    const std::string before = read_file(file());
    fs::remove(file());
    fs::create_directories(file() / "x");
    EXPECT_EQ(compact_memory_store(*store), 0u);
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_FALSE(fs::exists(dir() / "memory.jsonl.tmp"));
    EXPECT_EQ(list_memories(*store, std::nullopt, std::nullopt, 10, true).size(), 2u);
}

// The cap is the smaller of 32,768 bytes and the store's byte limit, and the ellipsis counts with
// its 3 bytes. 40,000 letters become 32,765 + 3. In the third case the text has 32,770 bytes and
// the cut at 32,765 would split a character, so it moves back to 32,764. A limit of 3 leaves no
// room for text beside an ellipsis, so the plain first bytes are kept.
TEST_F(MemoryStoreTest, SavesCapTheContentAndDropBlankTags) {
    const struct {
        std::string content;
        std::uint64_t max_bytes;
        std::string stored;
    } cases[] = {
        {std::string(40'000, 'a'), 67'108'864, std::string(32'765, 'a') + "\u2026"},
        {std::string(32'768, 'a'), 67'108'864, std::string(32'768, 'a')},
        {std::string(32'764, 'a') + "\xE6\x97\xA5\xE6\x97\xA5", 67'108'864,
         std::string(32'764, 'a') + "\u2026"},
        {std::string(5'000, 'a'), 1'000, std::string(997, 'a') + "\u2026"},
        {"abcdef", 3, "abc"},
    };
    // Each case needs its own store, since the byte limit differs and a record left over from the
    // case before would be loaded again. Removing the folder at the end of the round sees to that.
    for (const auto& c : cases) {
        auto store = open(byte_limit(c.max_bytes));
        auto r = record("m-" + std::to_string(c.content.size()), c.content, T0);
        r.tags = {"a", " ", ""};
        ASSERT_TRUE(insert_memory(*store, r));
        const auto got = list_memories(*store, std::nullopt, std::nullopt, 1, true);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].content, c.stored) << c.content.size() << " " << c.max_bytes;
        EXPECT_EQ(got[0].tags, std::vector<std::string>{"a"});
        fs::remove_all(dir());
    }
}

// Four saves of 300 bytes make 1200, so m-1 goes and 900 remain. Evicting more than needed would
// show up as a missing m-2.
TEST_F(MemoryStoreTest, AnUpdateIsCappedLikeASaveAndEvictsOnlyWhatTheLimitNeedsButNeverItself) {
    auto store = open(byte_limit(1000));
    ASSERT_TRUE(insert_memory(*store, record("m-1", std::string(300, '1'), T0 + 1)));
    ASSERT_TRUE(insert_memory(*store, record("m-2", std::string(300, '2'), T0 + 2)));
    ASSERT_TRUE(insert_memory(*store, record("m-3", std::string(300, '3'), T0 + 3)));
    ASSERT_TRUE(insert_memory(*store, record("m-4", std::string(300, '4'), T0 + 4)));
    EXPECT_EQ(live_ids(*store), (std::vector<std::string>{"m-4", "m-3", "m-2"}));

    set_now(T0 + 10);
    MemoryChanges big;
    // Cut to 997 + 3 = 1000 bytes, which is the whole limit. With m-3 and m-4 the sum is 1600,
    // then 1300, then 1000, so both have to go while the updated record stays.
    big.content = std::string(5'000, 'u');
    // The blank tag is dropped, while "b " keeps its trailing space: tags are filtered here, not
    // trimmed.
    big.tags = std::vector<std::string>{" ", "b "};
    ASSERT_EQ(update_memory(*store, "m-2", big), MemoryUpdateOutcome::Persisted);
    const auto live = list_memories(*store, std::nullopt, std::nullopt, 10, false);
    ASSERT_EQ(ids(live), std::vector<std::string>{"m-2"}) << "both others had to go";
    EXPECT_EQ(live[0].content, std::string(997, 'u') + "\u2026");
    EXPECT_EQ(live[0].tags, std::vector<std::string>{"b "});
    EXPECT_EQ(memory_live_bytes(*store), 1000u);

    // The sum becomes 1010 of 1000. Ten bytes too many cost the whole m-2, because eviction
    // removes complete records and spares the one just saved.
    ASSERT_TRUE(insert_memory(*store, record("m-5", std::string(10, '5'), T0 + 11)));
    EXPECT_EQ(live_ids(*store), std::vector<std::string>{"m-5"})
        << "the save is spared and the older record makes room";
}

// Restoring brings back the 500 stored bytes, more than the whole limit of 100, so evicting other
// records could not make room. The update is refused before anything is written, and the stored
// text is not shortened silently.
TEST_F(MemoryStoreTest, ARestoreBeyondALoweredByteLimitIsRefusedAndChangesNothing) {
    auto store = open();
    ASSERT_TRUE(insert_memory(*store, record("m-big", std::string(500, 'b'), T0)));
    ASSERT_EQ(update_memory(*store, "m-big", deleted(true)), MemoryUpdateOutcome::Persisted);
    store->set_limits(byte_limit(100));
    enforce_memory_limits(*store);
    const std::string before = read_file(file());
    set_now(T0 + 50);
    EXPECT_EQ(update_memory(*store, "m-big", deleted(false)), MemoryUpdateOutcome::OverByteLimit);
    EXPECT_EQ(read_file(file()), before);
    const auto all = list_memories(*store, std::nullopt, std::nullopt, 10, true);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].deleted);
    // The clock stood at T0 + 50 during the refused update, so an unchanged T0 shows that not even
    // the time was touched.
    EXPECT_EQ(all[0].updated_at, T0);
    // A restore that brings a shorter content fits.
    MemoryChanges shorter = deleted(false);
    shorter.content = "small";
    EXPECT_EQ(update_memory(*store, "m-big", shorter), MemoryUpdateOutcome::Persisted);
    EXPECT_EQ(live_ids(*store), std::vector<std::string>{"m-big"});
}

// An update without any change still counts as a write and refreshes the time. A tombstone keeps
// its content until a compaction, so restoring it brings back the 4 bytes of "body".
TEST_F(MemoryStoreTest, UpdatesRefreshTheTimeAndDeletionsCanBeUndoneBeforeCompaction) {
    auto store = open();
    ASSERT_TRUE(insert_memory(*store, record("m-1", "body", T0)));
    EXPECT_EQ(update_memory(*store, "nope", {}), MemoryUpdateOutcome::NotFound);
    // Still the header and the one save: an unknown id must not add a line.
    EXPECT_EQ(file_lines().size(), 2u);
    set_now(T0 + 7);
    EXPECT_EQ(update_memory(*store, "m-1", {}), MemoryUpdateOutcome::Persisted);
    EXPECT_EQ(file_lines().back()["updated_at"], T0 + 7);
    EXPECT_EQ(update_memory(*store, "m-1", deleted(true)), MemoryUpdateOutcome::Persisted);
    EXPECT_EQ(memory_live_bytes(*store), 0u);
    EXPECT_EQ(update_memory(*store, "m-1", deleted(false)), MemoryUpdateOutcome::Persisted);
    EXPECT_EQ(memory_live_bytes(*store), 4u);
    // The header, the save, the empty update, the deletion and the restore, one line each. A
    // single record is too few to be compacted in between.
    EXPECT_EQ(file_lines().size(), 5u);
}

// Each thread changes a different field of the same record. Reading the record, merging the change
// and writing the line must be one step, or the later writer would put back the old value of the
// other field.
TEST_F(MemoryStoreTest, ConcurrentUpdatesOfOneRecordKeepBothChanges) {
    auto store = open();
    ASSERT_TRUE(insert_memory(*store, record("m-1", "body", T0)));
    constexpr int ROUNDS = 50;
    // A race shows only sometimes, so it is tried 50 times. Each round uses new values, so that a
    // lost change cannot be hidden by the same text from the round before.
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string title = "title " + std::to_string(round);
        const std::vector<std::string> tags = {"tag" + std::to_string(round)};
        MemoryChanges retitle;
        retitle.title = title;
        MemoryChanges retag;
        retag.tags = tags;
        std::thread a([&] { update_memory(*store, "m-1", retitle); });
        std::thread b([&] { update_memory(*store, "m-1", retag); });
        a.join();
        b.join();
        const auto got = list_memories(*store, std::nullopt, std::nullopt, 1, false);
        ASSERT_EQ(got[0].title, title);
        ASSERT_EQ(got[0].tags, tags);
        // Either thread may write last, but its line must hold both changes. Checking the file as
        // well as the listing catches a line built from an outdated record.
        const auto last = file_lines().back();
        ASSERT_EQ(last["title"], title);
        ASSERT_EQ(last["tags"], json(tags));
    }
    // Reads the file from the start, so the merged record is shown to survive a restart and not
    // only to exist in memory.
    auto reopened = open();
    const auto got = list_memories(*reopened, std::nullopt, std::nullopt, 1, false);
    EXPECT_EQ(got[0].title, "title " + std::to_string(ROUNDS - 1));
}

// Title, content and tags are searched, and each word may match in a different one. "Deploy LOG"
// finds m-1 through "deploy" in the title and the "log" inside "catalog", while "deploy staging"
// fails because one word is missing.
TEST_F(MemoryStoreTest, SearchMatchesEveryWordAsASubstringIgnoringCase) {
    auto store = open();
    auto notes = record("m-1", "rebuilt the catalog", T0);
    notes.title = "deploy notes";
    notes.tags = {"Build", "ops"};
    auto other = record("m-2", "deploy only", T0 + 1);
    other.namespace_ = "team";
    ASSERT_TRUE(insert_memory(*store, notes));
    ASSERT_TRUE(insert_memory(*store, other));

    // The filters differ: the namespace must match exactly, so "Shared" finds nothing, while a tag
    // is compared without regard to case, so "build" finds "Build".
    const auto search = [&](std::string text, std::optional<std::string> ns = {},
                            std::optional<std::string> tag = {}, std::uint64_t limit = 10) {
        return ids(
            search_memories(*store, {std::move(text), std::move(ns), std::move(tag), limit}));
    };
    EXPECT_EQ(search("Deploy LOG"), std::vector<std::string>{"m-1"});
    EXPECT_EQ(search("deploy staging"), std::vector<std::string>{});
    EXPECT_EQ(search("deploy"), (std::vector<std::string>{"m-2", "m-1"}));
    EXPECT_EQ(search("notes rebuilt"), std::vector<std::string>{"m-1"});
    EXPECT_EQ(search("notesrebuilt"), std::vector<std::string>{}) << "no match across fields";
    // A query without words sets no condition and returns everything within the limit. The search
    // tool refuses such a query before it gets here.
    EXPECT_EQ(search("   "), (std::vector<std::string>{"m-2", "m-1"}));
    EXPECT_EQ(search("deploy", "Shared"), std::vector<std::string>{});
    EXPECT_EQ(search("deploy", "shared"), std::vector<std::string>{"m-1"});
    EXPECT_EQ(search("deploy", std::nullopt, "build"), std::vector<std::string>{"m-1"});
    EXPECT_EQ(search("ops build"), std::vector<std::string>{"m-1"});
    EXPECT_EQ(search("OPS"), std::vector<std::string>{"m-1"}) << "the haystack's last bytes";
    EXPECT_EQ(search("atalo"), std::vector<std::string>{"m-1"});
    EXPECT_EQ(search(std::string(200, 'z')), std::vector<std::string>{});
    EXPECT_EQ(search("deploy", std::nullopt, std::nullopt, 1), std::vector<std::string>{"m-2"});
    EXPECT_EQ(search("deploy", std::nullopt, std::nullopt, 0), std::vector<std::string>{});
    ASSERT_EQ(update_memory(*store, "m-2", deleted(true)), MemoryUpdateOutcome::Persisted);
    EXPECT_EQ(search("deploy"), std::vector<std::string>{"m-1"});
    MemoryChanges text;
    text.content = "changed text";
    ASSERT_EQ(update_memory(*store, "m-1", text), MemoryUpdateOutcome::Persisted);
    // The lower-cased text used for searching must follow the record. If it were kept from the
    // save, "catalog" would still find m-1.
    EXPECT_EQ(search("catalog"), std::vector<std::string>{}) << "a change is searched anew";
}

// Text and query must be lower-cased by the same Unicode rules. ASCII rules would leave the Greek
// capitals and the Kelvin sign unchanged.
TEST_F(MemoryStoreTest, SearchLowerCasesWithTheFullUnicodeRules) {
    auto store = open();
    // U+212A is the Kelvin sign, which looks like a K and lower-cases to the plain letter k. That
    // is why the ASCII query "KELVIN" finds this record.
    auto greek = record("m-1", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \u212Aelvin", T0);
    ASSERT_TRUE(insert_memory(*store, greek));
    const auto search = [&](std::string text) {
        return ids(search_memories(*store, {std::move(text), std::nullopt, std::nullopt, 10}));
    };
    // The final capital sigma lower-cases to the final form in both texts.
    EXPECT_EQ(search("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), std::vector<std::string>{"m-1"});
    EXPECT_EQ(search("KELVIN"), std::vector<std::string>{"m-1"});
}

// Search results shorten long content, while the stored record keeps it whole. A content of
// exactly 4,096 bytes passes unchanged, and 5,000 are cut to 4,093 plus the 3 bytes of the
// ellipsis.
TEST_F(MemoryStoreTest, SearchResultsCarrySnippetsAndComeNewestFirst) {
    auto store = open();
    ASSERT_TRUE(insert_memory(*store, record("m-long", std::string(5'000, 'x'), T0)));
    ASSERT_TRUE(insert_memory(*store, record("m-exact", std::string(4'096, 'x'), T0)));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(insert_memory(*store, record("m-" + std::to_string(i), "x", T0 + 1 + i)));
    const auto got = search_memories(*store, {"x", std::nullopt, std::nullopt, 20});
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0].id, "m-7");
    EXPECT_EQ(got[8].id, "m-exact");
    EXPECT_EQ(got[8].content.size(), 4'096u);
    // m-exact and m-long have the same time T0, so the smaller id comes first and these two end
    // the list.
    EXPECT_EQ(got[9].id, "m-long");
    EXPECT_EQ(got[9].content, std::string(4'093, 'x') + "\u2026");
    EXPECT_EQ(ids(search_memories(*store, {"x", std::nullopt, std::nullopt, 3})),
              (std::vector<std::string>{"m-7", "m-6", "m-5"}));
}

// The deletion at T0 + 9 gives m-a a later time than m-b, so the older record leads the listing
// once tombstones are shown. One tombstone of two records stays below the compaction threshold and
// can therefore be listed.
TEST_F(MemoryStoreTest, ListingsFilterAndShowTombstonesOnlyWhenAsked) {
    auto store = open();
    auto a = record("m-a", "x", T0);
    a.tags = {"build"};
    ASSERT_TRUE(insert_memory(*store, a));
    ASSERT_TRUE(insert_memory(*store, record("m-b", "x", T0 + 1)));
    set_now(T0 + 9);
    ASSERT_EQ(update_memory(*store, "m-a", deleted(true)), MemoryUpdateOutcome::Persisted);
    EXPECT_EQ(live_ids(*store), std::vector<std::string>{"m-b"});
    EXPECT_EQ(ids(list_memories(*store, std::nullopt, std::nullopt, 10, true)),
              (std::vector<std::string>{"m-a", "m-b"}))
        << "a tombstone is ordered by the time of its deletion";
    EXPECT_EQ(ids(list_memories(*store, std::nullopt, "BUILD", 10, true)),
              std::vector<std::string>{"m-a"});
    EXPECT_EQ(ids(list_memories(*store, "other", std::nullopt, 10, true)),
              std::vector<std::string>{});
    EXPECT_EQ(ids(list_memories(*store, std::nullopt, std::nullopt, 0, true)),
              std::vector<std::string>{});
}

// Loading takes the file's text as it stands, so the export has to clean it a second time and
// cannot rely on the cleaning done when a tool saves.
TEST_F(MemoryStoreTest, TheExportSanitizesAgainAndStaysBelowItsLimit) {
    // A secret written into the file by hand reaches the export cleaned.
    auto hand = record("m-hand", "password=hunter2", T0);
    auto dead = record("m-dead", "x", T0 + 1);
    dead.deleted = true;
    auto other = record("m-other", "x", T0 + 2);
    other.namespace_ = "other";
    write_store_file(HEADER + "\n" + line(hand) + line(other));
    auto store = open();
    EXPECT_EQ(export_memories(*store, "nothing"), "");
    ASSERT_TRUE(insert_memory(*store, dead));
    ASSERT_EQ(update_memory(*store, "m-dead", deleted(true)), MemoryUpdateOutcome::Persisted);
    auto cleaned = hand;
    cleaned.content = "password=<redacted>";
    // The deletion stamps the record with the clock's T0, which replaces the T0 + 1 it was built
    // with. Both shared records now have equal times, and "m-dead" sorts before "m-hand".
    dead.updated_at = T0;
    // Tombstones belong to the export, and the namespace filter leaves out m-other.
    EXPECT_EQ(export_memories(*store, "shared"), line(dead) + line(cleaned))
        << "equal times, so by id";

    // Records of 32 KiB: the lines that still fit are kept, the others counted.
    fs::remove_all(dir());
    auto big = open();
    constexpr int RECORDS = 140;
    for (int i = 0; i < RECORDS; ++i)
        ASSERT_TRUE(insert_memory(
            *big, record("m-" + std::to_string(1000 + i), std::string(32'000, 'z'), T0 + i)));
    // The oldest record, so it comes last, after the large lines that no longer fit. 140 contents
    // of 32,000 bytes make 4,480,000, more than the limit of 4,194,304. About 130 fit, and the
    // small gap that is left still takes this line.
    ASSERT_TRUE(insert_memory(*big, record("m-small", "s", T0 - 1)));
    const std::string text = export_memories(*big, std::nullopt);
    // The closing line is added after the limit has been reached, hence the allowance of 100
    // bytes.
    EXPECT_LT(text.size(), MEMORY_EXPORT_MAX_BYTES + 100);
    const auto lines = split_lines(text);
    const json closing = json::parse(lines.back());
    EXPECT_EQ(closing["truncated"], true);
    EXPECT_EQ(closing["limit_bytes"], 4'194'304);
    // Kept and omitted lines must add up to the 140 large records and the small one. The 1 taken
    // off is the closing line, which is no record.
    EXPECT_EQ(closing["omitted_records"].get<std::size_t>() + lines.size() - 1, RECORDS + 1u);
    EXPECT_EQ(json::parse(lines[lines.size() - 2])["id"], "m-small") << "a short line still fits";
}

// An id is made of seconds, nine digits of nanoseconds and six digits of counter. The fixed widths
// make ids of the same second sort as text in the order of their time and counter.
TEST(MemoryIds, CarryTheTimeAndTheCounter) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) +
                                                         std::chrono::nanoseconds(5));
    EXPECT_EQ(mint_memory_id(t, 12), "m-1700000000-000000005-000012");
    // The counter is taken modulo 1,000,000 so that its part keeps six digits. Ids can then repeat
    // only if the time is the same to the nanosecond as well.
    EXPECT_EQ(mint_memory_id(t, 1'000'000), "m-1700000000-000000005-000000");
    // A clock before 1970 gives zero for both time parts, so no minus sign gets into the id.
    EXPECT_EQ(mint_memory_id(std::chrono::system_clock::time_point(std::chrono::seconds(-5)), 3),
              "m-0-000000000-000003");
}

// White space includes the wide space U+3000, not just the ASCII ones. Runs of it yield no empty
// words, and a blank query yields no words at all.
TEST(QueryWords, SplitAtWhiteSpaceAndLowerCase) {
    EXPECT_EQ(query_words("  Deploy\tLOG\u3000x  "),
              (std::vector<std::string>{"deploy", "log", "x"}));
    EXPECT_EQ(query_words(" \n "), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick
