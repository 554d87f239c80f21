// The not-found error of the terminal tools and the pre-restart registry: the exact texts with
// and without open sessions, the sentence for sessions that ended in this run, the notice for
// ids of the previous run only, the registry file, its emptying rule, malformed files and
// concurrent recording.
#include "plugins/terminal/tools/ctx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "files/atomic.h"
#include "support/temp_dir.h"
#include "tools/terminal/mod.h"

namespace tarnwick::terminal {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The end of every expected message. Its leading full stop closes the sentence that ends with the
// list of open sessions.
constexpr std::string_view RETRY = ". Re-open with terminal_open(kind,target) then retry.";

// Holds a folder and a session manager with no sessions. The registry is left to the tests,
// because it reads its file once: a test prepares the file first, and building a second registry
// stands for a restart of the agent.
class NotFoundTest : public ::testing::Test {
  protected:
    std::filesystem::path file() const { return dir_ / std::string(PRE_RESTART_FILE_NAME); }

    // Puts a session with this id at the end of the manager's table.
    void add_session(const std::string& id) {
        // Adds the entry to the table directly, without starting a shell. The fields not set here
        // keep their defaults, which is enough for lookups by id.
        sessions_.with_entries([&](std::vector<SessionEntry>& table) {
            SessionEntry entry;
            entry.id = id;
            entry.kind = "pty";
            entry.label = "bash";
            table.push_back(std::move(entry));
        });
    }

    // The text of the error itself. session_not_found_error, by contrast, first checks the table
    // and gives nothing for an open id.
    std::string message(PreRestartRegistry& registry, std::string_view id) const {
        return session_not_found_message(sessions_, registry, id).to_string();
    }

    nlohmann::json file_json() const { return nlohmann::json::parse(read_file(file())); }

    TempDir dir_;
    SessionManager sessions_ = new_session_manager();
};

TEST_F(NotFoundTest, FixedTextsHaveTheirByteLengths) {
    // The 83 bytes include a leading space, so the notice can follow the full stop after the id
    // directly.
    EXPECT_EQ(PRE_RESTART_NOTICE.size(), 83u);
    // These are bytes, not characters: the dash takes three bytes in UTF-8, so the text has 52
    // characters.
    EXPECT_EQ(NO_OPEN_SESSIONS.size(), 54u);
}

TEST_F(NotFoundTest, NoSessionOpenAndIdNeverRecorded) {
    PreRestartRegistry registry(file());
    const std::string expected =
        "Invalid parameters: Session not found: term-abc123-7. Open sessions: [(none \xE2\x80\x94 "
        "agent restarted? re-open with terminal_open)]" +
        std::string(RETRY);
    // Both ways to the error are checked: the lookup that may give nothing, and the message built
    // directly.
    auto error = session_not_found_error(sessions_, registry, "term-abc123-7");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), expected);
    EXPECT_EQ(error->error_code(), "invalid_params");
    EXPECT_EQ(message(registry, "term-abc123-7"), expected);
    EXPECT_FALSE(std::filesystem::exists(file())) << "a lookup never writes the file";
}

TEST_F(NotFoundTest, OpenSessionsAreListedInTableOrder) {
    // Added in reverse, so a list sorted by id would fail the comparison below.
    add_session("term-abc123-2");
    add_session("term-abc123-1");
    PreRestartRegistry registry(file());
    EXPECT_EQ(message(registry, "gone"),
              "Invalid parameters: Session not found: gone. Open sessions: [term-abc123-2, "
              "term-abc123-1]" +
                  std::string(RETRY));
    // An id in the table gives no error, whatever its position.
    EXPECT_FALSE(session_not_found_error(sessions_, registry, "term-abc123-1"));
    EXPECT_FALSE(session_not_found_error(sessions_, registry, "term-abc123-2"));
    EXPECT_TRUE(session_not_found_error(sessions_, registry, "term-abc123-3"));
}

TEST_F(NotFoundTest, IdFromThePreviousRunGetsTheNotice) {
    {
        // This registry plays the earlier run. The entry reaches the file at once, so the registry
        // built after this block finds it there.
        PreRestartRegistry previous_run(file());
        previous_run.remember_opened_session("term-0a0a0a-1", "pty", "");
    }
    // One open session replaces the "none" text in the list, which shows that the notice and the
    // list are independent of each other.
    add_session("term-b1b1b1-1");
    PreRestartRegistry registry(file());
    EXPECT_EQ(message(registry, "term-0a0a0a-1"),
              "Invalid parameters: Session not found: term-0a0a0a-1. This session existed before "
              "the last agent restart - PTYs cannot survive restarts. Open sessions: "
              "[term-b1b1b1-1]" +
                  std::string(RETRY));
    // Exact, case-sensitive lookup.
    EXPECT_EQ(registry.pre_restart_notice("TERM-0A0A0A-1"), "");
    EXPECT_EQ(registry.pre_restart_notice("term-0a0a0a-1"), PRE_RESTART_NOTICE);
}

TEST_F(NotFoundTest, OnlyIdsOfThePreviousRunGetTheRestartNotice) {
    // Two ids from before the restart; the second is recorded again below, the first is not.
    write_file(file(), R"({"term-0a0a0a-1":{},"term-0a0a0a-2":{}})");
    PreRestartRegistry registry(file());
    registry.remember_opened_session("term-c2c2c2-1", "ssh", "root@gateway");
    // The same id again in this run (ids never repeat, but the file is not checked).
    registry.remember_opened_session("term-0a0a0a-2", "pty", "");
    EXPECT_EQ(registry.pre_restart_notice("term-0a0a0a-1"), PRE_RESTART_NOTICE);
    EXPECT_EQ(registry.pre_restart_notice("term-c2c2c2-1"), "");
    // Recording an id in this run takes the notice away from it, even though the file had it at
    // the start.
    EXPECT_EQ(registry.pre_restart_notice("term-0a0a0a-2"), "");
    // Each is still written to the file for the next run.
    EXPECT_EQ(file_json().size(), 3u);
}

TEST_F(NotFoundTest, ASessionThatEndedInThisRunSaysHowInPlaceOfTheNotice) {
    using Cause = SessionEnd::Cause;
    // How a session ended, and the sentence the message must then carry, with its leading space.
    struct Case {
        SessionEnd end;
        std::string sentence;
    };
    // The third member is the exit code. Leaving it out differs from giving 0: {ShellEnded, "", 0}
    // reports "exit code 0", while {ShellEnded} gives the general sentence. Even -1 is shown as a
    // real code, so no number can stand for "unknown".
    const Case cases[] = {
        {{Cause::ClosedByClient}, " This session was closed by terminal_close."},
        {{Cause::EvictedForRoom, "session cap (16) reached"},
         " This session was evicted to make room for a new session (session cap (16) "
         "reached)."},
        {{Cause::EvictedIdle, "silent for 905s (idle TTL)"},
         " This session was evicted for being idle (silent for 905s (idle TTL))."},
        {{Cause::ShellEnded, "", 0}, " This session's shell exited (exit code 0)."},
        {{Cause::ShellEnded, "", -1}, " This session's shell exited (exit code -1)."},
        {{Cause::ShellEnded}, " This session ended: its shell exited or its connection closed."},
    };
    // Every id was also open before the last restart: how it ended in this run wins.
    nlohmann::json previous = nlohmann::json::object();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        previous["term-c2c2c2-" + std::to_string(i)] = 1;
    write_file(file(), previous.dump());
    PreRestartRegistry registry(file());
    // Stays open through all the rounds, so the list in the message is the same each time.
    add_session("term-d3d3d3-0");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "term-c2c2c2-" + std::to_string(i);
        add_session(id);
        // While the session is open there is no error, although the file knows the id from before.
        EXPECT_FALSE(session_not_found_error(sessions_, registry, id));
        // The manager keeps the cause after the entry has left the table; the message below is
        // built from it.
        ASSERT_TRUE(sessions_.remove_session(id, cases[i].end));
        EXPECT_EQ(message(registry, id), "Invalid parameters: Session not found: " + id + "." +
                                             cases[i].sentence + " Open sessions: [term-d3d3d3-0]" +
                                             std::string(RETRY));
    }
}

TEST_F(NotFoundTest, OnlyAnEvictionAddsANoteToACommandCutShort) {
    using Cause = SessionEnd::Cause;
    // Both evictions give a note with the reason in brackets. A close by the client or the end of
    // the shell gives an empty string, so the caller can append the result without a check.
    const std::pair<SessionEnd, std::string> cases[] = {
        {{Cause::EvictedForRoom, "session cap (16) reached"},
         "\n[note: this session was evicted to make room for a new session (session cap (16) "
         "reached); the command was cut short.]"},
        {{Cause::EvictedIdle, "silent for 905s (idle TTL)"},
         "\n[note: this session was evicted for being idle (silent for 905s (idle TTL)); the "
         "command was cut short.]"},
        {{Cause::ClosedByClient}, ""},
        {{Cause::ShellEnded, "", 0}, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "term-e4e4e4-" + std::to_string(i);
        add_session(id);
        // Asked before the removal: an open session has no end recorded and gets no note.
        EXPECT_EQ(evicted_command_note(sessions_, id), "") << "open";
        sessions_.remove_session(id, cases[i].first);
        EXPECT_EQ(evicted_command_note(sessions_, id), cases[i].second);
    }
    // An id the manager has not seen gives an empty string too, not an error.
    EXPECT_EQ(evicted_command_note(sessions_, "never-opened"), "");
}

TEST_F(NotFoundTest, FileIsCompactWithOneEntryPerId) {
    PreRestartRegistry registry(file());
    // Whole seconds, the same unit as opened_unix, taken before the first record so that it is a
    // lower bound.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    registry.remember_opened_session("term-1", "serial", "COM3?baud=9600");
    registry.remember_opened_session("term-2", "", "");
    const std::string text = read_file(file());
    const auto entries = nlohmann::json::parse(text);
    ASSERT_EQ(entries.size(), 2u);
    const auto stamp = entries["term-1"]["opened_unix"].get<std::int64_t>();
    EXPECT_GE(stamp, before);
    // Five seconds of slack for a slow machine between taking the time and writing the entry.
    EXPECT_LE(stamp, before + 5);
    // Looks for the raw text, which pins the key order within an entry and shows the time written
    // as a number without quotes.
    EXPECT_NE(text.find("\"term-1\":{\"kind\":\"serial\",\"opened_unix\":" + std::to_string(stamp) +
                        ",\"target\":\"COM3?baud=9600\"}"),
              std::string::npos)
        << text;
    // Parsing and dumping again gives the shortest form, so equal text means no extra spaces.
    EXPECT_EQ(text, entries.dump()) << "compact, no trailing newline";

    // The same id again replaces its entry.
    registry.remember_opened_session("term-1", "pty", "pwsh");
    const auto after = file_json();
    // Still two entries: the id is the key, so the second record for term-1 changes its value and
    // adds nothing.
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(after["term-1"]["kind"], "pty");
    EXPECT_EQ(after["term-1"]["target"], "pwsh");
}

TEST_F(NotFoundTest, MoreThan128EntriesAreDroppedBeforeTheNextRecord) {
    // The two sides of the limit. The count is taken before the new entry is added and must exceed
    // 128: 128 old entries stay and become 129, while 129 are dropped and "new" is left alone.
    for (const std::size_t count : {std::size_t{128}, std::size_t{129}}) {
        SCOPED_TRACE(count);
        nlohmann::json old = nlohmann::json::object();
        for (std::size_t i = 0; i < count; ++i) old["old-" + std::to_string(i)] = 1;
        write_file(file(), old.dump());
        // A new registry for each round, since one that has loaded its file would not see the next
        // content.
        PreRestartRegistry registry(file());
        registry.remember_opened_session("new", "pty", "");
        const auto entries = file_json();
        if (count == 128) {
            EXPECT_EQ(entries.size(), 129u);
        } else {
            EXPECT_EQ(entries.size(), 1u);
            EXPECT_TRUE(entries.contains("new"));
        }
        // Dropped from the file or not, the id was open before the restart.
        EXPECT_EQ(registry.pre_restart_notice("old-0"), PRE_RESTART_NOTICE);
    }
}

TEST_F(NotFoundTest, MalformedFileIsAnEmptyRegistry) {
    const std::vector<std::string> contents = {
        "[\"term-1\"]", "not json", "{\"term-1\":", "", "{\"term-1\":\"\xFF\"}", "\"term-1\""};
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        write_file(file(), content);
        PreRestartRegistry registry(file());
        EXPECT_EQ(registry.pre_restart_notice("term-1"), "");
        registry.remember_opened_session("term-9", "pty", "");
        const auto entries = file_json();
        // The next record replaces the malformed content with a valid file that holds the new
        // entry alone.
        EXPECT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries.contains("term-9"));
    }
}

TEST_F(NotFoundTest, EntriesOfAnyValueAreKeptThroughARewrite) {
    // An array, a string and an object without a time: the values are carried along without being
    // checked.
    write_file(file(), R"({"a":[1,2],"b":"text","c":{"kind":"pty"}})");
    PreRestartRegistry registry(file());
    registry.remember_opened_session("d", "pty", "");
    const auto entries = file_json();
    EXPECT_EQ(entries["a"], nlohmann::json::array({1, 2}));
    EXPECT_EQ(entries["b"], "text");
    EXPECT_EQ(entries["c"], nlohmann::json({{"kind", "pty"}}));
    // The notice depends on the key being present, not on what is stored under it.
    EXPECT_EQ(registry.pre_restart_notice("b"), PRE_RESTART_NOTICE);
}

TEST_F(NotFoundTest, FileIsReadOnceAndRewrittenWholeAfterDeletion) {
    PreRestartRegistry registry(file());
    registry.remember_opened_session("term-1", "pty", "");
    std::filesystem::remove(file());
    // Loaded already: the deletion changes nothing in memory.
    registry.remember_opened_session("term-2", "pty", "");
    // A record writes the whole table from memory, so term-1 comes back although its file was
    // deleted.
    const auto entries = file_json();
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries.contains("term-1"));
}

TEST_F(NotFoundTest, UnwritableFileIsIgnored) {
    // The parent folder does not exist, so no write can succeed, and the registry does not create
    // it.
    PreRestartRegistry registry(dir_ / "missing" / std::string(PRE_RESTART_FILE_NAME));
    registry.remember_opened_session("term-1", "pty", "");
    // The second call shows that a failed write leaves the registry usable.
    registry.remember_opened_session("term-2", "pty", "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(NotFoundTest, AFailedRewriteLeavesTheOldFileWhole) {
    const std::string old = R"({"term-1":{"kind":"pty","opened_unix":1,"target":""}})";
    write_file(file(), old);
    // A folder where the replacement's temporary file would go makes the write fail.
    std::filesystem::create_directories(atomic_temp_path(file()));
    PreRestartRegistry registry(file());
    registry.remember_opened_session("term-2", "pty", "");
    // The new text goes to the temporary file first, so a failure there does not touch the old
    // one.
    EXPECT_EQ(read_file(file()), old);
    // A plain remove is enough because the folder is empty. From here on writes can succeed again.
    std::filesystem::remove(atomic_temp_path(file()));
    registry.remember_opened_session("term-3", "pty", "");
    // term-2 was kept in memory when its write failed, so the next good write brings it along:
    // term-1, term-2 and term-3.
    EXPECT_EQ(file_json().size(), 3u);
}

TEST_F(NotFoundTest, ConcurrentRecordsAllReachTheFile) {
    // An entry from before the run shows that loading the file does not get lost among the
    // concurrent records.
    write_file(file(), R"({"earlier":{}})");
    PreRestartRegistry registry(file());
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The registry is shared by reference and outlives the threads, which are joined below; t
        // is copied because the loop changes it.
        threads.emplace_back([&registry, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                // Thread and step number together make the id unique, so no record replaces
                // another.
                const std::string id = "term-" + std::to_string(t) + "-" + std::to_string(i);
                registry.remember_opened_session(id, "pty", "");
                (void)registry.pre_restart_notice(id);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto entries = file_json();
    // 8 * 12 new ids plus "earlier" make 97, which stays below the limit of 128. With larger
    // constants the emptying rule would drop entries and this count would no longer hold.
    EXPECT_EQ(entries.size(), std::size_t{THREADS * PER_THREAD + 1});
}

}  // namespace
}  // namespace tarnwick::terminal
