// Background jobs with a scripted session and clock: the start result, the watcher's ends
// (markers, silence, a closed session), the registry's trimming and terminal_jobs.
#include "plugins/terminal/tools/jobs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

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

// Holds one session "s" that is already claimed, plus an output store and a job registry shared
// with the code under test. Coroutines are run to their end on the scripted clock, so a test has
// to schedule what happens meanwhile with clock_.at before it starts one.
class JobsTest : public ::testing::Test {
  protected:
    // The session starts out as if a command were running in it. Token 7 is the same one watch()
    // hands to the watcher, so a later false from running() shows that the claim was given back.
    JobsTest() {
        test::insert_fake_session(sessions_, "s", backend_);
        sessions_.with_entry("s", [](SessionEntry& e) {
            e.command_running = true;
            e.claim_token = 7;
        });
    }

    // Output goes straight into the live buffer, under the store's mutex. The first print creates
    // the buffer through operator[], so before that the session has no output entry from here.
    void print(std::string bytes) {
        std::lock_guard lock(output_->mutex);
        output_->state.live["s"].bytes += bytes;
    }

    // The registry entry has to exist before the watcher starts, since the tests read done and
    // exit_code from "s#0" afterwards. The call returns only when the watcher has finished.
    void watch(bool marker_mode) {
        jobs_->jobs["s#0"] = BackgroundJob{.session = "s", .command = "c"};
        run_coro(background_job_watcher(
            sessions_, output_, jobs_, "s#0",
            BackgroundStart{
                .session_id = "s", .command = "c", .marker_mode = marker_mode, .claim_token = 7},
            clock_.wait_clock()));
    }

    // The answer stays false if with_entry never calls the lambda, so false alone does not prove
    // that the session still exists.
    bool running() {
        bool value = false;
        sessions_.with_entry("s", [&](SessionEntry& e) { value = e.command_running; });
        return value;
    }

    // Every call builds a new context. What must survive from one call to the next lives in
    // sessions_, output_ and jobs_, which are passed on from the fixture, and in the files below
    // dir_.
    TerminalToolContext context() {
        return TerminalToolContext{
            .session_log = session_log_open(dir_.path()),
            .sessions = sessions_,
            .events = event_bus_new(),
            .output = output_,
            .diag = std::make_shared<DiagRing>(),
            .buffer_cap = std::make_shared<std::atomic<std::uint64_t>>(1 << 20),
            .pre_restart =
                std::make_shared<PreRestartRegistry>(dir_ / std::string(PRE_RESTART_FILE_NAME)),
            .connections = nullptr,
            .jobs = jobs_};
    }

    ToolOutcome jobs_call(json args) {
        return run_coro(terminal_jobs_route(context(), clock_.wait_clock()).handler(args, {}));
    }

    test::TempDir dir_;
    SessionManager sessions_ = new_session_manager();
    SharedOutput output_ = std::make_shared<OutputStore>();
    SharedJobs jobs_ = std::make_shared<JobRegistry>();
    std::shared_ptr<test::FakeBackend> backend_ = std::make_shared<test::FakeBackend>();
    test::ScriptedClock clock_;
};

// The marker is printed at 120 ms but seen only on the watcher's pass at 150 ms, and the grace
// counts from there. The upper bound of another 100 ms shows that the job ends by the marker's
// grace and does not linger.
TEST_F(JobsTest, AnOsc133MarkerEndsTheJobWithItsCodeAfterTheGrace) {
    clock_.at(120ms, [this] { print("out\x1b]133;D;2\a$ "); });
    watch(false);
    EXPECT_EQ(jobs_->jobs["s#0"].done, true);
    EXPECT_EQ(jobs_->jobs["s#0"].exit_code, 2);
    // The code is stored twice: on the job, and on the session as its last exit code.
    EXPECT_EQ(sessions_.session_info("s")->last_exit_code, 2);
    EXPECT_FALSE(running());
    EXPECT_GE(clock_.elapsed(), 150ms + JOB_MARKER_GRACE);
    EXPECT_LT(clock_.elapsed(), 150ms + JOB_MARKER_GRACE + 100ms);
}

TEST_F(JobsTest, SilenceEndsAJobOutsideMarkerModeWithoutACode) {
    clock_.at(120ms, [this] { print("working"); });
    watch(false);
    EXPECT_TRUE(jobs_->jobs["s#0"].done);
    EXPECT_EQ(jobs_->jobs["s#0"].exit_code, std::nullopt);
    EXPECT_FALSE(running());
    // The last output at 150 ms, quiet from the next pass on, 200 ms later it is over.
    EXPECT_EQ(clock_.elapsed(), 400ms);
}

// Nothing is printed for the first 2 s, so a watcher that took silence for the end would finish
// early and without a code. The prompt markers A and B follow D in the same chunk, so the code 4
// must be found although D is not the last thing printed.
TEST_F(JobsTest, InMarkerModeOnlyTheEndMarkerCounts) {
    clock_.at(2s, [this] { print("done\x1b]633;D;4\a\x1b]633;A\a$ \x1b]633;B\a"); });
    watch(true);
    EXPECT_TRUE(jobs_->jobs["s#0"].done);
    EXPECT_EQ(jobs_->jobs["s#0"].exit_code, 4);
    EXPECT_EQ(sessions_.session_info("s")->last_exit_code, 4);
    EXPECT_FALSE(running());
    EXPECT_GE(clock_.elapsed(), 2s + JOB_MARKER_GRACE);
}

// Marker mode is on and no marker ever comes, so only the removal of the session can end this
// watch. With no marker there is no exit code either.
TEST_F(JobsTest, AClosedSessionEndsTheJob) {
    clock_.at(500ms,
              [this] { sessions_.remove_session("s", SessionEnd{SessionEnd::Cause::ShellEnded}); });
    watch(true);
    EXPECT_TRUE(jobs_->jobs["s#0"].done);
    EXPECT_EQ(jobs_->jobs["s#0"].exit_code, std::nullopt);
}

// Before the registration there are 64 finished jobs and one running, 65 in all. Registering drops
// one finished job and adds the new one, which makes 65 again.
TEST_F(JobsTest, TheRegistryKeepsSixtyFourFinishedJobs) {
    JobRegistry registry;
    // The ids are padded to two digits so that their text order is also their numeric order, which
    // makes "d#00" the first in line to be dropped. All these jobs carry the same default start
    // time.
    for (int i = 0; i < 64; ++i)
        registry.jobs[fmt::format("d#{:02}", i)] = BackgroundJob{.done = true};
    registry.jobs["r#0"] = BackgroundJob{};
    register_job(registry, "n#0", BackgroundJob{});
    EXPECT_EQ(registry.jobs.size(), 65u);
    EXPECT_FALSE(registry.jobs.contains("d#00"));
    EXPECT_TRUE(registry.jobs.contains("d#01"));

    // Running jobs are not dropped to make room: 65 of them plus the new one give 66, so the
    // registry can grow past its usual size.
    JobRegistry busy;
    for (int i = 0; i < 65; ++i) busy.jobs[fmt::format("r#{}", i)] = BackgroundJob{};
    register_job(busy, "n#0", BackgroundJob{});
    EXPECT_EQ(busy.jobs.size(), 66u);
}

// The expected texts list their keys alphabetically because nlohmann::json sorts object keys,
// whatever order the handler sets them in.
TEST_F(JobsTest, TerminalJobsListsAndWaits) {
    EXPECT_EQ(jobs_call(json::object())->dump(), R"({"jobs":[]})");
    jobs_->jobs["s#5"] = BackgroundJob{.session = "s", .command = "make", .started_unix = 9};
    EXPECT_EQ(jobs_call(json::object())->dump(),
              R"({"jobs":[{"command":"make","done":false,"exit_code":null,"job_id":"s#5",)"
              R"("session":"s","started_unix":9}]})");
    EXPECT_EQ(jobs_call({{"job_id", "s#5"}})->dump(), R"({"state":"running"})");
    EXPECT_EQ(jobs_call({{"job_id", "s#5"}, {"wait_secs", 5}})->dump(), R"({"state":"running"})");
    // The exact 5 s cover all the calls so far: the listings and the query without wait_secs took
    // no time, and the waiting one used its full time before answering "running".
    EXPECT_EQ(clock_.elapsed(), 5s);

    // Elapsed time starts again from zero, so the job finishes 1 s into the next wait. The answer
    // must come by 1.2 s and not after the 10 s asked for.
    clock_.restart();
    clock_.at(1s, [this] {
        jobs_->jobs["s#5"].done = true;
        jobs_->jobs["s#5"].exit_code = 3;
    });
    EXPECT_EQ(jobs_call({{"job_id", "s#5"}, {"wait_secs", 10}})->dump(),
              R"({"exit_code":3,"job_id":"s#5","state":"done"})");
    EXPECT_LE(clock_.elapsed(), 1200ms);

    // A negative, fractional or textual wait_secs counts as no wait at all. The call answers at
    // once instead of failing.
    for (const json& wait : {json(-1), json(2.5), json("10")}) {
        clock_.restart();
        jobs_->jobs["s#6"] = BackgroundJob{};
        EXPECT_EQ(jobs_call({{"job_id", "s#6"}, {"wait_secs", wait}})->dump(),
                  R"({"state":"running"})");
        EXPECT_EQ(clock_.elapsed(), 0ms) << wait;
    }
    const auto unknown = jobs_call({{"job_id", "nope"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "Invalid parameters: unknown job_id: nope");
}

TEST_F(JobsTest, ABackgroundExecuteAnswersAtOnceAndTheJobKeepsTheClaim) {
    // The fixture's claim is released first, because this time terminal_execute has to take the
    // claim itself.
    sessions_.with_entry("s", [](SessionEntry& e) { e.command_running = false; });
    // Plays the shell: it echoes what was typed and prints the end marker 100 ms later. The check
    // inside that later step shows that the claim is still held while the job runs, after the
    // start has been answered.
    backend_->on_write = [this](std::string_view typed) {
        print(std::string(typed) + "\n");
        clock_.at(clock_.elapsed() + 100ms, [this] {
            EXPECT_TRUE(running());
            print("\x1b]133;D;0\a");
        });
    };
    const auto out = run_coro(
        terminal_execute_route(context(), clock_.wait_clock())
            .handler({{"session_id", "s"}, {"command", "sleep 1"}, {"run_in_background", true}},
                     {}));
    ASSERT_TRUE(out) << out.error().to_string();
    // The job id is made of the session id and the offset at which the job's output begins, so
    // read_from 9 goes with "s#9".
    EXPECT_EQ(out->dump(),
              R"({"hint":"collect output with terminal_read offset=read_from; command may still )"
              R"(be running","job_id":"s#9","kind":"session","read_from":9,"status":"running"})");
    // run_coro ran the watcher to its end too.
    EXPECT_TRUE(jobs_->jobs["s#9"].done);
    EXPECT_EQ(jobs_->jobs["s#9"].exit_code, 0);
    EXPECT_FALSE(running());
    // The last audit record is still the one for the start; the end of the job adds none after it.
    const auto records = read_session_records(dir_.path(), "s");
    ASSERT_TRUE(records);
    EXPECT_EQ(records->records.back()["status"], "backgrounded");
}

// A session that takes its input slowly cannot hold a background start for the command's
// time-out: the start gives up at its own limit, types no more and leaves no job.
TEST_F(JobsTest, ABackgroundStartWaitsForTheSessionOnlyUpToItsOwnLimit) {
    sessions_.with_entry("s", [](SessionEntry& e) { e.command_running = false; });
    // One slice of input a second: typing this command would take two minutes.
    backend_->on_write = [this](std::string_view typed) {
        // The echo is what shows the typing to be accepted, and moving the clock here makes each
        // write cost a second.
        print(std::string(typed));
        clock_.advance(1s);
    };
    const std::string command(120 * TYPING_SLICE_BYTES, 'x');
    // Both values are far above the start's own limit, so neither may lengthen the wait.
    for (const json& timeout : {json(3600), json(99999999)}) {
        clock_.restart();
        // The backend keeps everything written over both rounds, so each round counts only what it
        // added.
        const std::size_t typed_before = backend_->written().size();
        const auto out = run_coro(terminal_execute_route(context(), clock_.wait_clock())
                                      .handler({{"session_id", "s"},
                                                {"command", command},
                                                {"run_in_background", true},
                                                {"timeout_secs", timeout}},
                                               {}));
        ASSERT_TRUE(out) << out.error().to_string();
        // Running out of time is a normal result with a state, not a tool error.
        EXPECT_EQ(out->value("state", ""), "timeout") << timeout;
        // The extra second allows for one slice that was already being typed when the limit
        // passed.
        EXPECT_LE(clock_.elapsed(), BACKGROUND_START_LIMIT + 1s) << timeout;
        EXPECT_LT(backend_->written().size() - typed_before, command.size()) << timeout;
        EXPECT_FALSE(running()) << "the claim stays with nobody";
        EXPECT_TRUE(jobs_->jobs.empty()) << timeout;
    }
}

}  // namespace
}  // namespace tarnwick::terminal
