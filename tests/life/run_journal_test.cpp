// The run journal: its text forms, the verdict rules, and the verdicts across simulated
// starts (first run, crash, clean exit, replacement, machine restart).
#include "life/run_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "life/boot_history.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The expected sentences are spelled out here in full, so a change of wording in the journal has
// to be repeated in these constants.
constexpr std::string_view FIRST_RUN =
    "run journal: no previous run on record (first start, or the journal was cleared)";
constexpr std::string_view UNREADABLE =
    "run journal: PRESENT BUT UNREADABLE (a torn write, or a file something else truncated) — "
    "reporting a crash rather than inventing a first run";
// This phrase and the two after it are fragments: not_clean() puts them between the dash and the
// figures.
constexpr std::string_view REPLACED_PHRASE =
    "REPLACED by a restart (an update swap or a task restart killed it mid-flight)";
constexpr std::string_view RESTART_PHRASE =
    "the MACHINE RESTARTED under it (the host went down before it could beat again — a reboot "
    "or a power cut, not an agent fault)";
constexpr std::string_view CRASH_PHRASE =
    "CRASHED or was killed (it stopped heartbeating and nothing took over)";

constexpr std::int64_t HOUR = 3600;

/// A clock and an uptime the test moves by hand.
struct FakeTime {
    // Both values are atomic because the concurrency test reads the clock from two threads.
    std::atomic<std::int64_t> now{1'700'000'000};
    std::atomic<std::uint64_t> uptime_ms{10 * HOUR * 1000};

    // The callbacks hold `this` and read the values when called. A clock taken before advance()
    // therefore follows later changes, and the FakeTime must outlive it.
    JournalClock clock() {
        return JournalClock{[this] { return now.load(); },
                            [this]() -> Result<std::uint64_t> { return uptime_ms.load(); }};
    }
    /// Time passes on a machine that keeps running.
    void advance(std::int64_t seconds) {
        now += seconds;
        uptime_ms += static_cast<std::uint64_t>(seconds) * 1000;
    }
    /// Time passes and the machine restarts: it has been up for `up` seconds since.
    void reboot(std::int64_t seconds, std::int64_t up) {
        // The uptime is set, not added to, which moves the boot to `up` seconds before the new
        // time. After reboot(100, 40) the machine went up 60 s after the old time.
        now += seconds;
        uptime_ms = static_cast<std::uint64_t>(up) * 1000;
    }
};

/// The value of a mark, or the error text when it failed.
std::string mark_result(const Result<bool>& marked) {
    // Folding the three outcomes into one string lets a failed expectation print the error text
    // itself.
    if (!marked) return "error: " + marked.error().text();
    return *marked ? "marked" : "not marked";
}

// `ago` runs from the start of the old run to now, `gap` from its last heartbeat to now, and `ran`
// from its start to that heartbeat. Callers pass the numbers worked out by hand, so the test does
// not repeat the journal's own arithmetic.
std::string not_clean(std::string_view phrase, std::uint64_t ago, std::uint64_t gap,
                      std::uint64_t ran) {
    return "run journal: previous run DID NOT EXIT CLEANLY — " + std::string(phrase) +
           "; started " + std::to_string(ago) + "s ago, last heartbeat " + std::to_string(gap) +
           "s before this start, survived " + std::to_string(ran) + "s";
}

TEST(RunStateText, WritesLinesInOrderAndReasonOnlyWhenPresent) {
    EXPECT_EQ(run_state_text({100, 700, false, std::nullopt}), "started=100\nlast=700\nexited=0\n");
    EXPECT_EQ(run_state_text({1, 2, true, std::string("update")}),
              "started=1\nlast=2\nexited=1\nreason=update\n");
    // An empty reason is written like an absent one, which matches the parser: it reads `reason=`
    // back as no reason.
    EXPECT_EQ(run_state_text({1, 2, true, std::string()}), "started=1\nlast=2\nexited=1\n");
}

TEST(RunStateText, ReasonCannotAddLines) {
    // Written as it stands, this reason would add a line `started=9`, and since the last of
    // repeated keys decides, it would replace the real start. Each line break character becomes
    // one space, so "\r\n" leaves two.
    const RunState state{1, 2, true, std::string("bye\nstarted=9\r\nx")};
    const std::string text = run_state_text(state);
    EXPECT_EQ(text, "started=1\nlast=2\nexited=1\nreason=bye started=9  x\n");
    auto back = parse_run_state(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->started, 1u);
    EXPECT_EQ(back->reason, "bye started=9  x");
}

TEST(ParseRunState, Cases) {
    struct Case {
        std::string_view text;
        std::optional<RunState> expected;
    };
    // The two numbers are treated differently: a bad `last` falls back to `started`, but a bad
    // `started` makes the whole text unparseable, even when an earlier `started` was good.
    // 18446744073709551616 is one more than 64 bits can hold, so it counts as invalid, while the
    // value one below it is accepted. Blanks around keys and values are dropped, and so is a
    // carriage return at the end of a line. An empty line in the middle is not tolerated, unlike
    // the final newline.
    const std::vector<Case> cases = {
        {"started=100\nlast=700\nexited=0\n", RunState{100, 700, false, std::nullopt}},
        {"started=100\r\nlast=700\r\nexited=1\r\nreason=update\r\n",
         RunState{100, 700, true, std::string("update")}},
        {"  started = +100 \nlast= 200\nexited = 1 \nreason =  bye  ",
         RunState{100, 200, true, std::string("bye")}},
        // `last` missing or invalid takes `started`.
        {"started=100\n", RunState{100, 100, false, std::nullopt}},
        {"started=100\nlast=-5\n", RunState{100, 100, false, std::nullopt}},
        {"started=100\nlast=18446744073709551616\n", RunState{100, 100, false, std::nullopt}},
        // Only "1" means exited.
        {"started=1\nexited=true\n", RunState{1, 1, false, std::nullopt}},
        {"started=1\nexited=yes\n", RunState{1, 1, false, std::nullopt}},
        // Unknown keys are ignored; the last of repeated keys decides.
        {"started=1\ncolour=blue\nlast=5\nlast=7\nreason=a\nreason=\n",
         RunState{1, 7, false, std::nullopt}},
        {"started=1\nstarted=2\n", RunState{2, 2, false, std::nullopt}},
        {"started=18446744073709551615\n",
         RunState{18446744073709551615u, 18446744073709551615u, false, std::nullopt}},
        // A value may hold "=" itself.
        {"started=1\nreason=a=b\n", RunState{1, 1, false, std::string("a=b")}},
        // Unparseable.
        {"", std::nullopt},
        {"started=100\nnonsense\n", std::nullopt},
        {"started=100\n\nlast=200\n", std::nullopt},
        {"last=200\n", std::nullopt},
        {"started=\n", std::nullopt},
        {"started=+\n", std::nullopt},
        {"started=0x10\n", std::nullopt},
        {"started=1\nstarted=x\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_run_state(c.text), c.expected) << c.text;
    }
}

TEST(BootKindWords, RoundTrip) {
    // The kinds are listed by hand, so a new one is covered only once it is added here.
    for (BootKind kind : {BootKind::FirstRun, BootKind::CleanExit, BootKind::Replaced,
                          BootKind::MachineRestart, BootKind::Crashed}) {
        // The blank before the word and the newline after it check that parsing trims its input.
        EXPECT_EQ(parse_boot_kind(std::string(" ") + std::string(boot_kind_word(kind)) + "\n"),
                  kind);
    }
    EXPECT_EQ(boot_kind_word(BootKind::MachineRestart), "machine-restart");
    // Matching is case-sensitive: the lower-case word is the one that counts.
    EXPECT_EQ(parse_boot_kind("Crashed"), std::nullopt);
    EXPECT_EQ(parse_boot_kind(""), std::nullopt);
}

// Without an exit mark, a run was replaced only when the update's hand-over on record ended it:
// it came during the run, no more than a heartbeat's window before its last sign of life. A
// recent heartbeat alone is a kill or a crash.
TEST(BootVerdict, Cases) {
    // Times in this test are in seconds; only the hand-over is in milliseconds, which is what `ms`
    // converts to.
    constexpr std::uint64_t now = 1'000'000;
    // This makes the boot 996,400. A run whose last heartbeat is older than that ended before the
    // machine came up.
    constexpr std::uint64_t booted = now - HOUR;  // machine up for an hour
    const auto ms = [](std::uint64_t secs) { return std::optional<std::uint64_t>(secs * 1000); };
    const std::optional<std::uint64_t> none;
    struct Case {
        const char* name;
        RunState previous;
        std::optional<std::uint64_t> handover_ms;
        BootKind kind;
        std::string verdict;
    };
    // The rules apply in order. An exit mark decides first: the exact reason "update" means
    // replaced, anything else a clean exit. Next, a last heartbeat strictly before the boot means
    // a machine restart, even with a hand-over on record. Then the hand-over counts if it came
    // after the run started and at most 61 s before the last beat: with the beat at now - 30, now
    // - 91 still counts and now - 92 does not. What remains is a crash. Differences that would be
    // negative are shown as 0, as when the clock was set back.
    const std::vector<Case> cases = {
        {"clean exit",
         {now - 400, now - 300, true, std::nullopt},
         none,
         BootKind::CleanExit,
         "run journal: previous run started 400s ago, ran 100s, exited cleanly"},
        {"exit for an update",
         {now - 400, now - 300, true, std::string("update")},
         none,
         BootKind::Replaced,
         not_clean(REPLACED_PHRASE, 400, 300, 100)},
        {"exit for another reason",
         {now - 400, now - 300, true, std::string("Update")},
         none,
         BootKind::CleanExit,
         "run journal: previous run started 400s ago, ran 100s, exited cleanly"},
        {"exit after a hand-over stays clean",
         {now - 400, now - 300, true, std::nullopt},
         ms(now - 301),
         BootKind::CleanExit,
         "run journal: previous run started 400s ago, ran 100s, exited cleanly"},
        {"beat 30 s ago, killed",
         {now - 1000, now - 30, false, std::nullopt},
         none,
         BootKind::Crashed,
         not_clean(CRASH_PHRASE, 1000, 30, 970)},
        {"beat 30 s ago, handed over after it",
         {now - 1000, now - 30, false, std::nullopt},
         ms(now - 20),
         BootKind::Replaced,
         not_clean(REPLACED_PHRASE, 1000, 30, 970)},
        {"beat 30 s ago, handed over just before it",
         {now - 1000, now - 30, false, std::nullopt},
         ms(now - 40),
         BootKind::Replaced,
         not_clean(REPLACED_PHRASE, 1000, 30, 970)},
        {"handed over 61 s before the last beat",
         {now - 1000, now - 30, false, std::nullopt},
         ms(now - 91),
         BootKind::Replaced,
         not_clean(REPLACED_PHRASE, 1000, 30, 970)},
        {"handed over 62 s before the last beat: the swap did not go ahead",
         {now - 1000, now - 30, false, std::nullopt},
         ms(now - 92),
         BootKind::Crashed,
         not_clean(CRASH_PHRASE, 1000, 30, 970)},
        {"handed over by an earlier run",
         {now - 1000, now - 30, false, std::nullopt},
         ms(now - 1001),
         BootKind::Crashed,
         not_clean(CRASH_PHRASE, 1000, 30, 970)},
        {"handed over, started again long after",
         {now - 5000, now - 3000, false, std::nullopt},
         std::optional<std::uint64_t>((now - 2995) * 1000 + 999),
         BootKind::Replaced,
         not_clean(REPLACED_PHRASE, 5000, 3000, 2000)},
        {"beat 60 s ago",
         {now - 1000, now - 60, false, std::nullopt},
         none,
         BootKind::Crashed,
         not_clean(CRASH_PHRASE, 1000, 60, 940)},
        {"beat 61 s ago",
         {now - 1000, now - 61, false, std::nullopt},
         none,
         BootKind::Crashed,
         not_clean(CRASH_PHRASE, 1000, 61, 939)},
        {"beat before the boot",
         {booted - 500, booted - 5, false, std::nullopt},
         none,
         BootKind::MachineRestart,
         not_clean(RESTART_PHRASE, HOUR + 500, HOUR + 5, 495)},
        {"beat before the boot, handed over",
         {booted - 500, booted - 5, false, std::nullopt},
         ms(booted - 4),
         BootKind::MachineRestart,
         not_clean(RESTART_PHRASE, HOUR + 500, HOUR + 5, 495)},
        {"beat at the boot",
         {booted - 500, booted, false, std::nullopt},
         none,
         BootKind::Crashed,
         not_clean(CRASH_PHRASE, HOUR + 500, HOUR, 500)},
        {"clock set back",
         {now + 100, now + 200, false, std::nullopt},
         none,
         BootKind::Crashed,
         not_clean(CRASH_PHRASE, 0, 0, 100)},
        {"last before started",
         {now - 10, now - 20, false, std::nullopt},
         none,
         BootKind::Crashed,
         not_clean(CRASH_PHRASE, 10, 20, 0)},
    };
    for (const auto& c : cases) {
        // The kind and the sentence come from separate calls, so both are checked on the same
        // input to keep them in agreement. Only the sentence needs `now`, for its ages.
        EXPECT_EQ(classify_previous_run(c.previous, booted, c.handover_ms), c.kind) << c.name;
        EXPECT_EQ(boot_verdict_text(c.previous, now, booted, c.handover_ms), c.verdict) << c.name;
    }
    // Without a previous run there is nothing to classify, and the boot time and hand-over play no
    // part.
    EXPECT_EQ(boot_verdict_text(std::nullopt, now, booted), FIRST_RUN);
}

TEST(BootVerdict, MachineRestartEvenWhenLastBeatWasSecondsAgo) {
    // The machine came up two seconds ago; the previous run beat five seconds ago.
    const RunState previous{100, 995, false, std::nullopt};
    // With the start at 1000, the boot was at 998. The beat at 995 lies before it, and that order
    // decides, not the short gap of 5 s.
    EXPECT_EQ(classify_previous_run(previous, 998), BootKind::MachineRestart);
}

TEST(ParseLastBoot, Cases) {
    struct Case {
        std::string_view text;
        std::optional<LastBoot> expected;
    };
    // A known kind on the first line needs a verdict below it; without one, or with blanks only,
    // the result is empty. The verdict is trimmed at its ends but keeps the line breaks inside. An
    // unknown or empty kind is not an error: the text is kept whole, first line included, and the
    // kind is left unset.
    const std::vector<Case> cases = {
        {"kind=crashed\nrun journal: it died\n",
         LastBoot{BootKind::Crashed, "run journal: it died"}},
        {"  kind= first-run \r\n  a\nb  \n\n", LastBoot{BootKind::FirstRun, "a\nb"}},
        {"kind=crashed", std::nullopt},
        {"kind=crashed\n   \n", std::nullopt},
        {"", std::nullopt},
        {" \n\t", std::nullopt},
        // Other forms: the whole text as the verdict.
        {"kind=exploded\nboom\n", LastBoot{std::nullopt, "kind=exploded\nboom"}},
        {"an older verdict line\n", LastBoot{std::nullopt, "an older verdict line"}},
        {"kind=\nx", LastBoot{std::nullopt, "kind=\nx"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_last_boot(c.text), c.expected) << c.text;
    }
}

// Each test gets a new fixture, and with it an empty folder and a clock back at its starting
// value.
class RunJournal : public ::testing::Test {
  protected:
    fs::path logs() const { return dir.path() / "logs"; }
    // No test creates this file. The path lies inside the temporary folder, so a file of that name
    // on the machine cannot influence a verdict.
    fs::path marker() const { return dir.path() / "etc" / ".tarnwick-release"; }
    // Plays one start of the agent: the state left on disk is judged and then replaced by that of
    // the new run. Every call thus changes what the next one sees, and the clock has to be moved
    // by hand in between.
    BootOutcome boot(std::optional<std::uint64_t> handover_ms = std::nullopt) {
        return run_journal_boot(dir.path(), time.clock(), marker(), handover_ms);
    }
    // The hand-over is given in milliseconds, while the run state holds seconds.
    std::uint64_t now_ms() const { return static_cast<std::uint64_t>(time.now.load()) * 1000; }
    std::string last_history_kind() {
        // Asks for the newest record only. Without any record the result is an empty string, so
        // the comparison fails instead of indexing an empty list.
        auto records = boot_history_recent(dir.path(), 1);
        return records.empty() ? "" : records[0]["kind"].get<std::string>();
    }

    TempDir dir;
    FakeTime time;
};

// The starts build on one another: each verdict depends on the state the step before left on disk,
// so steps cannot be reordered or removed alone.
TEST_F(RunJournal, VerdictsAcrossStarts) {
    // First start: nothing on record.
    auto first = boot();
    EXPECT_EQ(first.kind, BootKind::FirstRun);
    EXPECT_EQ(first.verdict, FIRST_RUN);
    EXPECT_FALSE(first.previous);
    // The start time is noted before the clock moves, because a heartbeat writes the whole state
    // anew and has to be told when its run began.
    const auto t0 = static_cast<std::uint64_t>(time.now.load());
    EXPECT_EQ(read_file(logs() / "run-state.txt"),
              "started=" + std::to_string(t0) + "\nlast=" + std::to_string(t0) + "\nexited=0\n");
    EXPECT_EQ(read_file(logs() / "last-boot.txt"),
              "kind=first-run\n" + std::string(FIRST_RUN) + "\n");
    EXPECT_EQ(last_history_kind(), "first-run");

    // The run beats for a few minutes and then dies; the next start is ten minutes later.
    time.advance(180);
    run_state_heartbeat(dir.path(), t0, time.clock());
    time.advance(600);
    auto crashed = boot();
    EXPECT_EQ(crashed.kind, BootKind::Crashed);
    // The run started 180 + 600 = 780 s ago, beat last 600 s ago and lived 180 s.
    EXPECT_EQ(crashed.verdict, not_clean(CRASH_PHRASE, 780, 600, 180));
    ASSERT_TRUE(crashed.previous);
    EXPECT_EQ(*crashed.previous, (RunState{t0, t0 + 180, false, std::nullopt}));
    EXPECT_EQ(read_last_boot(dir.path()), (LastBoot{BootKind::Crashed, crashed.verdict}));
    EXPECT_EQ(last_history_kind(), "crashed");

    // This run is marked as exiting cleanly; the next start comes two hours later.
    const auto t1 = static_cast<std::uint64_t>(time.now.load());
    time.advance(100);
    // The mark also moves `last` to the current time. That is why the next verdict says the run
    // lasted 100 s although it sent no heartbeat. The reason is trimmed before it is stored.
    ASSERT_EQ(mark_result(mark_clean_exit(dir.path(), " stopping ", time.clock())), "marked");
    // A gap this long would read as a crash without the exit mark.
    time.advance(2 * HOUR);
    auto clean = boot();
    EXPECT_EQ(clean.kind, BootKind::CleanExit);
    EXPECT_EQ(clean.verdict, "run journal: previous run started " + std::to_string(100 + 2 * HOUR) +
                                 "s ago, ran 100s, exited cleanly");
    ASSERT_TRUE(clean.previous);
    EXPECT_EQ(*clean.previous, (RunState{t1, t1 + 100, true, std::string("stopping")}));

    // This run beats and is killed; 20 s later another instance starts.
    const auto t2 = static_cast<std::uint64_t>(time.now.load());
    time.advance(60);
    run_state_heartbeat(dir.path(), t2, time.clock());
    time.advance(20);
    // No hand-over is passed here, so even a heartbeat 20 s old does not make this a replacement.
    EXPECT_EQ(boot().kind, BootKind::Crashed);

    // This run beats, hands the agent to the update's swap script 10 s later and is ended by
    // it; the new instance starts 5 s after that.
    const auto t3 = static_cast<std::uint64_t>(time.now.load());
    time.advance(60);
    run_state_heartbeat(dir.path(), t3, time.clock());
    time.advance(10);
    // The hand-over falls 10 s after the last beat and within the run that began at t3, so it
    // explains the missing exit mark.
    const std::uint64_t handover = now_ms();
    time.advance(5);
    EXPECT_EQ(boot(handover).kind, BootKind::Replaced);
    EXPECT_EQ(last_history_kind(), "replaced");

    // This run beats, then the machine goes down; it comes back later and has been up for
    // 40 s when the agent starts, less than the 100 s since the last heartbeat. The hand-over
    // on record is the last run's.
    const auto t4 = static_cast<std::uint64_t>(time.now.load());
    time.advance(60);
    run_state_heartbeat(dir.path(), t4, time.clock());
    // The last beat is 100 s old and the machine has been up for 40 s, so the boot came 60 s after
    // that beat.
    time.reboot(100, 40);
    auto restarted = boot(handover);
    EXPECT_EQ(restarted.kind, BootKind::MachineRestart);
    // The run started 60 + 100 = 160 s ago and survived the 60 s up to its only heartbeat.
    EXPECT_EQ(restarted.verdict, not_clean(RESTART_PHRASE, 160, 100, 60));
    EXPECT_EQ(last_history_kind(), "machine-restart");

    // Every start left one history record.
    EXPECT_EQ(boot_history_recent(dir.path(), 50).size(), 6u);
}

TEST_F(RunJournal, UnreadableStateIsReportedAsACrash) {
    fs::create_directories(logs());
    // The second line has no "=", which makes the whole text unparseable, although the start time
    // above it is good.
    write_file(logs() / "run-state.txt", "started=100\ngarbage\n");
    auto outcome = boot();
    EXPECT_EQ(outcome.kind, BootKind::Crashed);
    EXPECT_EQ(outcome.verdict, UNREADABLE);
    // The outcome carries no previous run, because nothing could be read from the file. A caller
    // must not expect one just because the kind is a crash.
    EXPECT_FALSE(outcome.previous);
    EXPECT_EQ(read_last_boot(dir.path()), (LastBoot{BootKind::Crashed, std::string(UNREADABLE)}));
    // The new run's state replaced the torn one.
    EXPECT_TRUE(read_run_state(dir.path()));
}

TEST_F(RunJournal, StateThatIsNotUtf8CountsAsFirstRun) {
    fs::create_directories(logs());
    // The bytes 0xff and 0xfe cannot occur in UTF-8. Such a file counts as absent at a start,
    // unlike text that decodes but does not parse, which is reported as a crash. Marking a clean
    // exit treats the same file as an error.
    write_file(logs() / "run-state.txt", "started=100\nreason=\xff\xfe\n");
    EXPECT_FALSE(read_run_state(dir.path()));
    EXPECT_EQ(boot().kind, BootKind::FirstRun);
}

TEST_F(RunJournal, UnknownUptimeNeverClaimsAMachineRestart) {
    boot();
    time.advance(30);
    JournalClock clock = time.clock();
    // Without an uptime the moment of the boot cannot be worked out, so the restart rule has
    // nothing to compare with and the verdict falls through to a crash.
    clock.uptime_ms = []() -> Result<std::uint64_t> { return fail("no uptime"); };
    EXPECT_EQ(run_journal_boot(dir.path(), clock, marker()).kind, BootKind::Crashed);
}

TEST_F(RunJournal, BootSurvivesAnUnwritableLogsFolder) {
    // A plain file at this path means that neither the folder nor anything in it can be created.
    // The start must still return its verdict, though no state and no last boot are kept.
    write_file(logs(), "a file where the folder should be");
    auto outcome = boot();
    EXPECT_EQ(outcome.kind, BootKind::FirstRun);
    EXPECT_FALSE(read_run_state(dir.path()));
    EXPECT_FALSE(read_last_boot(dir.path()));
}

TEST_F(RunJournal, FirstMarkWinsUntilTheNextHeartbeat) {
    // Having no run on record is an ordinary "not marked", not an error.
    EXPECT_EQ(mark_result(mark_clean_exit(dir.path(), "bye", time.clock())),
              "not marked");  // no state
    boot();
    const auto started = static_cast<std::uint64_t>(time.now.load());
    time.advance(10);
    EXPECT_EQ(mark_result(mark_clean_exit(dir.path(), "first", time.clock())), "marked");
    time.advance(10);
    // The second mark changes nothing: the state keeps the reason "first" and the time started +
    // 10, not started + 20.
    EXPECT_EQ(mark_result(mark_clean_exit(dir.path(), "second", time.clock())), "not marked");
    EXPECT_EQ(read_run_state(dir.path()), (RunState{started, started + 10, true, "first"}));

    // A heartbeat clears the mark; the run can be marked again, here without a reason.
    run_state_heartbeat(dir.path(), started, time.clock());
    // The heartbeat writes the state of a living run, so the exit flag and the reason both go and
    // `last` moves to started + 20.
    EXPECT_EQ(read_run_state(dir.path()), (RunState{started, started + 20, false, std::nullopt}));
    // A reason of blanks trims to nothing, and the file then has no reason line at all.
    EXPECT_EQ(mark_result(mark_clean_exit(dir.path(), "   ", time.clock())), "marked");
    EXPECT_EQ(read_file(logs() / "run-state.txt"), "started=" + std::to_string(started) +
                                                       "\nlast=" + std::to_string(started + 20) +
                                                       "\nexited=1\n");
}

TEST_F(RunJournal, MarkReportsAFailedWrite) {
    boot();
    // A folder in the place of the temporary file makes the atomic replacement fail.
    fs::create_directories(logs() / "run-state.txt.tmp");
    // The entry keeps the folder from being empty, so it cannot be cleared away like an empty one
    // to make room for the temporary file.
    write_file(logs() / "run-state.txt.tmp" / "keep", "x");
    auto marked = mark_clean_exit(dir.path(), "bye", time.clock());
    EXPECT_FALSE(marked.has_value());
    // The previous state is left in place, still unmarked.
    auto state = read_run_state(dir.path());
    // The new state goes to the temporary file first, so a failure there cannot damage the state
    // already on disk.
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->exited);
}

// A run state that is there but cannot be read, or holds no state, is never taken for a run
// marked already: the mark fails, naming the file and the reason.
TEST_F(RunJournal, MarkReportsARunStateItCannotRead) {
    const fs::path file = logs() / "run-state.txt";
    const struct {
        const char* name;
        // Puts the damage in place after the state file has been removed; the second case also
        // takes away its folder.
        std::function<void()> spoil;
        // Only the beginning of the message is compared, because the reason that follows the colon
        // comes from the system and can differ.
        std::string error;
    } cases[] = {
        {"a folder in place of the file", [&] { fs::create_directories(file / "entry"); },
         "error: cannot read " + file.string() + ": "},
        {"a file in place of its folder",
         [&] {
             fs::remove_all(logs());
             write_file(logs(), "not a folder");
         },
         "error: cannot read " + file.string() + ": "},
        {"not UTF-8", [&] { write_file(file, "started=1\nlast=\xff\n"); },
         "error: cannot read " + file.string() + ": "},
        {"no state", [&] { write_file(file, "garbled"); },
         "error: " + file.string() + " holds no run state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is cleared first because the second case leaves a plain file in its place,
        // which would stop boot() from writing. After that start the state file goes too, so that
        // a folder can be created under its name.
        fs::remove_all(logs());
        boot();
        fs::remove_all(file);
        c.spoil();
        const std::string marked = mark_result(mark_clean_exit(dir.path(), "bye", time.clock()));
        EXPECT_TRUE(marked.starts_with(c.error)) << marked;
    }
    // No file in a folder that is there, or no folder at all: no run on record.
    fs::remove_all(file);
    // The contrast with the cases above is what matters: a missing file gives "not marked", while
    // one that is there but unusable gives an error.
    EXPECT_EQ(mark_result(mark_clean_exit(dir.path(), "bye", time.clock())), "not marked");
    fs::remove_all(logs());
    EXPECT_EQ(mark_result(mark_clean_exit(dir.path(), "bye", time.clock())), "not marked");
}

// Both threads rewrite the same state through the same temporary file name, so overlapping writes
// would make a mark fail or leave the temporary file behind.
TEST_F(RunJournal, ConcurrentHeartbeatsAndMarksDoNotCollide) {
    boot();
    const auto started = static_cast<std::uint64_t>(time.now.load());
    constexpr int ROUNDS = 200;
    // Failures are counted in the thread and checked after the join.
    std::atomic<int> failed_marks{0};
    std::thread beater([&] {
        for (int i = 0; i < ROUNDS; ++i) run_state_heartbeat(dir.path(), started, time.clock());
    });
    std::thread marker_thread([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            // This tests for an error, not for the value: "not marked" is a normal result when no
            // heartbeat came between two marks.
            if (!mark_clean_exit(dir.path(), "bye", time.clock())) ++failed_marks;
        }
    });
    beater.join();
    marker_thread.join();
    EXPECT_EQ(failed_marks.load(), 0);
    auto state = read_run_state(dir.path());
    ASSERT_TRUE(state);
    // Either thread may write last, so the exit flag could be set or not and is left unchecked.
    // The start time is the same in both kinds of write.
    EXPECT_EQ(state->started, started);
    EXPECT_FALSE(fs::exists(logs() / "run-state.txt.tmp"));
}

TEST_F(RunJournal, ReadLastBootOfAnOlderForm) {
    fs::create_directories(logs());
    // A kind with no verdict after it reads as no last boot, the same result as a missing file.
    write_file(logs() / "last-boot.txt", "kind=crashed");
    EXPECT_FALSE(read_last_boot(dir.path()));
    write_file(logs() / "last-boot.txt", "previous run crashed\n");
    // Text without a kind line is still returned as the verdict, with the kind unset, so callers
    // have to allow for a missing kind.
    EXPECT_EQ(read_last_boot(dir.path()), (LastBoot{std::nullopt, "previous run crashed"}));
    fs::remove(logs() / "last-boot.txt");
    EXPECT_FALSE(read_last_boot(dir.path()));
}

}  // namespace
}  // namespace tarnwick
