// The approval gate of terminal_execute against a session with a scripted backend: the
// operator's answers arrive at scripted instants through the session table, as the web API
// gives them; the session manager reads the same scripted clock, so question ages are exact.
#include "plugins/terminal/tools/approval.h"

#include <gtest/gtest.h>

#include <regex>

#include "plugins/terminal/tools/ctx.h"
#include "plugins/terminal/tools/exec.h"
#include "plugins/terminal/tools/scripted_clock.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::run_coro;

// Holds one session, "s", under approval. The session table, output store, log directory and clock
// are members and outlive a single call, so one test can make several calls and see what an
// earlier one left behind: a pending question, a permit or log records.
class ApprovalGateTest : public ::testing::Test {
  protected:
    // Members are built before this body runs, so the backend and the session table already exist.
    // The write hook stays silent until a command is typed, which is why an empty written() proves
    // that the gate let nothing through.
    ApprovalGateTest() {
        test::insert_fake_session(sessions_, "s", backend_);
        sessions_.with_entry("s", [](SessionEntry& e) { e.approval_required = true; });
        // The "shell" ends every command at once.
        backend_->on_write = [this](std::string_view typed) {
            std::lock_guard lock(output_->mutex);
            // The echoed text is followed by an end marker with code 0, so the completion wait
            // after an approved command ends as done and not by silence.
            output_->state.live["s"].bytes += std::string(typed) + "\n\x1b]133;D;0\a";
        };
    }

    // Builds a new route for the call but hands it the shared members. The log is opened on the
    // same directory again, so the records of successive calls add up in approval_records().
    ToolOutcome call(json args, CancellationToken cancel = {}) {
        const TerminalToolContext context{session_log_open(dir_.path()),
                                          sessions_,
                                          events_,
                                          output_,
                                          std::make_shared<DiagRing>(),
                                          std::make_shared<std::atomic<std::uint64_t>>(1 << 20),
                                          pre_restart_,
                                          nullptr};
        // The route waits on the scripted clock, so waiting for the operator moves script time and
        // fires the answers planned with answer_at.
        const auto route = terminal_execute_route(context, clock_.wait_clock());
        return run_coro(route.handler(std::move(args), std::move(cancel)));
    }

    ToolOutcome run(std::string command, std::optional<std::string> approval_id = {}) {
        json args{{"session_id", "s"}, {"command", std::move(command)}};
        // The key is left out when no id is given, so the call looks like a first request and not
        // like a retry after an approval.
        if (approval_id) args["approval_id"] = *approval_id;
        return call(std::move(args));
    }

    // The operator answers the question pending at `when` after the clock's start.
    void answer_at(std::chrono::milliseconds when, bool approve) {
        // The instant counts from the clock's last start. A test that has already used up time
        // must restart the clock or add clock_.elapsed(), or the instant lies in the past.
        clock_.at(when, [this, approve] { answer_now(approve); });
    }

    // Reads the pending id and answers it inside one table callback, so both act on the same state
    // of the entry. Without an explicit id it answers whatever question is pending at that moment.
    ApprovalAnswerResult answer_now(bool approve, std::optional<std::string> id = {}) {
        ApprovalAnswerResult result;
        sessions_.with_entry("s", [&](SessionEntry& e) {
            const std::string asked = id ? *id : e.pending_approval ? e.pending_approval->id : "";
            // The time comes from the session manager, which reads clock_, so the question's age
            // is measured on the same clock that the gate waits on.
            result = answer_approval(e, asked, approve, sessions_.now());
        });
        return result;
    }

    // Gives a snapshot: changes made after the call do not show in it, so tests call it again
    // after a step. The copy drops its backend reference and serves only for reading state.
    SessionEntry entry() {
        SessionEntry copy;
        sessions_.with_entry("s", [&](SessionEntry& e) {
            copy = e;
            copy.backend.reset();
        });
        return copy;
    }

    // The session's approval records as "status:text".
    std::vector<std::string> approval_records() {
        std::vector<std::string> seen;
        const auto records = read_session_records(dir_.path(), "s");
        // Records that cannot be read count as an empty list.
        if (!records) return seen;
        for (const auto& r : records->records)
            if (r["kind"] == "approval")
                seen.push_back(r["status"].get<std::string>() + ":" + r.value("text", ""));
        return seen;
    }

    test::TempDir dir_;
    test::ScriptedClock clock_;
    // The lambda reads clock_ through this, so clock_ has to stay declared above sessions_: it is
    // then built earlier and destroyed later.
    SessionManager sessions_ = new_session_manager(
        SessionManagerOptions{.clock = [this] { return clock_.now(); }, .pty = {}});
    std::shared_ptr<EventBus> events_ = event_bus_new();
    SharedOutput output_ = std::make_shared<OutputStore>();
    std::shared_ptr<test::FakeBackend> backend_ = std::make_shared<test::FakeBackend>();
    std::shared_ptr<PreRestartRegistry> pre_restart_ =
        std::make_shared<PreRestartRegistry>(dir_ / std::string(PRE_RESTART_FILE_NAME));
};

TEST_F(ApprovalGateTest, AnApprovalAfterOneSecondRunsTheCommand) {
    // Subscribed before the call, so that an event sent while the call runs is waiting for
    // try_recv afterwards.
    auto notifications = events_->subscribe_notifications();
    answer_at(1000ms, true);
    const auto out = run("ls -l");
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ((*out)["state"], "done");
    EXPECT_EQ(backend_->written(), "ls -l\r");
    EXPECT_GE(clock_.elapsed(), 1000ms);
    // The second above the answer's instant leaves room for the gate to notice the approval and
    // for the completion wait to finish.
    EXPECT_LT(clock_.elapsed(), 2000ms);
    EXPECT_FALSE(entry().pending_approval) << "the collected question is removed";
    EXPECT_FALSE(entry().command_running);
    // The comparison is exact: the question is logged once, and its approval adds no further
    // approval record.
    EXPECT_EQ(approval_records(), std::vector<std::string>{"asked:ls -l"});
    const auto sent = notifications.try_recv();
    ASSERT_TRUE(sent.has_value());
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(*sent.value, (json{{"ev", "sessions-changed"}}));
}

// A refusal comes back as an error, unlike an unanswered question, which is a successful outcome
// with its own state. The session must also be free again, with neither a running command nor a
// question left.
TEST_F(ApprovalGateTest, ARefusalFailsTheCallAndTypesNothing) {
    answer_at(3000ms, false);
    const auto out = run("rm -rf /tmp/x");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "The operator denied this command in session s");
    EXPECT_EQ(backend_->written(), "");
    EXPECT_FALSE(entry().command_running);
    EXPECT_FALSE(entry().pending_approval);
}

TEST_F(ApprovalGateTest, NoAnswerLeavesTheQuestionAndALaterApprovalPermitsOneRun) {
    const auto out = run("reboot");
    ASSERT_TRUE(out) << out.error().to_string();
    // Exact equality holds because only the gate's own wait moves the clock: nothing is typed, so
    // no completion wait follows.
    EXPECT_EQ(clock_.elapsed(), APPROVAL_WAIT);
    const std::string id = (*out)["approval"]["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("ap-[0-9]+-[0-9a-f]+"))) << id;
    // This is what remains of the question's life once the wait has been spent.
    EXPECT_EQ((*out)["approval"]["expires_in_ms"], 840'000);
    // Comparing the dumped text pins the whole reply, so an added, missing or renamed key fails
    // here. The library sorts object keys, so the order written here does not matter.
    EXPECT_EQ(out->dump(), json({{"approval", {{"expires_in_ms", 840'000}, {"id", id}}},
                                 {"kind", "session"},
                                 {"note", AWAITING_APPROVAL_NOTE},
                                 {"ran", false},
                                 {"session_id", "s"},
                                 {"state", "awaiting_approval"},
                                 {"text", ""}})
                               .dump());
    EXPECT_EQ(backend_->written(), "");
    EXPECT_FALSE(entry().command_running);
    // The session listing must show the same question with the same time left, since the clock has
    // not moved after the reply.
    const auto shown = sessions_.session_info("s")->pending_approval;
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->id, id);
    EXPECT_EQ(shown->expires_in_ms, 840'000);

    // The operator approves after the asker has gone: the question becomes a permit.
    EXPECT_EQ(answer_now(true).answer, ApprovalAnswer::Decided);
    EXPECT_FALSE(entry().pending_approval);
    EXPECT_EQ(entry().approval_permits.size(), 1u);

    // Another command does not use it; it asks (and is refused here).
    answer_at(clock_.elapsed() + 200ms, false);
    // The id is the permit's but the command is not. A permit holds for the pair of id and command
    // text, so this call asks anew and leaves the permit in place.
    EXPECT_FALSE(run("shutdown", id));
    EXPECT_EQ(entry().approval_permits.size(), 1u);

    // Id and command both match, so the command is typed without a question and the permit is
    // taken out of the entry.
    const auto ran = run("reboot", id);
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ((*ran)["state"], "done");
    EXPECT_EQ(backend_->written(), "reboot\r");
    EXPECT_TRUE(entry().approval_permits.empty());

    // The permit is used up: the same command with the same id asks again.
    clock_.restart();
    const auto again = run("reboot", id);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["state"], "awaiting_approval");
    EXPECT_NE((*again)["approval"]["id"], id);
    EXPECT_EQ(backend_->written(), "reboot\r");
    // Four calls leave three questions: the run on the permit logs none.
    EXPECT_EQ(approval_records(),
              (std::vector<std::string>{"asked:reboot", "asked:shutdown", "asked:reboot"}));
}

TEST_F(ApprovalGateTest, AGrantedProgramWordRunsUnasked) {
    // The grant names git status, yet git log passes below: a grant is not compared with the whole
    // command text.
    sessions_.with_entry("s", [](SessionEntry& e) { e.approval_grants = {"git status"}; });
    const auto out = run("git log");
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ((*out)["state"], "done");
    EXPECT_EQ(clock_.elapsed() < 1s, true);
    EXPECT_TRUE(approval_records().empty());

    // A pipeline is no simple command: it is asked.
    answer_at(clock_.elapsed() + 200ms, false);
    // The line starts with the granted word and is asked all the same, so a grant does not carry
    // over to what follows the pipe.
    EXPECT_FALSE(run("git log | more"));
    EXPECT_EQ(approval_records(), std::vector<std::string>{"asked:git log | more"});
}

// The first call gives up waiting and leaves its question behind with the asker gone. Such a
// question does not block the session: the next call logs it as expired, then asks its own.
TEST_F(ApprovalGateTest, AQuestionLeftByItsAskerIsSupersededByTheNext) {
    ASSERT_EQ((*run("first"))["state"], "awaiting_approval");
    clock_.restart();
    answer_at(500ms, true);
    const auto out = run("second");
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["state"], "done");
    EXPECT_EQ(approval_records(),
              (std::vector<std::string>{"asked:first", "expired:first", "asked:second"}));
}

TEST_F(ApprovalGateTest, AQuestionStillWaitedForMakesTheSessionBusy) {
    sessions_.with_entry("s", [this](SessionEntry& e) {
        // Planted by hand as if another call were waiting: id, command, time asked, asker_gone
        // false and no decision yet. The false flag is what separates this busy session from the
        // superseded question in the test above.
        e.pending_approval = PendingApprovalState{"ap-0-1", "other", sessions_.now(), false,
                                                  ApprovalDecision::Undecided};
    });
    const auto out = run("ls");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Session busy (another execute in progress): s");
    // The rejected call must not replace or remove the other asker's question.
    EXPECT_EQ(entry().pending_approval->id, "ap-0-1");
    EXPECT_FALSE(entry().command_running);
}

TEST_F(ApprovalGateTest, ACancelledAskerLeavesTheSessionUsable) {
    CancellationToken cancel;
    // The lambda holds a copy of the token, and cancelling the copy cancels the call, because
    // copies share their state.
    clock_.at(5s, [this, cancel] {
        cancel.cancel();
        // Released at the cancellation itself, before the call unwinds.
        EXPECT_FALSE(entry().command_running);
        EXPECT_TRUE(entry().pending_approval->asker_gone);
    });
    EXPECT_FALSE(call({{"session_id", "s"}, {"command", "make install"}}, cancel));
    EXPECT_LT(clock_.elapsed(), 6s);
    // The command was never typed, so there is nothing in the shell to interrupt.
    EXPECT_EQ(backend_->interrupts, 0);
    EXPECT_FALSE(entry().command_running);

    clock_.restart();
    answer_at(1000ms, true);
    const auto out = run("make test");
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ((*out)["state"], "done");
    EXPECT_EQ(backend_->written(), "make test\r");
    EXPECT_EQ(approval_records(),
              (std::vector<std::string>{"asked:make install", "expired:make install",
                                        "asked:make test"}));
}

TEST_F(ApprovalGateTest, ASessionGoneDuringTheWaitAnswersAwaitingWithNoTimeLeft) {
    // The question vanishes with its session while the call waits. The call still reports awaiting
    // approval, with 0 ms left, and does not fail.
    clock_.at(2s, [this] { sessions_.remove_session("s", SessionEnd{}); });
    const auto out = run("ls");
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["state"], "awaiting_approval");
    EXPECT_EQ((*out)["approval"]["expires_in_ms"], 0);
}

TEST_F(ApprovalGateTest, TheGateIsSkippedForASessionNotUnderApproval) {
    sessions_.with_entry("s", [](SessionEntry& e) { e.approval_required = false; });
    // The id belongs to no question. With approval off it is ignored and does not make the call
    // fail.
    const auto out = run("ls", "ap-9-9");
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["state"], "done");
    EXPECT_TRUE(approval_records().empty());
}

// Checks two ids taken in a row: if the first has counter 7, the second has 8. This holds only
// while nothing else draws an id in between.
TEST(ApprovalIds, TheCounterRisesAcrossCalls) {
    const std::regex form("ap-([0-9]+)-([0-9a-f]+)");
    std::smatch first, second;
    // Both strings need names, since the matches keep iterators into them. The declarators are
    // evaluated from left to right, so a gets the lower counter.
    const std::string a = next_approval_id(), b = next_approval_id();
    ASSERT_TRUE(std::regex_match(a, first, form)) << a;
    ASSERT_TRUE(std::regex_match(b, second, form)) << b;
    EXPECT_EQ(std::stoull(second[1]), std::stoull(first[1]) + 1);
}

// Runs answer_approval on a bare entry, without a session table or a wait. The pending question is
// "ap-1-a" for "ls" throughout; the cases vary who answers what, when, and whether the asker is
// still there.
TEST(AnswerApproval, TheOperatorsAnswerFollowsTheQuestionsState) {
    const auto t0 = SessionClock::now();
    struct Case {
        const char* name;
        std::string answered_id;
        bool approve;
        bool asker_gone;
        ApprovalDecision decision;
        // Added to t0 and passed as the current time, so a question 900'000 ms old is tested
        // without waiting.
        std::chrono::milliseconds age;
        ApprovalAnswer answer;
        // The question's decision afterwards; none when it was removed.
        std::optional<ApprovalDecision> left;
        std::size_t permits;
    };
    // While the asker waits, the decision is written into the question and stays for the asker to
    // collect. Once the asker has left, the question is removed and an approval becomes a permit,
    // while a refusal leaves nothing. An expired question is removed without a permit even when
    // approved. A wrong id or a second answer changes nothing, so the earlier approval survives
    // the later refusal.
    const Case cases[] = {
        {"approved while waited for", "ap-1-a", true, false, ApprovalDecision::Undecided, 10ms,
         ApprovalAnswer::Decided, ApprovalDecision::Approved, 0},
        {"refused while waited for", "ap-1-a", false, false, ApprovalDecision::Undecided, 10ms,
         ApprovalAnswer::Decided, ApprovalDecision::Denied, 0},
        {"approved after the asker left", "ap-1-a", true, true, ApprovalDecision::Undecided, 10ms,
         ApprovalAnswer::Decided, std::nullopt, 1},
        {"refused after the asker left", "ap-1-a", false, true, ApprovalDecision::Undecided, 10ms,
         ApprovalAnswer::Decided, std::nullopt, 0},
        {"too old", "ap-1-a", true, true, ApprovalDecision::Undecided, 900'000ms,
         ApprovalAnswer::Expired, std::nullopt, 0},
        {"another id", "ap-2-b", true, false, ApprovalDecision::Undecided, 10ms,
         ApprovalAnswer::NotPending, ApprovalDecision::Undecided, 0},
        {"already decided", "ap-1-a", false, false, ApprovalDecision::Approved, 10ms,
         ApprovalAnswer::NotPending, ApprovalDecision::Approved, 0},
    };
    for (const auto& c : cases) {
        SessionEntry e;
        e.pending_approval = PendingApprovalState{"ap-1-a", "ls", t0, c.asker_gone, c.decision};
        const auto result = answer_approval(e, c.answered_id, c.approve, t0 + c.age);
        EXPECT_EQ(result.answer, c.answer) << c.name;
        // A removed question maps to an empty optional, so one comparison covers both whether it
        // is still there and what was decided.
        EXPECT_EQ(e.pending_approval ? std::optional(e.pending_approval->decision) : std::nullopt,
                  c.left)
            << c.name;
        EXPECT_EQ(e.approval_permits.size(), c.permits) << c.name;
        if (c.permits) {
            // The permit keeps the question's id first and its command second, the pair that a
            // retry has to present.
            EXPECT_EQ(e.approval_permits[0].first, "ap-1-a");
            EXPECT_EQ(e.approval_permits[0].second, "ls");
        }
    }
}

}  // namespace
}  // namespace tarnwick::terminal
