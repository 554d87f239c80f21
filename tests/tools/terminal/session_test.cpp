// Session snapshots (idle time, the pending approval's window) and the JSON forms of the
// reported records.
#include "tools/terminal/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick::terminal {
namespace {

using std::chrono::milliseconds;

// Sets both instants to `t`, so a snapshot taken at `t + x` has an idle time of exactly x. The
// goal, exit code and pending approval are left unset for the tests that need them.
SessionEntry entry_at(SessionInstant t) {
    SessionEntry e;
    e.id = "term-0a0b0c-3";
    e.kind = "pty";
    e.label = "bash";
    e.shell = "bash";
    e.last_activity = t;
    e.opened_at = t;
    return e;
}

TEST(SessionSnapshot, FreshSessionReportsOnlyTheAlwaysKeys) {
    SessionInstant t0 = SessionClock::now();
    // Idle time is the given now minus `last_activity`. Passing both instants in makes 1500 ms
    // exact, with no sleeping.
    auto info = snapshot_session_info(entry_at(t0), t0 + milliseconds(1500));
    EXPECT_EQ(info.idle_ms, 1500);
    // Plain `nlohmann::json` sorts its keys, hence the alphabetical text. The empty lists and
    // false flags are still written, while the goal, last exit code and pending approval leave no
    // key at all when unset.
    EXPECT_EQ(nlohmann::json(info).dump(),
              R"j({"approval_grants":[],"approval_required":false,"command_running":false,)j"
              R"j("held_by_human":false,"id":"term-0a0b0c-3","idle_ms":1500,"kind":"pty",)j"
              R"j("label":"bash","plan":[],"shell":"bash"})j");
    // A clock read before the last activity counts as no time at all.
    EXPECT_EQ(snapshot_session_info(entry_at(t0), t0 - milliseconds(5)).idle_ms, 0);
}

TEST(SessionSnapshot, PendingApprovalWindow) {
    SessionInstant t0 = SessionClock::now();
    struct Case {
        milliseconds age;
        ApprovalDecision decision;
        std::optional<std::int64_t> expires_in_ms;
    };
    // The window is 900,000 ms, counted from the request, and its end is exclusive: at 899,999 ms
    // there is 1 ms left, at 900,000 the approval is gone from the snapshot. A decided approval is
    // dropped even at 10 ms, well inside the window.
    const Case cases[] = {
        {milliseconds(0), ApprovalDecision::Undecided, 900'000},
        {milliseconds(899'999), ApprovalDecision::Undecided, 1},
        {milliseconds(900'000), ApprovalDecision::Undecided, std::nullopt},
        {milliseconds(10), ApprovalDecision::Approved, std::nullopt},
        {milliseconds(10), ApprovalDecision::Denied, std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = entry_at(t0);
        e.pending_approval = PendingApprovalState{"ap-1-2", "rm x", t0, false, c.decision};
        auto info = snapshot_session_info(e, t0 + c.age);
        if (c.expires_in_ms) {
            // ASSERT rather than EXPECT, because the next lines dereference the optional.
            ASSERT_TRUE(info.pending_approval) << c.age.count();
            EXPECT_EQ(info.pending_approval->expires_in_ms, *c.expires_in_ms);
            EXPECT_EQ(info.pending_approval->id, "ap-1-2");
            EXPECT_EQ(info.pending_approval->command, "rm x");
        } else {
            EXPECT_FALSE(info.pending_approval) << c.age.count();
        }
    }
}

TEST(SessionRecords, FieldOrderWhenWrittenDirectlySortedAsValues) {
    SessionInstant t0 = SessionClock::now();
    auto e = entry_at(t0);
    e.goal = "ship";
    e.plan = {"a", "b"};
    e.approval_grants = {"ls"};
    e.last_exit_code = -1;
    e.held_by_human = true;
    e.pending_approval =
        PendingApprovalState{"ap-1-2", "rm x", t0, false, ApprovalDecision::Undecided};
    // Two milliseconds after `t0` give both numbers below: `idle_ms` is 2 and the approval has
    // 900,000 - 2 = 899,998 ms left.
    auto info = snapshot_session_info(e, t0 + milliseconds(2));
    // The ordered form keeps the order in which the fields are written, also inside the nested
    // approval, so moving a field in the serializer changes this text.
    EXPECT_EQ(to_ordered_json(info).dump(),
              R"j({"id":"term-0a0b0c-3","kind":"pty","label":"bash","shell":"bash",)j"
              R"j("held_by_human":true,"idle_ms":2,"command_running":false,)j"
              R"j("approval_required":false,"pending_approval":{"id":"ap-1-2","command":"rm x",)j"
              R"j("expires_in_ms":899998},"approval_grants":["ls"],"goal":"ship",)j"
              R"j("plan":["a","b"],"last_exit_code":-1})j");
    // The same record as a plain JSON value has its nested keys sorted as well.
    EXPECT_EQ(nlohmann::json(info)["pending_approval"].dump(),
              R"j({"command":"rm x","expires_in_ms":899998,"id":"ap-1-2"})j");

    ClosedSessionRecord closed{"term-0a0b0c-3", "bash", "pty", 905'400,
                               "silent for 905s (idle TTL)"};
    // The reason text passes through unchanged, next to the exact idle time in milliseconds.
    EXPECT_EQ(to_ordered_json(closed).dump(),
              R"j({"id":"term-0a0b0c-3","label":"bash","kind":"pty","idle_ms":905400,)j"
              R"j("reason":"silent for 905s (idle TTL)"})j");
    EXPECT_EQ(nlohmann::json(closed).dump(),
              R"j({"id":"term-0a0b0c-3","idle_ms":905400,"kind":"pty","label":"bash",)j"
              R"j("reason":"silent for 905s (idle TTL)"})j");
}

TEST(SessionRecords, SnapshotsKeepTableOrder) {
    SessionInstant t0 = SessionClock::now();
    std::vector<SessionEntry> entries;
    // The ids are deliberately out of order and all the entries share one activity time, so
    // sorting by id would change the result.
    for (const char* id : {"term-x-2", "term-x-0", "term-x-1"}) {
        entries.push_back(entry_at(t0));
        entries.back().id = id;
    }
    auto infos = snapshot_session_infos(entries, t0);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].id, "term-x-2");
    EXPECT_EQ(infos[1].id, "term-x-0");
    EXPECT_EQ(infos[2].id, "term-x-1");
}

}  // namespace
}  // namespace tarnwick::terminal
