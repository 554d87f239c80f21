// Closing orphaned runs, the retention sweep and its task, and the Playwright start at boot.
#include "agent/maintenance.h"

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/filelog.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/operation.h"
#include "files/paths.h"
#include "plugins/mod.h"
#include "plugins/runs/log.h"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return component_logger("agent");
}

// Works on its own copy and fills each empty folder by itself, so a caller may redirect one and
// keep the other. An empty clock stays empty; retention_sweep tests for it.
MaintenanceTargets resolved(MaintenanceTargets targets) {
    if (targets.evidence.empty()) targets.evidence = pwout_dir();
    if (targets.runs.empty()) targets.runs = runs_dir();
    return targets;
}

}  // namespace

void close_orphaned_runs(const MaintenanceTargets& targets) {
    // The call passes only the folder and the outcome, nothing that tells this process's runs from
    // older ones, so it belongs before the first new run.
    const std::uint64_t closed = end_open_runs(resolved(targets).runs, RESTART_OUTCOME);
    if (closed != 0)
        log()->info("[tarnwick-agent] closed {} run(s) the previous process left open ({})", closed,
                    RESTART_OUTCOME);
}

RetentionCounts retention_sweep(const Config& config, const MaintenanceTargets& targets) {
    const MaintenanceTargets where = resolved(targets);
    // Read once before either prune, so a slow evidence prune cannot shift the cutoff for the run
    // records.
    const std::uint64_t now =
        unix_millis(where.clock ? where.clock() : std::chrono::system_clock::now());
    // These names bind by position: evidence days first, run days second.
    const auto [evidence_days, runs_days] = config.retention.effective();
    const EvidencePruned evidence = prune_evidence(where.evidence, evidence_days, now);
    return RetentionCounts{
        .screenshots = evidence.screenshots,
        .scripts = evidence.scripts,
        .action_lines = evidence.action_lines,
        .run_records = prune_runs_log(where.runs, runs_days, now),
    };
}

void run_retention_sweep(const Config& config, const MaintenanceTargets& targets) {
    const RetentionCounts c = retention_sweep(config, targets);
    // The counts are unsigned and cannot cancel out: 0, 3, 0 and 0 add up to 3 and are logged.
    if (c.screenshots + c.scripts + c.action_lines + c.run_records == 0) return;
    log()->info(
        "retention: pruned {} screenshot(s), {} script(s), {} action line(s), {} run record(s)",
        c.screenshots, c.scripts, c.action_lines, c.run_records);
}

// Both parameters are taken by value, so the coroutine's frame keeps the state alive across each
// wait.
asio::awaitable<void> retention_task(std::shared_ptr<ServerState> state,
                                     RetentionSchedule schedule) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Set anew after each sweep, so sweeps never overlap and their own time adds to the pause:
        // with 6 hours and a sweep of 1 minute, starts lie 6 hours 1 minute apart.
        timer.expires_after(schedule.interval);
        // A cancelled wait throws here, which is the way out of the loop, and no sweep follows it.
        co_await timer.async_wait(asio::use_awaitable);
        // Short and rare file work: done on the task itself.
        run_retention_sweep(server_config_snapshot(state->shared_config), schedule.targets);
    }
}

asio::awaitable<void> playwright_boot_task(PlaywrightBootStart start) {
    auto outcome = co_await start();
    if (outcome)
        log()->info("playwright auto-start: {}", compact_json(*outcome));
    else
        log()->warn("playwright auto-start failed: {}", outcome.error().message);
}

}  // namespace tarnwick
