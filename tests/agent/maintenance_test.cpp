// The agent's upkeep: closing the runs a previous process left open, the retention sweep with
// its ages and its one log line, the 6-hour task on an injected interval and clock, and the
// Playwright start at boot.
#include "agent/maintenance.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "files/operation.h"
#include "files/text_file.h"
#include "plugins/runs/log.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/plugin_state.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::set_modified_ms;
using test::TempDir;
using test::write_file;

constexpr std::uint64_t DAY_MS = 86'400'000;
// The fixed present that ages are counted back from. It is far above the oldest age used here (91
// days is 7,862,400,000 ms), so the unsigned subtraction of an age cannot wrap.
constexpr std::uint64_t NOW_MS = 1'700'000'000'000;

class MaintenanceTest : public ::testing::Test {
  protected:
    MaintenanceTest() {
        fs::create_directories(targets_.evidence);
        fs::create_directories(targets_.runs);
    }

    // A screenshot, a script, an action line and a run record, each `age_days` old.
    void evidence_and_runs_aged(std::uint64_t age_days, const std::string& tag) {
        const std::uint64_t at = NOW_MS - age_days * DAY_MS;
        for (const std::string& name : {tag + ".png", "pwai_" + tag + ".js"}) {
            write_file(targets_.evidence / name, "x");
            // Writing stamps the file with the real time, so the age has to be set after the
            // write; a sweep on the fixed clock would otherwise see a file from its future.
            set_modified_ms(targets_.evidence / name, at);
        }
        // The action line and the run record carry their time as data, so they get the age through
        // `at` and not through a file's modification time.
        append_action(targets_.evidence, at, json{{"script", tag}});
        runs_log_append(targets_.runs, json{{"kind", "run/end"}, {"run_id", tag}, {"ts_ms", at}});
    }

    std::vector<std::string> agent_lines() const { return capture_.messages(); }

    // Members are built in the order they are declared: targets_ takes its paths from dir_, so
    // dir_ must stay above it.
    TempDir dir_;
    MaintenanceTargets targets_{
        .evidence = dir_ / "pwout",
        .runs = dir_ / "runs",
        .clock =
            [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(NOW_MS)); },
    };
    test::LogCapture capture_{"agent"};
};

TEST_F(MaintenanceTest, OrphanedRunsAreClosedAndCounted) {
    runs_log_append(targets_.runs, json{{"kind", "run/begin"}, {"run_id", "a"}, {"ts_ms", 1}});
    runs_log_append(targets_.runs, json{{"kind", "run/begin"}, {"run_id", "b"}, {"ts_ms", 2}});
    // Run a now has both its records and run b only its beginning, so b is the single run to
    // close.
    runs_log_append(targets_.runs, json{{"kind", "run/end"}, {"run_id", "a"}, {"ts_ms", 3}});
    close_orphaned_runs(targets_);
    EXPECT_EQ(agent_lines(),
              std::vector<std::string>{"[tarnwick-agent] closed 1 run(s) the previous process left "
                                       "open (device restarted before the run ended)"});
    const auto last = read_runs_log(targets_.runs, 1).at(0);
    EXPECT_EQ(last["run_id"], "b");
    EXPECT_EQ(last["outcome"], "device restarted before the run ended");

    // The first call left an end for b in the log, so this one finds nothing open. The capture
    // still holds the earlier line, hence a count of 1 and not 0.
    close_orphaned_runs(targets_);
    EXPECT_EQ(agent_lines().size(), 1u) << "no open run, no line";
}

TEST_F(MaintenanceTest, SweepAgesComeFromTheConfigurationWithDefaults) {
    struct Case {
        std::optional<std::uint64_t> evidence_days;
        std::optional<std::uint64_t> runs_days;
        // The first three counts follow the evidence age and the fourth the runs age. With 10 and
        // 60 days, the evidence aged 29, 31, 89 and 91 days goes (4 of each kind) and so do the
        // run records aged 89 and 91 (2).
        RetentionCounts expected;
    };
    // Ages present: 5, 29, 31, 89 and 91 days.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {3, 3, 3, 1}},  // 30 and 90 days
        {0, 0, {3, 3, 3, 1}},
        {10, 60, {4, 4, 4, 2}},
        {100, 100, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // 99 only stands for an unset age in the trace text; the configuration gets the optional
        // itself.
        SCOPED_TRACE(testing::Message()
                     << c.evidence_days.value_or(99) << "/" << c.runs_days.value_or(99));
        // Each case starts from empty folders, or what an earlier case kept would be counted
        // again.
        fs::remove_all(targets_.evidence);
        fs::remove_all(targets_.runs);
        fs::create_directories(targets_.evidence);
        for (std::uint64_t age : {5, 29, 31, 89, 91})
            evidence_and_runs_aged(age, std::to_string(age));
        Config config;
        config.retention.evidence_days = c.evidence_days;
        config.retention.runs_days = c.runs_days;
        EXPECT_EQ(retention_sweep(config, targets_), c.expected);
    }
}

TEST_F(MaintenanceTest, OnlyASweepThatRemovedSomethingIsLogged) {
    run_retention_sweep(Config{}, targets_);
    EXPECT_TRUE(agent_lines().empty());
    for (const std::string name : {"a.png", "b.png"}) {
        write_file(targets_.evidence / name, "x");
        // One day past the 30 that apply when the configuration sets no age.
        set_modified_ms(targets_.evidence / name, NOW_MS - 31 * DAY_MS);
    }
    run_retention_sweep(Config{}, targets_);
    EXPECT_EQ(agent_lines(),
              std::vector<std::string>{"retention: pruned 2 screenshot(s), 0 script(s), "
                                       "0 action line(s), 0 run record(s)"});
}

TEST_F(MaintenanceTest, TheTaskSweepsAfterEachIntervalWithTheStateConfiguration) {
    Config config;
    config.retention.evidence_days = 2;
    auto state = test::build_state_in(dir_, config);
    evidence_and_runs_aged(3, "three");

    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, retention_task(state, {.interval = std::chrono::milliseconds(1), .targets = targets_}),
        boost::asio::detached);
    // The interval runs on real time, so the loop polls in 5 ms slices until the screenshot is
    // gone, and gives up after 5 seconds so that a task that never sweeps fails the test instead
    // of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fs::exists(targets_.evidence / "three.png") && std::chrono::steady_clock::now() < until)
        io.run_for(std::chrono::milliseconds(5));
    io.stop();
    EXPECT_FALSE(fs::exists(targets_.evidence / "three.png"));
    EXPECT_FALSE(fs::exists(targets_.evidence / "pwai_three.js"));
    EXPECT_EQ(read_runs_log(targets_.runs, 10).size(), 1u) << "run records keep their 90 days";
}

TEST_F(MaintenanceTest, PlaywrightBootLogsItsOneOutcome) {
    // io.run() returns once no work is left, so whatever the start captured by reference, such as
    // `calls`, is still alive while the task runs.
    auto run = [](PlaywrightBootStart start) {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, playwright_boot_task(std::move(start)), boost::asio::detached);
        io.run();
    };
    run([]() -> boost::asio::awaitable<Result<json>> {
        co_return fail("Internal error: node.exe not found");
    });
    int calls = 0;
    run([&]() -> boost::asio::awaitable<Result<json>> {
        ++calls;
        co_return json{{"port", 9}, {"status", "started"}};
    });
    EXPECT_EQ(calls, 1);
    // nlohmann::json keeps object keys sorted, which makes the order of port and status in the
    // expected line certain.
    EXPECT_EQ(agent_lines(), (std::vector<std::string>{
                                 "playwright auto-start failed: Internal error: node.exe not found",
                                 R"(playwright auto-start: {"port":9,"status":"started"})"}));
}

}  // namespace
}  // namespace tarnwick
