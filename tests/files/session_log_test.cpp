// The session audit log: record lines and their fields, numbering across handles and
// restarts, buffered writers with their cap and fallbacks, retention, restart recovery, the
// compaction at a session's end, and the readers of the panel.
#include "files/session_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/text_file.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::read_file;
using test::TempDir;
using test::write_file;

// The evicted session's id follows this prefix in the warning, and the cap test cuts it out by the
// prefix's length. The text has to match the log's message byte for byte, or the filter there
// finds no warning at all.
constexpr std::string_view CAP_WARNING = "[tarnwick-agent] audit writer cap: evicted ";

// A line feed at the end gives no extra empty line: "a\nb\n" and "a\nb" both come back as two
// lines. The line counts in the tests build on this, so a missing final feed has to be checked on
// the raw bytes instead. Carriage returns stay in the line.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Takes ordered_json because that type keeps the order in which keys stood in the parsed text. The
// plain json type sorts its keys, so a wrong field order in the file would go unnoticed.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

/// A record line as the log would hold it (keys in any order, which readers do not mind).
std::string rec(std::uint64_t seq, std::string_view kind, json extra = json::object()) {
    // The four fixed fields are set after the caller's extras and replace any of the same name.
    // The time is derived from the number, so a result's ts tells which record it came from:
    // record 4 has ts 1004 and ts_ms 1004000. The plain json type sorts the keys, so the line
    // differs in layout from one made by output_line.
    extra["seq"] = seq;
    extra["ts"] = 1000 + seq;
    extra["ts_ms"] = (1000 + seq) * 1000;
    extra["kind"] = kind;
    return extra.dump() + "\n";
}

/// An output record's line exactly as the log's writer puts it.
std::string output_line(std::uint64_t seq, std::string text = "out") {
    // Goes through session_log_line instead of rec, so that the readers meet the writer's own
    // field order and escaping. The time stamps follow the same rule as in rec, 1000 plus the
    // number.
    SessionLogEntry entry;
    entry.seq = seq;
    entry.ts = 1000 + seq;
    entry.ts_ms = (1000 + seq) * 1000;
    entry.kind = "output";
    entry.text = std::move(text);
    return session_log_line(entry);
}

/// The line cut short, as a write torn by a crash leaves it before the next line's repair.
std::string torn(std::string line, std::size_t keep) {
    // The count is in bytes from the start of the line and must not exceed its length, since
    // resize would pad with null bytes. For example, torn(output_line(50), 30) leaves
    // {"seq":50,"ts":1050,"ts_ms":10 and a line feed: the number can still be read by eye, but the
    // line is no JSON and must not count.
    line.resize(keep);
    return line + "\n";
}

// The plain json type puts the keys in sorted order, createdAt, id, type, version, which is the
// order FirstRecordCreatesHeaderAndNumbersFromOne expects of the log's own header.
std::string header_line(std::uint64_t created_at, std::string_view id = "s") {
    return json{{"createdAt", created_at}, {"id", id}, {"type", "session"}, {"version", 1}}.dump() +
           "\n";
}

// Keeps file order, so a caller that does not care about order has to sort first. Parsing runs
// without exceptions: a torn line becomes a discarded value, which is no object, and is passed
// over just like the header, which has no seq. A test that must notice broken lines therefore has
// to compare the line count as well.
std::vector<std::uint64_t> seqs_of(const std::vector<std::string>& lines) {
    std::vector<std::uint64_t> seqs;
    for (const auto& line : lines) {
        const json value = json::parse(line, nullptr, false);
        if (value.is_object() && value.contains("seq")) seqs.push_back(value["seq"]);
    }
    return seqs;
}

// Both ends are included: range(1, 3) is 1, 2, 3. A first above the last gives an empty list.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = first; i <= last; ++i) out.push_back(i);
    return out;
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

/// A folder of its own holding the one session "s" with exactly these bytes.
struct OneSession {
    // The constructor's body runs after the member dir has been built, so file() already has a
    // folder to point into.
    explicit OneSession(const std::string& content) { write_file(file(), content); }
    fs::path file() const { return dir.path() / "s.jsonl"; }
    TempDir dir;
};

/// A fresh sessions folder per test: its path is unique, so the process-wide numbering and
/// meta tables start empty for it.
class SessionLogTest : public testing::Test {
  protected:
    fs::path folder() const { return dir_.path() / "sessions"; }
    fs::path file(std::string_view id) const { return folder() / (std::string(id) + ".jsonl"); }
    std::vector<std::string> lines(std::string_view id) const { return split(read_file(file(id))); }

    TempDir dir_;
    // Must stay declared after dir_, because folder() reads dir_ while this member is being
    // initialised. Destruction runs in reverse order, so the log is released, and flushes its
    // writers, before the folder object goes.
    SessionLog log_ = session_log_open(folder());
};

// ---- record lines ----

TEST_F(SessionLogTest, FirstRecordCreatesHeaderAndNumbersFromOne) {
    // Checked before any record is written: opening the log makes the folder, while the session's
    // file appears with its first record.
    EXPECT_TRUE(fs::is_directory(folder()));
    record_status(log_, "s1", "opened");
    record_status(log_, "s1", "closed");

    const auto l = lines("s1");
    ASSERT_EQ(l.size(), 3u);
    const auto header = ordered_json::parse(l[0]);
    EXPECT_EQ(keys_of(header), (std::vector<std::string>{"createdAt", "id", "type", "version"}));
    EXPECT_EQ(header["id"], "s1");
    EXPECT_EQ(header["type"], "session");
    EXPECT_EQ(header["version"], 1);
    // Compared as doubles with five seconds of play, because the clock is read again here, after
    // the header was written. Doubles also keep the difference from wrapping when it is negative,
    // as it would with unsigned values.
    EXPECT_NEAR(header["createdAt"].get<double>(), static_cast<double>(unix_now()), 5.0);

    const auto first = ordered_json::parse(l[1]);
    EXPECT_EQ(l[1], first.dump()) << "compact JSON";
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"seq", "ts", "ts_ms", "kind", "status"}));
    EXPECT_EQ(first["seq"], 1);
    // Both stamps have to come from one reading of the clock. Two readings could fall on either
    // side of a second's end and then disagree.
    EXPECT_EQ(first["ts_ms"].get<std::uint64_t>() / 1000, first["ts"].get<std::uint64_t>());
    EXPECT_EQ(ordered_json::parse(l[2])["seq"], 2);
}

TEST_F(SessionLogTest, HeaderNamesKindAndLabelRememberedBeforeTheFileExists) {
    // Two calls for one id before its file exists: the later one replaces the earlier, so the
    // header must show neither "pty" nor "old".
    remember_session_meta(log_, DEVICE_SESSION_ID, "pty", "old");
    remember_session_meta(log_, DEVICE_SESSION_ID, DEVICE_SESSION_KIND, DEVICE_SESSION_LABEL);
    record_status(log_, DEVICE_SESSION_ID, "opened");
    const auto header = ordered_json::parse(lines(DEVICE_SESSION_ID)[0]);
    EXPECT_EQ(keys_of(header),
              (std::vector<std::string>{"createdAt", "id", "kind", "label", "type", "version"}));
    EXPECT_EQ(header["kind"], "device");
    EXPECT_EQ(header["label"], "console (no session)");

    // Remembered only once the file exists: another handle appends, no second header.
    record_status(log_, "late", "opened");
    const SessionLog other = session_log_open(folder());
    remember_session_meta(other, "late", "ssh", "host");
    record_status(other, "late", "closed");
    const auto l = lines("late");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_FALSE(json::parse(l[0]).contains("kind"));
    // The second handle had written nothing before, yet its record is number 2. Numbering belongs
    // to the file, not to the handle, and the label remembered too late leaves the existing header
    // as it was.
    EXPECT_EQ(json::parse(l[2])["seq"], 2);
}

TEST(SessionLogEntry, SerialisesDeclaredOrderAndLeavesAbsentFieldsOut) {
    // C++ wants designated initialisers in declaration order, so this list also shows the order of
    // the struct's members. The expected text repeats that order key for key, which is how a
    // member serialised out of place is noticed.
    const SessionLogEntry full{.seq = 5,
                               .ts = 1,
                               .ts_ms = 1002,
                               .kind = "command/start",
                               .command = "ls",
                               .text = "t",
                               .exit_code = -1,
                               .reason = "r",
                               .status = "s",
                               .duration_ms = 7,
                               .intent = "i",
                               .plan_step = 2,
                               .considered = std::vector<std::string>{"a", "b"},
                               .run_id = "run"};
    EXPECT_EQ(to_ordered_json(full).dump(),
              R"({"seq":5,"ts":1,"ts_ms":1002,"kind":"command/start","command":"ls","text":"t",)"
              R"("exit_code":-1,"reason":"r","status":"s","duration_ms":7,"intent":"i",)"
              R"("plan_step":2,"considered":["a","b"],"run_id":"run"})");
    SessionLogEntry bare;
    bare.kind = "goal";
    EXPECT_EQ(to_ordered_json(bare).dump(), R"({"seq":0,"ts":0,"ts_ms":0,"kind":"goal"})");
}

// The line written to the file is the JSON library's compact text of the record, byte for
// byte, whatever its strings hold.
TEST(SessionLogEntry, TheFileLineIsTheCompactTextOfTheRecord) {
    std::vector<std::string> texts = {
        "",
        "plain ascii $ ls -la",
        std::string("nul\0and\x01\x1f\x7f controls\b\f\n\r\t", 30),
        "quotes \" and \\ back\\slashes",
        "wide: \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
        "bad: \xC3 \xFF\xFE \xED\xA0\x80 \xF0\x9F\x98 \xC0\xAF end",
        "\x1b[0;32mgreen\x1b[0m\x1b]133;D;0\x07",
    };
    // Every byte value in turn, so each one sits at every place of an eight-byte word.
    std::string every_byte;
    // A round adds 257 bytes, the 'x' and 256 values, which is one more than a multiple of eight.
    // A given value thus moves on by one place within an eight-byte word in each round, and eight
    // rounds take it through all eight places.
    for (int round = 0; round < 8; ++round) {
        every_byte.push_back('x');
        for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    }
    texts.push_back(every_byte);
    // Unlike every_byte, this text is valid UTF-8 throughout, so nothing in it is replaced. Runs
    // of zero to eight plain letters stand before each character, which puts characters that need
    // escaping at varying distances from one another.
    std::string ascii;
    for (int round = 0; round < 9; ++round)
        for (int b = 0; b < 128; ++b) ascii.append(std::string(round, 'a') + static_cast<char>(b));
    texts.push_back(ascii);
    // The reference for the hand-over to the file: compact, with non-ASCII characters left as they
    // are. The replace handler is needed because the library's default is to throw on bytes that
    // are not UTF-8, and several of the texts hold such bytes.
    const auto line_of_record = [](const SessionLogEntry& entry) {
        return to_ordered_json(entry).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    };
    for (const auto& text : texts) {
        SessionLogEntry output;
        // The largest 64-bit number has twenty digits, so the writer's number formatting is tried
        // at its full length.
        output.seq = 18446744073709551615ULL;
        output.ts = 1700000000;
        output.ts_ms = 1700000000123;
        output.kind = "output";
        output.text = text;
        EXPECT_EQ(session_log_line(output), line_of_record(output))
            << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
        SessionLogEntry full;
        full.seq = 3;
        full.kind = "command/start";
        full.command = full.reason = full.status = full.intent = full.run_id = text;
        // The smallest int is written as a subtraction because 2147483648 does not fit an int, so
        // its negation would have a wider type. Zero for the duration, below, checks that a
        // present zero is treated as a value and not as an absent field.
        full.exit_code = -2147483647 - 1;
        full.duration_ms = 0;
        full.plan_step = 4294967295U;
        full.considered = std::vector<std::string>{text, "b", text};
        EXPECT_EQ(session_log_line(full), line_of_record(full));
    }
    // A list that is present but empty is a state of its own, beside absent and filled. The file's
    // writer and the JSON conversion have to treat it alike.
    SessionLogEntry empty_list;
    empty_list.kind = "command/start";
    empty_list.considered = std::vector<std::string>{};
    EXPECT_EQ(session_log_line(empty_list), line_of_record(empty_list));
}

struct EntryCase {
    const char* name;
    // GoogleTest finds this overload by argument lookup and prints the short name in place of the
    // struct's raw bytes. The other case structs below do the same.
    friend void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }
    SessionLogEntry entry;
    ordered_json expected;  // the record without seq and time stamps
};

class SessionLogEntryFields : public testing::TestWithParam<EntryCase> {};

TEST_P(SessionLogEntryFields, SetsOnlyWhatTheKindCarries) {
    ordered_json actual = to_ordered_json(GetParam().entry);
    // The stamps come from the real clock and cannot be predicted, so they are checked for being
    // set and then removed before the comparison. Comparing the dumped texts also pins the order
    // of the remaining keys.
    EXPECT_GT(actual["ts_ms"].get<std::uint64_t>(), 0u) << "stamped at construction";
    actual.erase("seq");
    actual.erase("ts");
    actual.erase("ts_ms");
    EXPECT_EQ(actual.dump(), GetParam().expected.dump());
}

// Counting starts at 1, so labels(9, "l") runs from l1 to l9 and labels(8, "l") is exactly its
// first eight, the part that a start record keeps.
std::vector<std::string> labels(int n, const char* prefix) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(fmt::format("{}{}", prefix, i));
    return out;
}

// The limits are in bytes. 511 letters and a two-byte character make 513, and a cut at 512 would
// split the character, so 511 are kept. Intent, considered items and run id are trimmed, and left
// out when blank; command, goal and approval detail keep their spaces. That is why the approval
// case keeps two spaces and 510 letters, together 512. A plan record carries its number of steps
// as the status, "0" for an empty plan.
INSTANTIATE_TEST_SUITE_P(
    SessionLog, SessionLogEntryFields,
    testing::Values(
        EntryCase{"StartPlain",
                  command_start_entry(0, "ls"),
                  {{"kind", "command/start"}, {"command", "ls"}}},
        EntryCase{"StartBlankOptionalsLeftOut",
                  command_start_entry(0, "ls", " \t ", std::vector<std::string>{" ", ""}, 0u, "  "),
                  {{"kind", "command/start"}, {"command", "ls"}}},
        EntryCase{"StartTrimsItsTexts",
                  command_start_entry(0, " ls ", " why ", std::vector<std::string>{" a ", "b"}, 3u,
                                      " run-1 "),
                  {{"kind", "command/start"},
                   {"command", " ls "},
                   {"intent", "why"},
                   {"plan_step", 3},
                   {"considered", {"a", "b"}},
                   {"run_id", "run-1"}}},
        EntryCase{"StartKeepsEightConsidered",
                  command_start_entry(0, "ls", std::nullopt, labels(9, "l")),
                  {{"kind", "command/start"}, {"command", "ls"}, {"considered", labels(8, "l")}}},
        EntryCase{"StartCutsIntentAndRunId",
                  command_start_entry(0, "ls", std::string(600, 'a'), std::nullopt, std::nullopt,
                                      std::string(250, 'r')),
                  {{"kind", "command/start"},
                   {"command", "ls"},
                   {"intent", std::string(512, 'a')},
                   {"run_id", std::string(200, 'r')}}},
        EntryCase{
            "StartCutsIntentOnCharacterBoundary",
            command_start_entry(0, "ls", std::string(511, 'a') + "\xC3\xA9" + "tail"),
            {{"kind", "command/start"}, {"command", "ls"}, {"intent", std::string(511, 'a')}}},
        EntryCase{"EndWithCodeAndReason",
                  command_end_entry(0, -2, "timeout"),
                  {{"kind", "command/end"}, {"exit_code", -2}, {"reason", "timeout"}}},
        EntryCase{
            "EndBare", command_end_entry(0, std::nullopt, std::nullopt), {{"kind", "command/end"}}},
        EntryCase{"Status",
                  session_status_entry(0, "exited:0"),
                  {{"kind", "status"}, {"status", "exited:0"}}},
        EntryCase{"PlanNumbersSteps",
                  plan_entry(0, {"a", "b"}),
                  {{"kind", "plan"}, {"text", "1. a\n2. b"}, {"status", "2"}}},
        EntryCase{"PlanEmpty", plan_entry(0, {}), {{"kind", "plan"}, {"status", "0"}}},
        EntryCase{"Goal", goal_entry(0, " ship it "), {{"kind", "goal"}, {"text", " ship it "}}},
        EntryCase{
            "Control", control_entry(0, "takeover"), {{"kind", "control"}, {"status", "takeover"}}},
        EntryCase{"ApprovalEmptyDetail",
                  approval_entry(0, "asked", ""),
                  {{"kind", "approval"}, {"status", "asked"}}},
        EntryCase{
            "ApprovalDetailCutNotTrimmed",
            approval_entry(0, "asked", "  " + std::string(600, 'x')),
            {{"kind", "approval"}, {"text", "  " + std::string(510, 'x')}, {"status", "asked"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionLogCapOutput, KeepsUpTo4096BytesThenMarksTheCut) {
    // Exactly 4096 bytes pass unchanged, with no mark. From 5000 bytes, 4096 are kept and the mark
    // names the other 904; the mark itself comes on top of the limit.
    const std::string exact(4096, 'a');
    EXPECT_EQ(cap_output_text(exact), exact);
    EXPECT_EQ(cap_output_text(std::string(5000, 'a')),
              std::string(4096, 'a') + "\u2026[truncated 904 bytes]");
    // A two-byte character across the limit goes whole into the cut part.
    const std::string straddling = std::string(4095, 'a') + "\xC3\xA9" + std::string(10, 'b');
    // The text has 4095 + 2 + 10 = 4107 bytes. Cutting at 4096 would fall inside the two-byte
    // character, so 4095 are kept and 12 are reported as cut.
    EXPECT_EQ(cap_output_text(straddling), std::string(4095, 'a') + "\u2026[truncated 12 bytes]");
}

TEST_F(SessionLogTest, WrappersCapCommandAndOutputAndSetPlanRunId) {
    record_command_start(log_, "s", std::string(5000, 'c'), " check ");
    record_output(log_, "s", std::string(5000, 'o'));
    record_plan(log_, "s", {"x"}, std::string(" ") + std::string(300, 'r'));
    record_goal(log_, "s", "g");
    record_control(log_, "s", "handback");
    record_approval(log_, "s", "approved", "ok");

    // Can be read back without closing the log, since the last record is an approval: a record
    // other than output pushes out what is buffered.
    const auto records = read_session_records(folder(), "s");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->records.size(), 6u);
    const auto& r = records->records;
    EXPECT_EQ(r[0]["command"], std::string(4096, 'c') + "\u2026[truncated 904 bytes]");
    EXPECT_EQ(r[0]["intent"], "check");
    EXPECT_EQ(r[1]["kind"], "output");
    EXPECT_EQ(r[1]["text"], std::string(4096, 'o') + "\u2026[truncated 904 bytes]");
    EXPECT_EQ(r[2]["text"], "1. x");
    // Shows that trimming comes before cutting. The id went in as a space and 300 letters; cut to
    // 200 first and trimmed afterwards, it would have only 199 letters left.
    EXPECT_EQ(r[2]["run_id"], std::string(200, 'r'));
    EXPECT_EQ(r[3]["text"], "g");
    EXPECT_EQ(r[4]["status"], "handback");
    EXPECT_EQ(r[5]["status"], "approved");
    EXPECT_EQ(r[5]["text"], "ok");
}

TEST_F(SessionLogTest, OutputThatIsNotUtf8IsRepairedNotDropped) {
    record_output(log_, "s", "ok \xFF\xFE done");
    // Without this record the output would still sit in the writer's buffer and the read below
    // would miss it. In the result, the two bad bytes have become two replacement characters, one
    // for each.
    record_status(log_, "s", "closed");
    const auto records = read_session_records(folder(), "s");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->records.size(), 2u);
    EXPECT_EQ(records->records[0]["text"], "ok \xEF\xBF\xBD\xEF\xBF\xBD done");
}

// ---- numbering ----

TEST_F(SessionLogTest, NumberingContinuesFromTheFileAfterARestart) {
    // Lines out of order and no line feed at the end, as a crash may leave them.
    const std::string before =
        header_line(1) + rec(17, "status") + rec(3, "output") + "{\"seq\":5,\"kind\":\"output\"}";
    write_file(file("old"), before);

    record_status(log_, "old", "opened");

    const auto l = lines("old");
    ASSERT_EQ(l.size(), 5u);
    // The old bytes must stand untouched at the front, with one line feed added where the last
    // line had none. Without that feed the new record would run on in the same line as number 5
    // and neither could be parsed. The next number is 18, after the highest on file (17), not
    // after the last line's 5.
    EXPECT_EQ(read_file(file("old")).substr(0, before.size() + 1), before + "\n");
    EXPECT_EQ(json::parse(l[4])["seq"], 18);
}

struct FileSeqCase {
    const char* name;
    friend void PrintTo(const FileSeqCase& c, std::ostream* os) { *os << c.name; }
    std::string content;
    std::uint64_t next;
};

class SessionLogFileSeq : public testing::TestWithParam<FileSeqCase> {};

TEST_P(SessionLogFileSeq, FirstRecordFollowsTheHighestNumberOnFile) {
    // The log is opened on a folder whose file already exists, so the numbering has nothing in
    // memory for it and must be taken from the file's content. The new record is the last line,
    // whatever precedes it.
    const OneSession session(GetParam().content);
    const SessionLog log = session_log_open(session.dir.path());
    record_status(log, "s", "opened");
    const auto l = split(read_file(session.file()));
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(json::parse(l.back())["seq"], GetParam().next);
}

// What counts is a record line with a whole, non-negative number. A line that is not UTF-8 still
// counts, with its carriage return: 40 leads to 41. A torn output line does not, although its 50
// is legible, so 5 leads to 6. In the last case, 99 belongs to a header and the others are
// negative, text, nested in an array, a fraction or outside JSON, which leaves 4 and so 5.
INSTANTIATE_TEST_SUITE_P(
    SessionLog, SessionLogFileSeq,
    testing::Values(
        FileSeqCase{"HeaderOnly", header_line(1), 1},
        FileSeqCase{"NotUtf8LineStillCounts",
                    header_line(1) + rec(2, "output") +
                        "{\"seq\":40,\"kind\":\"output\",\"text\":\"\xFF\"}\r\n" + rec(3, "output"),
                    41},
        FileSeqCase{"WrittenOutputCountsUnlessTorn",
                    header_line(1) + output_line(5) + torn(output_line(50), 30) + output_line(4),
                    6},
        FileSeqCase{"HeadersAndOtherNumbersDoNot",
                    header_line(1) + "{\"type\":\"session\",\"seq\":99}\n" +
                        "{\"seq\":-50}\n{\"seq\":\"70\"}\n[{\"seq\":80}]\n{\"seq\":60.5}\n" +
                        rec(4, "output") + "not json {\"seq\":90}\n",
                    5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionLogTest, HandlesAndThreadsShareOneNumbering) {
    TARNWICK_SKIP_UNDER_WINE("wine's append-only handles overwrite each other's concurrent writes");
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 50;
    // The session is opened first, as terminal_open does: two handles creating one new file
    // at the same instant could both find it empty and both write a header.
    record_status(log_, "shared", "opened");
    {
        const SessionLog other = session_log_open(folder());
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < PER_THREAD; ++i) {
                    // Adding the thread's index makes neighbouring threads start on different
                    // handles, so both handles are in use at once. The mix of outputs and statuses
                    // below makes buffered and flushed writes overlap.
                    const SessionLog& log = (i + t) % 2 == 0 ? log_ : other;
                    if (i % 3 == 0)
                        record_output(log, "shared", fmt::format("t{} i{}", t, i));
                    else
                        record_status(log, "shared", fmt::format("t{} i{}", t, i));
                }
            });
        }
        // The threads have to be joined inside this block, while the handle they refer to is still
        // alive. Leaving the block then releases that handle, which flushes the outputs it still
        // holds.
        for (auto& thread : threads) thread.join();
    }
    close_session_log(log_, "shared");  // flushes the rest; one command-less file stays whole

    const auto l = lines("shared");
    // One header, the "opened" record and 4 times 50 from the threads: 202 lines. Counting all
    // lines shows that no second header was written and that nothing is missing.
    ASSERT_EQ(l.size(), 2u + THREADS * PER_THREAD);
    for (const auto& line : l) EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded());
    auto seqs = seqs_of(l);
    // Sorted because the two handles buffer their outputs separately, so a lower number may reach
    // the file after a higher one. What must hold across handles is that numbers neither repeat
    // nor leave gaps.
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs, range(1, 1 + THREADS * PER_THREAD));
}

TEST_F(SessionLogTest, ThreadsOfOneLogWriteInNumberOrder) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 200;
    record_status(log_, "s", "opened");
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                if (i % 2 == 0)
                    record_output(log_, "s", fmt::format("t{} i{}", t, i));
                else
                    record_status(log_, "s", fmt::format("t{} i{}", t, i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Also takes the final number: "opened", 8 times 200 thread records and this one make 1602,
    // which is the end of the range below.
    record_status(log_, "s", "closed");  // flushes the buffered output

    // In file order, not sorted: the compaction relies on it.
    EXPECT_EQ(seqs_of(lines("s")), range(1, 2 + THREADS * PER_THREAD));
}

// ---- writers ----

TEST_F(SessionLogTest, OutputWaitsInTheBufferUntilAnotherRecordFollows) {
    record_output(log_, "s", "one");
    record_output(log_, "s", "two");
    record_output(log_, "s", "three");
    // The header goes to the file when the writer is opened and does not wait in the buffer, so
    // the file exists even while the session's outputs are still held back.
    EXPECT_EQ(lines("s").size(), 1u) << "only the header";

    record_status(log_, "s", "exited:0");
    // The three outputs go out ahead of the status that pushed them, so file order stays number
    // order.
    EXPECT_EQ(seqs_of(lines("s")), range(1, 4));
}

TEST_F(SessionLogTest, OutputReachesTheFileWhenTheBufferFills) {
    const std::string chunk(3000, 'x');
    record_output(log_, "s", chunk);
    record_output(log_, "s", chunk);
    EXPECT_EQ(lines("s").size(), 1u);
    record_output(log_, "s", chunk);  // would overflow 8 KiB: the first two go out
    // Two records of some 3000 bytes fit into the 8192-byte buffer, a third would bring it past
    // 9000. The third is then buffered in its turn, which is why the file ends at number 2.
    EXPECT_EQ(seqs_of(lines("s")), range(1, 2));
}

TEST_F(SessionLogTest, ReleasingTheLastCopyFlushesEveryWriter) {
    {
        const SessionLog log = session_log_open(folder());
        {
            const SessionLog copy = log;
            record_output(copy, "a", "from a");
            record_output(copy, "b", "from b");
        }
        EXPECT_EQ(lines("a").size(), 1u) << "a copy is still alive";
    }
    // Both sessions start at 1: numbers are counted per session, even when one log holds the
    // writers of both.
    EXPECT_EQ(seqs_of(lines("a")), range(1, 1));
    EXPECT_EQ(seqs_of(lines("b")), range(1, 1));
}

TEST_F(SessionLogTest, CapEvictsOneWriterAndFlushesIt) {
    test::LogCapture capture("session_log");
    // Two digits make these ids three characters long. The check on the evicted id relies on that
    // length, and it would also fail if "newcomer" itself were the one put out.
    auto id = [](int i) { return fmt::format("s{:02}", i); };
    // Uses output records on purpose: they stay buffered, so every writer still holds something
    // that an eviction could lose.
    for (int i = 0; i < static_cast<int>(AUDIT_WRITER_CAP); ++i) record_output(log_, id(i), id(i));
    EXPECT_EQ(session_log_writer_count(log_), AUDIT_WRITER_CAP);

    record_output(log_, id(7), "again");  // has a writer: nothing is evicted
    EXPECT_EQ(session_log_writer_count(log_), AUDIT_WRITER_CAP);

    record_status(log_, "newcomer", "opened");
    EXPECT_EQ(session_log_writer_count(log_), AUDIT_WRITER_CAP);

    std::vector<std::string> warnings;
    for (const auto& m : capture.messages())
        if (m.starts_with(CAP_WARNING)) warnings.push_back(m);
    ASSERT_EQ(warnings.size(), 1u);
    // Which writer goes is left open by the test, so the id is taken from the warning and the
    // checks that follow work with whichever it was.
    const std::string evicted = warnings[0].substr(CAP_WARNING.size());
    ASSERT_TRUE(evicted.size() == 3 && evicted.starts_with('s')) << evicted;
    EXPECT_FALSE(seqs_of(lines(evicted)).empty()) << "the evicted writer's output was flushed";

    // The evicted session continues its file on its next record, without a second header.
    record_status(log_, evicted, "closed");
    close_session_log(log_, evicted);
    const auto l = lines(evicted);
    // Counts header lines by the quoted word "session", which stands in a header's type. The
    // records here hold just the ids and statuses, so they cannot match.
    EXPECT_EQ(std::count_if(l.begin(), l.end(),
                            [](const std::string& s) { return s.find("\"session\"") != s.npos; }),
              1);
}

/// Restores the system's fallback paths when a test ends.
struct FallbackOverride {
    // The override holds for the whole process, so it has to be undone even when an ASSERT leaves
    // a test early. The destructor sees to that; passing nullopt brings the system's own paths
    // back.
    explicit FallbackOverride(AuditFallbackPaths paths) {
        set_audit_fallback_paths_for_test(std::move(paths));
    }
    ~FallbackOverride() { set_audit_fallback_paths_for_test(std::nullopt); }
};

TEST_F(SessionLogTest, UnopenableFileFallsBackToTheNullDeviceWithOneWarning) {
    // A folder in the file's place makes the open fail, also for a privileged user.
    const std::string id = "blocked-" + dir_.path().filename().string();
    fs::create_directories(file(id));
    test::LogCapture capture("session_log");

    record_status(log_, id, "opened");
    record_output(log_, id, "lost");
    record_status(log_, id, "closed");

    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"[tarnwick-agent] session log open failed: " + id});
    // The writer on the null device is kept like any other. The two later records use it and do
    // not try the file again, which is why there is a single warning for three records.
    EXPECT_EQ(session_log_writer_count(log_), 1u);
    EXPECT_TRUE(fs::is_directory(file(id)));
    EXPECT_FALSE(
        fs::exists(fs::temp_directory_path() / ("tarnwick-audit-fallback-" + id + ".log")));
}

TEST_F(SessionLogTest, WithoutANullDeviceRecordsAreParkedInTempThenDropped) {
    TempDir parking;
    fs::create_directories(file("parked"));
    fs::create_directories(file("lost"));
    // A folder in the null device's place cannot be opened for writing, so the log has to move on
    // to its next fallback, the parking folder.
    fs::create_directories(parking / "not-a-device");
    // What another account made in the shared temporary folder at the name the session's parked
    // records could be guessed to take.
    const fs::path planted = parking / "tarnwick-audit-fallback-parked.log";
    write_file(planted, "theirs\n");
    fs::permissions(planted, fs::perms::all);
    ASSERT_TRUE(test::own_by_another_account(planted));
    test::LogCapture capture("session_log");
    {
        FallbackOverride paths({parking / "not-a-device", parking.path()});
        record_status(log_, "parked", "opened");
        record_status(log_, "parked", "closed");
    }
    EXPECT_EQ(read_file(planted), "theirs\n") << "written into a file another account made";
    // The records went to a file of a fresh name, private from its creation.
    std::vector<fs::path> fresh;
    for (const auto& entry : fs::directory_iterator(parking.path())) {
        const std::string name = entry.path().filename().string();
        // The dash after the session's id tells the fresh name from the planted one, which goes
        // straight on to ".log". The planted file therefore cannot be counted here by mistake.
        if (name.starts_with("tarnwick-audit-fallback-parked-") && name.ends_with(".log"))
            fresh.push_back(entry.path());
    }
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(test::owner_only_access(fresh[0]), true);
    const auto parked = split(read_file(fresh[0]));
    EXPECT_EQ(seqs_of(parked), range(1, 2)) << "records without a header";
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "[tarnwick-agent] session log open failed: parked",
                  "[tarnwick-agent] null-device fallback failed, parking audit in temp"}));

    // Now both fallbacks fail: the device is a folder and the parking folder does not exist. A
    // record then has nowhere to go, and the log has to say so on stderr as well as in its
    // messages.
    FallbackOverride paths({parking / "not-a-device", parking / "missing"});
    testing::internal::CaptureStderr();
    record_status(log_, "lost", "opened");
    record_status(log_, "lost", "closed");
    const std::string stderr_text = testing::internal::GetCapturedStderr();

    // No writer is kept, so each record tries the real file again.
    EXPECT_EQ(session_log_writer_count(log_), 1u);
    const auto messages = capture.messages();
    const std::string dropped =
        "[tarnwick-agent] session audit has nowhere to write, dropping event for lost: ";
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.starts_with(dropped); }),
              2);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "[tarnwick-agent] session log open failed: lost"),
              2);
    EXPECT_NE(stderr_text.find(dropped), std::string::npos);
    EXPECT_TRUE(stderr_text.ends_with("\n"));
}

// Each call opens a log for itself and is done with it on return. The second call must still go on
// with number 2 and add no header, so the file has one header and two records.
TEST_F(SessionLogTest, ApprovalOnceWritesThroughItsOwnLog) {
    record_approval_once(folder(), "s", "approved", "");
    record_approval_once(folder(), "s", "revoked", "grant");
    const auto l = lines("s");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(seqs_of(l), range(1, 2));
    EXPECT_EQ(json::parse(l[2])["text"], "grant");
}

// ---- reading records ----

TEST_F(SessionLogTest, ReadRecordsSortsBySeqWithUnnumberedLast) {
    write_file(file("s"), "{\"seq\":9,\"kind\"\n" + header_line(1) + rec(3, "c") +
                              "{\"kind\":\"unnumbered-1\"}\r\n" + rec(1, "a") +
                              "{\"seq\":-4,\"kind\":\"unnumbered-2\"}\n" + rec(2, "b"));
    const auto records = read_session_records(folder(), "s");
    ASSERT_TRUE(records);
    // The first line names 9 but is cut short, so it does not raise the highest number. The record
    // with -4 counts as unnumbered and, like the one without any number, comes after the numbered
    // ones, in file order.
    EXPECT_EQ(records->highest_seq, 3u);
    std::vector<std::string> kinds;
    for (const auto& r : records->records) kinds.push_back(r["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"a", "b", "c", "unnumbered-1", "unnumbered-2"}));

    EXPECT_FALSE(read_session_records(folder(), "missing"));
}

TEST_F(SessionLogTest, RecordsLargerThanTheReadBufferComeInSequenceOrderOneByOne) {
    // Records of 40 kB, so that lines cross the reader's blocks and a place to go back to
    // lies outside the block in hand; the last line has no line feed.
    struct Case {
        const char* name;
        std::vector<std::uint64_t> file_order;
    };
    const Case cases[] = {
        {"in order", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"reversed", {8, 7, 6, 5, 4, 3, 2, 1}},
        {"shuffled", {5, 2, 7, 1, 8, 3, 6, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = header_line(1);
        // The letter is derived from the number, 'b' for 1 up to 'i' for 8, so a text read from
        // the wrong place in the file shows up even when its record's number is right.
        for (const auto seq : c.file_order)
            content += rec(seq, "output", {{"text", std::string(40'000, char('a' + seq))}});
        // Takes the final line feed away, so that the last record ends at the end of the file.
        content.pop_back();
        write_file(file("s"), content);

        auto cursor = SessionRecordCursor::open(folder(), "s");
        ASSERT_TRUE(cursor);
        EXPECT_EQ(cursor->first_seq(), 1u);
        std::uint64_t expected = 0;
        while (const auto record = cursor->next()) {
            EXPECT_EQ((*record)["seq"], ++expected);
            EXPECT_EQ((*record)["text"], std::string(40'000, char('a' + expected)));
        }
        // Needed beside the checks in the loop: a cursor that stopped early, or gave nothing,
        // would pass all of those.
        EXPECT_EQ(expected, 8u);
    }
}

// ---- retention ----

using std::chrono::hours;
using std::chrono::system_clock;

constexpr std::int64_t DAY_HOURS = 24;

void set_mtime(const fs::path& p, system_clock::time_point when) {
    // The epoch of the file clock is up to the library, so the system time has to be converted and
    // cannot be handed over as a bare count.
    fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
}

// Drops the fraction of a second, as the header's createdAt holds whole seconds. The time must not
// lie before 1970, since the result is unsigned.
std::uint64_t unix_seconds(system_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

TEST_F(SessionLogTest, PruneJudgesByHeaderElseLastWriteAndOnlyAuditNames) {
    // Half a second past a whole second: an age of exactly 30 days plus that fraction is over.
    // A year ahead, so that what the test does not date itself (the folder below) is old.
    const auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now()) +
                     hours(365 * DAY_HOURS) + std::chrono::milliseconds(500);
    const WallClock clock = [now] { return now; };
    const auto days_ago = [&](std::int64_t d) { return now - hours(d * DAY_HOURS); };
    const auto with_header = [&](const std::string& name, std::uint64_t created,
                                 system_clock::time_point written) {
        write_file(folder() / name, header_line(created) + rec(1, "status"));
        set_mtime(folder() / name, written);
    };
    const auto without_header = [&](const std::string& name, system_clock::time_point written) {
        // The first line is no JSON and so no header, which leaves the file's last write as the
        // measure of its age.
        write_file(folder() / name, "torn{\n" + rec(1, "status"));
        set_mtime(folder() / name, written);
    };
    const std::uint64_t now_s = unix_seconds(now);
    with_header("header-old.jsonl", unix_seconds(days_ago(31)), now - hours(1));
    // Header and last write disagree here on purpose: created 29 days ago, written 40 days ago.
    // The file stays, so the header decides where there is one. header-old, above, is the reverse
    // case and goes although it was written an hour ago.
    with_header("header-young.jsonl", unix_seconds(days_ago(29)), days_ago(40));
    without_header("plain-young.jsonl", days_ago(29));
    without_header("plain-old.jsonl", days_ago(31));
    with_header("upper.JSONL", 0, days_ago(400));
    with_header("other.txt", 0, days_ago(400));
    with_header("leftover.jsonl.tmp", unix_seconds(days_ago(31)), now);
    // Created ten days after the clock's now. Subtracting unsigned seconds without a check would
    // turn this into a huge age; the file has to count as young instead.
    with_header("future.jsonl", now_s + 864'000, days_ago(400));
    // 30 days are 2,592,000 seconds. With the clock's extra half second this file is just past the
    // window, and the next one, created a second later, is half a second inside it.
    with_header("edge-over.jsonl", now_s - 30 * 86'400, now);
    with_header("edge-within.jsonl", now_s - 30 * 86'400 + 1, now);
    fs::create_directories(folder() / "folder.jsonl");

    // The four are header-old, plain-old, edge-over and the .tmp left over from a compaction. The
    // folder with an audit name stays, as do upper.JSONL and other.txt, whose names do not match
    // however old they are.
    EXPECT_EQ(prune_stale(log_, AUDIT_RETENTION_DAYS, clock), 4u);

    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"header-young.jsonl", "plain-young.jsonl", "upper.JSONL",
                                           "other.txt", "future.jsonl", "edge-within.jsonl",
                                           "folder.jsonl"}));
}

struct WindowCase {
    const char* name;
    friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
    std::uint64_t days;
    std::int64_t deleted_age_hours;
    std::int64_t kept_age_hours;
};

class SessionLogPruneWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(SessionLogPruneWindow, DeletesOnlyPastTheWindow) {
    TempDir dir;
    const SessionLog log = session_log_open(dir.path());
    // The clock must be far enough from 1970 for the longest case. It stands at day 47,482, so a
    // file 36,501 days old was created on day 10,981, still a valid unsigned time.
    const auto now = system_clock::from_time_t(4'102'444'800);  // 2100-01-01
    const auto created = [&](std::int64_t age_hours) {
        return unix_seconds(now - hours(age_hours));
    };
    write_file(dir / "old.jsonl", header_line(created(GetParam().deleted_age_hours)));
    write_file(dir / "young.jsonl", header_line(created(GetParam().kept_age_hours)));

    EXPECT_EQ(prune_stale(log, GetParam().days, [now] { return now; }), 1u);
    EXPECT_FALSE(fs::exists(dir / "old.jsonl"));
    EXPECT_TRUE(fs::exists(dir / "young.jsonl"));
}

// Files on both sides of the limit show where it lies. With 0 days, 48 hours are too old and 12
// are not, so the window is one day. With 100,000 days, a file of 36,501 days is deleted, which
// happens only because the window is capped at 36,500.
INSTANTIATE_TEST_SUITE_P(SessionLog, SessionLogPruneWindow,
                         testing::Values(WindowCase{"ZeroMeansOneDay", 0, 2 * DAY_HOURS, 12},
                                         WindowCase{"ThirtyDays", 30, 31 * DAY_HOURS,
                                                    29 * DAY_HOURS},
                                         WindowCase{"CappedAt36500Days", 100'000,
                                                    36'501 * DAY_HOURS, 36'499 * DAY_HOURS}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionLogTest, PruneDeletesNothingWithoutAFolderOrBefore1970) {
    write_file(file("s"), header_line(0));
    // The clock stands ten seconds before 1970. Turned into an unsigned number that would be an
    // enormous now, and every file would look old.
    EXPECT_EQ(prune_stale(log_, 1, [] { return system_clock::from_time_t(-10); }), 0u);
    EXPECT_TRUE(fs::exists(file("s")));
    // Opened first and the folder removed afterwards, because opening a log creates its folder.
    const SessionLog gone = session_log_open(folder());
    fs::remove_all(folder());
    EXPECT_EQ(prune_stale(gone, 1), 0u);
}

// Readers take the writer's output lines without a parse: what they learn of a line must be
// what the parser would have told them, and any line they are not sure of goes to the parser.
TEST(SessionLogOutputLine, TheQuickReadingAgreesWithTheParser) {
    const std::string plain = output_line(7, "plain");
    const std::string prefix = R"({"seq":7,"ts":1007,"ts_ms":1007000,"kind":"output","text":)";
    struct Case {
        std::string line;
        std::optional<std::uint64_t> seq;
    };
    // An expected nullopt means that the quick reading gives the line up, not that the line is
    // bad: some of these are valid JSON. The number 18446744073709551616 is one too large for 64
    // bits. Of the escaped surrogates, a high one followed by a low one is accepted; a lone half
    // of either kind is not.
    const std::vector<Case> cases = {
        {plain, 7},
        {output_line(0, ""), 0},
        {output_line(18446744073709551615ull, "max"), 18446744073709551615ull},
        {output_line(9, "q\"uo\\te\x1b[0m\n\t\x01 \xC3\xA9 \xF0\x9F\x98\x80 ends in \\"), 9},
        {output_line(9, std::string(5000, 'x')), 9},
        {output_line(9, "not UTF-8 \xFF"), 9},
        {prefix + R"("a\ud83d\ude00\/\b\f\r\u00E9"})", 7},
        // Cut short, or not alone on its line.
        {plain.substr(0, plain.size() - 4), std::nullopt},
        {plain.substr(0, plain.size() - 2), std::nullopt},
        {prefix + R"("a\"})", std::nullopt},
        {prefix + R"("x"}{"seq":8})", std::nullopt},
        {prefix + R"("x"} )", std::nullopt},
        // Another member: the parser reads a later "kind" as the record's kind.
        {prefix + R"("x","kind":"goal"})", std::nullopt},
        {prefix + R"("x","k\u0069nd":"goal"})", std::nullopt},
        {R"({"seq":7,"ts":1,"ts_ms":2,"kind":"output"})", std::nullopt},
        {R"({"seq":7,"ts":1,"ts_ms":2,"kind":"status","text":"x"})", std::nullopt},
        // What the parser refuses, or reads as other numbers.
        {R"({"seq":07,"ts":1,"ts_ms":2,"kind":"output","text":"x"})", std::nullopt},
        {R"({"seq":18446744073709551616,"ts":1,"ts_ms":2,"kind":"output","text":"x"})",
         std::nullopt},
        {R"({"seq":7,"ts":1.5,"ts_ms":2,"kind":"output","text":"x"})", std::nullopt},
        {prefix + "\"tab\there\"}", std::nullopt},
        {prefix + R"("\x41"})", std::nullopt},
        {prefix + R"("\u12"})", std::nullopt},
        {prefix + R"("\ud83d"})", std::nullopt},
        {prefix + R"("\ud83dx"})", std::nullopt},
        {prefix + R"("\ude00"})", std::nullopt},
        {header_line(1), std::nullopt},
    };
    for (const auto& c : cases) {
        std::string_view line = c.line;
        // output_line ends in a line feed and the hand-written cases do not. The function is given
        // lines without it.
        if (line.ends_with('\n')) line.remove_suffix(1);
        SCOPED_TRACE(std::string(line.substr(0, 120)));
        const auto seq = output_record_seq(line);
        EXPECT_EQ(seq, c.seq);
        // When the quick reading declines there is nothing to compare, since the parser then
        // decides alone. When it gives a number, the parser has to agree on both kind and number.
        if (!seq) continue;
        // The bytes are repaired before parsing because the JSON parser refuses text that is not
        // UTF-8.
        const json parsed = json::parse(utf8_lossy(line), nullptr, false);
        ASSERT_TRUE(parsed.is_object());
        EXPECT_EQ(parsed["kind"], "output");
        EXPECT_EQ(parsed["seq"], *seq);
    }
}

// ---- restart recovery ----

struct RecoveryCase {
    const char* name;
    friend void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }
    std::string content;
    std::vector<ordered_json> appended;  // without time stamps
};

class SessionLogRecovery : public testing::TestWithParam<RecoveryCase> {};

TEST_P(SessionLogRecovery, ClosesOutWhatWasLeftOpen) {
    const OneSession session(header_line(1) + GetParam().content);
    // The case's own lines and the header. What recovery appends starts at this index, and the
    // count includes lines that do not parse.
    const std::size_t before = split(GetParam().content).size() + 1;
    const SessionLog log = session_log_open(session.dir.path());

    const auto marked = recover_interrupted_sessions(log);

    EXPECT_EQ(marked, GetParam().appended.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"s"});
    const auto l = split(read_file(session.file()));
    ASSERT_EQ(l.size(), before + GetParam().appended.size());
    for (std::size_t i = 0; i < GetParam().appended.size(); ++i) {
        // Parsed with key order kept and compared as text, so an appended record must have the
        // writer's field order as well as the right values.
        auto actual = ordered_json::parse(l[before + i]);
        actual.erase("ts");
        actual.erase("ts_ms");
        EXPECT_EQ(actual.dump(), GetParam().appended[i].dump());
    }
}

json approval(std::string_view state, std::optional<std::string_view> text = std::nullopt) {
    json extra = {{"status", state}};
    if (text) extra["text"] = *text;
    return extra;
}

// Number 4 because the cases using it have 3 as their highest number; recovery continues the
// session's numbering.
const ordered_json INTERRUPTED_4 = {{"seq", 4}, {"kind", "command/end"}, {"reason", "interrupted"}};

// A command counts as open when no end, exit, backgrounding or close follows its last start by
// number. In OrderedBySeqNotByLine the end stands last in the file, but start 3 comes after it by
// number. An approval stays open until it is decided: "granted" and "armed" do not settle it, and
// the abandoned record takes its text from the "asked" one. With both open, the command's end is
// written first, as 4, then the approval, as 5.
INSTANTIATE_TEST_SUITE_P(
    SessionLog, SessionLogRecovery,
    testing::Values(
        RecoveryCase{
            "EndsWithAStart",
            rec(1, "status", {{"status", "opened"}}) + rec(3, "output") + rec(2, "command/start"),
            {INTERRUPTED_4}},
        RecoveryCase{
            "StartEndedByExit",
            rec(1, "command/start") + rec(2, "output") + rec(3, "status", {{"status", "exited:0"}}),
            {}},
        RecoveryCase{"StartEndedByBackground",
                     rec(1, "command/start") + rec(2, "status", {{"status", "backgrounded"}}),
                     {}},
        RecoveryCase{"StartEndedByClose",
                     rec(1, "command/start") + rec(2, "status", {{"status", "closed"}}),
                     {}},
        RecoveryCase{"StartAfterTheLastEnd",
                     rec(1, "command/start") + rec(2, "command/end") + rec(3, "command/start"),
                     {INTERRUPTED_4}},
        RecoveryCase{"OrderedBySeqNotByLine",
                     rec(3, "command/start") + rec(1, "command/start") + rec(2, "command/end"),
                     {INTERRUPTED_4}},
        RecoveryCase{"AskedThenApproved",
                     rec(1, "approval", approval("asked", "rm x")) +
                         rec(2, "approval", approval("approved")),
                     {}},
        RecoveryCase{"ApprovedThenAskedAgain",
                     rec(1, "approval", approval("asked", "first")) +
                         rec(2, "approval", approval("approved")) +
                         rec(3, "approval", approval("asked", "rm -rf build")),
                     {{{"seq", 4},
                       {"kind", "approval"},
                       {"text", "rm -rf build"},
                       {"status", "abandoned"}}}},
        RecoveryCase{"AskedThenOnlyGranted",
                     rec(1, "approval", approval("asked")) +
                         rec(2, "approval", approval("granted", "ls")) +
                         rec(3, "approval", approval("armed")),
                     {{{"seq", 4}, {"kind", "approval"}, {"status", "abandoned"}}}},
        RecoveryCase{
            "InterruptedWithAnOpenApproval",
            rec(1, "command/start") + rec(2, "approval", approval("asked", "why")) +
                rec(3, "output"),
            {INTERRUPTED_4,
             {{"seq", 5}, {"kind", "approval"}, {"text", "why"}, {"status", "abandoned"}}}},
        RecoveryCase{"NothingParses", "not json\n{\"kind\":\"command/start\"\n", {}},
        RecoveryCase{"WrittenOutputCountsUnlessTorn",
                     rec(1, "command/start") + output_line(3) +
                         torn(output_line(90), output_line(90).size() - 3) +
                         output_line(2, std::string(100000, 'o')) + rec(4, "output"),
                     {{{"seq", 5}, {"kind", "command/end"}, {"reason", "interrupted"}}}},
        RecoveryCase{
            "AnOutputLineWithALaterKindIsThatKind",
            rec(1, "command/start") +
                R"({"seq":2,"ts":1,"ts_ms":2,"kind":"output","text":"x","kind":"command/end"})" +
                "\n",
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionLogTest, RecoveryNamesEachMarkedSessionOnceInListingOrder) {
    write_file(file("a"),
               header_line(1) + rec(1, "command/start") + rec(2, "approval", approval("asked")));
    write_file(file("b"), header_line(1) + rec(5, "command/end"));
    write_file(file("c"), header_line(1) + rec(1, "command/start"));
    // The order of a directory listing is not specified, so the expected order is taken from
    // list_session_ids. Session b ends with a command's end and must not be named.
    std::vector<std::string> expected;
    for (const auto& id : list_session_ids(folder()))
        if (id != "b") expected.push_back(id);

    EXPECT_EQ(recover_interrupted_sessions(log_), expected);
    EXPECT_EQ(session_log_writer_count(log_), 0u) << "recovered sessions keep no writer";
    // Later records continue after the recovery's own.
    record_status(log_, "a", "opened");
    // The file held 1 and 2. Recovery added 3 for the interrupted command and 4 for the abandoned
    // approval, so the new record is 5.
    EXPECT_EQ(seqs_of(lines("a")), range(1, 5));
}

// ---- compaction at a session's end ----

struct CloseCase {
    const char* name;
    friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
    std::string content;              // after the header
    std::vector<std::uint64_t> kept;  // seqs that stay, the closing output's included
};

class SessionLogClose : public testing::TestWithParam<CloseCase> {};

std::string numbered(std::uint64_t first, std::uint64_t last, std::string_view kind = "output") {
    std::string out;
    for (std::uint64_t s = first; s <= last; ++s) out += rec(s, kind);
    return out;
}

// Appends without sorting. The close cases use it for the anchor followed by the newest records,
// for example join({3}, range(1005, 3004)).
std::vector<std::uint64_t> join(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_P(SessionLogClose, KeepsHeaderAndTheLastCommandsRecords) {
    const std::string header = header_line(1);
    const OneSession session(header + GetParam().content);
    const SessionLog log = session_log_open(session.dir.path());
    // The closing record is buffered output: closing must flush it before compacting.
    record_output(log, "s", "bye");

    close_session_log(log, "s");

    const std::string after = read_file(session.file());
    ASSERT_TRUE(after.starts_with(header));
    // The header is cut off by its exact length first, so that a changed or repeated header would
    // show. The numbers left are compared in file order.
    EXPECT_EQ(seqs_of(split(after.substr(header.size()))), GetParam().kept);
    EXPECT_EQ(session_log_writer_count(log), 0u);
    EXPECT_FALSE(fs::exists(session.dir / "s.jsonl.tmp"));
}

// The closing output takes the number after the content's last. With 3003 on file it is 3004, and
// the newest 2000 are 1005 to 3004, kept together with start 3. Without any start, 3001 records
// shrink to the newest 2001, from 1001 on. A short file with a single start keeps even what came
// before it. The last case has the kind's name in text and status fields, which must not be taken
// for a second start.
INSTANTIATE_TEST_SUITE_P(
    SessionLog, SessionLogClose,
    testing::Values(CloseCase{"SecondStartDropsTheFirstCommand",
                              numbered(1, 3) + rec(4, "command/start") + numbered(5, 9) +
                                  rec(10, "command/start") + numbered(11, 12),
                              range(10, 13)},
                    CloseCase{"OneStartKeepsEverything",
                              rec(1, "status", {{"status", "opened"}}) + numbered(2, 3) +
                                  rec(4, "command/start") + numbered(5, 6),
                              range(1, 7)},
                    CloseCase{"LastStartStaysWithTheNewest2000",
                              rec(1, "command/start") + rec(2, "output") + rec(3, "command/start") +
                                  numbered(4, 3003),
                              join({3}, range(1005, 3004))},
                    CloseCase{"LoneStartBecomesTheAnchorOnceAtTheFront",
                              rec(1, "status", {{"status", "opened"}}) + rec(2, "command/start") +
                                  numbered(3, 3002),
                              join({2}, range(1004, 3003))},
                    CloseCase{"NoStartKeepsTheNewest2001", numbered(1, 3000), range(1001, 3001)},
                    CloseCase{"TextsNamingTheKindAreNoStart",
                              rec(1, "command/start") +
                                  rec(2, "goal", {{"text", "command/start"}}) +
                                  rec(3, "output", {{"text", "\"command/start\""}}) +
                                  rec(4, "status", {{"status", "\"command/start\""}}),
                              range(1, 5)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionLogTest, RecordsDuringACloseFollowTheCompactedFile) {
    // A long file keeps the compaction busy while records keep coming.
    write_file(file("s"), header_line(1) + rec(1, "command/start") + numbered(2, 5000));
    // Gives the log a writer for the session, as a close without one leaves the file alone. The
    // record takes number 5001, from which the count below goes on.
    record_status(log_, "s", "opened");
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        close_session_log(log_, "s");
        closed = true;
    });
    std::uint64_t last = 5001;
    while (!closed) {
        record_status(log_, "s", "late");
        ++last;
    }
    closer.join();

    const auto l = lines("s");
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(json::parse(l[0])["type"], "session");
    const auto seqs = seqs_of(l);
    ASSERT_EQ(seqs.size() + 1, l.size()) << "one header, every other line a record";
    ASSERT_GE(seqs.size(), 2001u);
    EXPECT_EQ(seqs[0], 1u) << "the command start stays the anchor";
    // All but the anchor must be one unbroken run that ends at the last number. Its length is
    // seqs.size() - 1, so it starts at last - (seqs.size() - 1) + 1. With no late record, last is
    // 5001 and size 2001, which gives 3002: the newest 2000, 3002 to 5001.
    const std::uint64_t first_kept = last + 2 - seqs.size();
    EXPECT_EQ(std::vector<std::uint64_t>(seqs.begin() + 1, seqs.end()), range(first_kept, last))
        << "no record lost to the replacement of the file";
}

TEST_F(SessionLogTest, CloseKeepsATornLineAndEverythingAfterIt) {
    // A start record but for bytes that are not UTF-8, as only a torn write leaves them.
    const std::string torn = "{\"seq\":2,\"kind\":\"command/start\",\"text\":\"\xFF\xFE\"}\n";
    const std::string content = header_line(1) + rec(1, "command/start") + torn + rec(3, "output");
    write_file(file("s"), content);
    // Opens the writer that the close needs, and adds record 4. If the torn line passed for a
    // start, the compaction would begin there and drop record 1; so the unchanged front of the
    // file shows that it was not counted.
    record_status(log_, "s", "closed");
    close_session_log(log_, "s");
    const std::string after = read_file(file("s"));
    ASSERT_TRUE(after.starts_with(content)) << "bytes kept exactly, the torn line no start";
    EXPECT_EQ(seqs_of(split(after.substr(content.size()))), range(4, 4));
}

TEST_F(SessionLogTest, CloseWithoutAWriterLeavesTheFileAlone) {
    // Two starts, so a compaction would drop the first. The unchanged content is proof that none
    // took place.
    const std::string content = header_line(1) + rec(1, "command/start") + rec(2, "command/start");
    write_file(file("s"), content);
    close_session_log(log_, "s");
    EXPECT_EQ(read_file(file("s")), content);

    // Once closed, the writer is gone: a second close changes nothing either.
    record_status(log_, "s", "closed");
    close_session_log(log_, "s");
    const std::string compacted = read_file(file("s"));
    close_session_log(log_, "s");
    EXPECT_EQ(read_file(file("s")), compacted);
}

TEST_F(SessionLogTest, CloseDoesNotRewriteAHeaderOnlyFile) {
    record_status(log_, "s", "opened");
    // The file is cut back to its header behind the writer's back.
    const std::string header = lines("s")[0] + "\n";
    write_file(file("s"), header);
    // A second name for the same file stops naming it once the file is replaced.
    fs::create_hard_link(file("s"), folder() / "s.link");

    close_session_log(log_, "s");

    EXPECT_EQ(read_file(file("s")), header);
    // Comparing the bytes alone would not tell an untouched file from one replaced by an equal
    // copy; the hard link does.
    EXPECT_TRUE(fs::equivalent(file("s"), folder() / "s.link"));
}

TEST_F(SessionLogTest, RecordsAfterACloseContinueTheFile) {
    record_command_start(log_, "s", "make");
    record_command_start(log_, "s", "make test");
    record_status(log_, "s", "closed");
    close_session_log(log_, "s");
    // The second start has number 2 and the closing status 3; record 1, the first command, is
    // gone.
    EXPECT_EQ(seqs_of(lines("s")), range(2, 3));

    record_status(log_, "s", "reopened");
    const auto l = lines("s");
    // The next number is 4 although the file now holds fewer records: numbering does not start
    // afresh when a file is compacted. The new writer finds the file with its header and adds no
    // second one.
    EXPECT_EQ(seqs_of(l), range(2, 4));
    EXPECT_EQ(json::parse(l[0])["type"], "session");
    EXPECT_EQ(session_log_writer_count(log_), 1u);
}

// ---- readers ----

TEST_F(SessionLogTest, ListsOnlyJsonlFilesWithoutTheirExtension) {
    for (const char* name :
         {"a.jsonl", "b.c.jsonl", "t.jsonl.tmp", "u.JSONL", "v.txt", ".jsonl", "w.jsonl.bak"})
        write_file(folder() / name, "");
    // Just the last extension is removed, so "b.c.jsonl" gives "b.c". A file named ".jsonl" would
    // leave an empty id and is not listed. The result is sorted for the comparison, as the listing
    // itself has no fixed order.
    auto ids = list_session_ids(folder());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b.c"}));
    EXPECT_TRUE(list_session_ids(folder() / "missing").empty());
}

struct KindLabelCase {
    const char* name;
    friend void PrintTo(const KindLabelCase& c, std::ostream* os) { *os << c.name; }
    std::string content;
    std::optional<std::pair<std::string, std::string>> expected;
};

class SessionLogKindLabel : public testing::TestWithParam<KindLabelCase> {};

TEST_P(SessionLogKindLabel, ReadsTheHeader) {
    const OneSession session(GetParam().content);
    EXPECT_EQ(session_kind_label(session.dir.path(), "s"), GetParam().expected);
}

// The kind decides: without one, or with one that is not a string, there is no result, while a
// missing label gives an empty string. The second case has no line feed, so a header that is the
// whole file must be read as well.
INSTANTIATE_TEST_SUITE_P(
    SessionLog, SessionLogKindLabel,
    testing::Values(
        KindLabelCase{"KindAndLabel",
                      R"({"createdAt":1,"id":"s","kind":"ssh","label":"root@h","type":"session"})"
                      "\n" +
                          rec(1, "status"),
                      std::pair<std::string, std::string>{"ssh", "root@h"}},
        KindLabelCase{"KindWithoutLabel", R"({"kind":"serial","type":"session"})",
                      std::pair<std::string, std::string>{"serial", ""}},
        KindLabelCase{"NoKind", header_line(1), std::nullopt},
        KindLabelCase{"KindNotAString",
                      R"({"kind":3,"type":"session"})"
                      "\n",
                      std::nullopt},
        KindLabelCase{"NotUtf8", "{\"kind\":\"\xFF\",\"type\":\"session\"}\n", std::nullopt},
        KindLabelCase{"EmptyFile", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionLogTest, KindLabelOfAMissingFileIsNone) {
    EXPECT_FALSE(session_kind_label(folder(), "missing"));
}

TEST_F(SessionLogTest, SummaryOfALongFileComesFromItsLastRecord) {
    std::string content = header_line(1);
    // A record here is longer than 1000 bytes, so the loop ends after fewer than 80 of them and 99
    // stays the highest number in the file.
    for (std::uint64_t s = 1; content.size() < 80'000; ++s)
        content += rec(s, "output", {{"text", std::string(1000, 'x')}});
    content += R"({"seq":99,"ts":123,"ts_ms":123000,"kind":"command/end","exit_code":-2,)"
               R"("reason":"timeout"})"
               "\n";
    write_file(file("long"), content);

    const auto summary = summarize_session(folder(), "long");
    ASSERT_TRUE(summary);
    // Absent fields appear as null and are not left out: the record has no status, and the key is
    // there all the same.
    EXPECT_EQ(json(*summary).dump(),
              R"({"exit_code":-2,"kind":"command/end","reason":"timeout","status":null,"ts":123})");
}

struct SummaryCase {
    const char* name;
    friend void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }
    std::string content;
    std::optional<SessionSummary> expected;
};

class SessionLogSummary : public testing::TestWithParam<SummaryCase> {};

TEST_P(SessionLogSummary, DescribesTheLastRecord) {
    const OneSession session(GetParam().content);
    EXPECT_EQ(summarize_session(session.dir.path(), "s"), GetParam().expected);
}

// The time shows which record was used: in LastByPositionNotBySeq it is 1004, from the last line,
// although 5 is the higher number. In ForeignTypesGiveDefaults the exit code is one above the
// largest signed 64-bit value and the time is negative. Such values, like a kind or reason that is
// no string, give the field's default instead of failing the whole summary.
INSTANTIATE_TEST_SUITE_P(
    SessionLog, SessionLogSummary,
    testing::Values(
        SummaryCase{
            "TornAndBlankLinesPassedOver",
            header_line(1) + rec(1, "status", {{"status", "opened"}}) + "{\"seq\":2,\"ki\n\n  \r\n",
            SessionSummary{std::nullopt, "status", std::nullopt, "opened", 1001}},
        SummaryCase{"LastByPositionNotBySeq",
                    header_line(1) + rec(5, "status", {{"status", "closed"}}) +
                        rec(4, "command/end", {{"exit_code", 0}}),
                    SessionSummary{0, "command/end", std::nullopt, std::nullopt, 1004}},
        SummaryCase{"ForeignTypesGiveDefaults",
                    header_line(1) +
                        R"({"kind":5,"exit_code":9223372036854775808,"ts":-1,"reason":1})"
                        "\n",
                    SessionSummary{}},
        SummaryCase{"HeaderOnly", header_line(1), std::nullopt},
        SummaryCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionLogTest, SummariesLeaveOutSessionsWithoutRecords) {
    write_file(file("only-header"), header_line(1));
    write_file(file("done"), header_line(1) + rec(1, "status", {{"status", "closed"}}));
    const auto summaries = session_summaries(folder());
    // The session with nothing but a header has no last record to describe, so it is left out of
    // the list and gets no empty entry.
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].first, "done");
    EXPECT_EQ(summaries[0].second.status, "closed");
    EXPECT_TRUE(summarize_session(folder(), "missing") == std::nullopt);
}

}  // namespace
}  // namespace tarnwick
