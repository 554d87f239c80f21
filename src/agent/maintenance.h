// The agent's upkeep of its own records: at start, closing the runs the previous process left
// open; at start and every 6 hours, the retention sweep of old evidence and run records; and
// the one start of the Playwright server at boot. The records themselves belong to the runs
// log and the evidence folder; this file decides when they are touched and what is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command-core/config.h"
#include "command-core/result.h"
#include "files/session_log.h"

namespace tarnwick {

struct ServerState;

/// Pause between two retention sweeps after the one at start.
inline constexpr std::chrono::hours RETENTION_INTERVAL{6};

/// What one retention sweep removed.
struct RetentionCounts {
    std::uint64_t screenshots = 0;
    std::uint64_t scripts = 0;
    std::uint64_t action_lines = 0;
    std::uint64_t run_records = 0;

    bool operator==(const RetentionCounts&) const = default;
};

/// Where the upkeep works and which clock tells "now"; empty members take the agent's own
/// evidence and runs folders and the system clock.
struct MaintenanceTargets {
    std::filesystem::path evidence{};
    std::filesystem::path runs{};
    WallClock clock{};
};

/// Ends every run the previous process left open with the outcome "device restarted before
/// the run ended", and says how many it closed when there were any.
void close_orphaned_runs(const MaintenanceTargets& targets = {});

/// Prunes the evidence older than the effective `evidence_days` and the run records older than
/// the effective `runs_days`, at one reading of the clock.
RetentionCounts retention_sweep(const Config& config, const MaintenanceTargets& targets = {});

/// retention_sweep, logging "retention: pruned …" when it removed anything.
void run_retention_sweep(const Config& config, const MaintenanceTargets& targets = {});

/// When and where retention_task sweeps.
struct RetentionSchedule {
    std::chrono::steady_clock::duration interval = RETENTION_INTERVAL;
    MaintenanceTargets targets{};
};

/// Forever: waits one interval, then sweeps with the configuration of that moment. The sweep
/// at start is the caller's.
boost::asio::awaitable<void> retention_task(std::shared_ptr<ServerState> state,
                                            RetentionSchedule schedule = {});

/// One start of the Playwright server: its outcome, or the text of why it failed.
using PlaywrightBootStart = std::function<boost::asio::awaitable<Result<nlohmann::json>>()>;

/// Runs `start` once and logs its outcome ("playwright auto-start: {}" or, as a warning,
/// "playwright auto-start failed: {}"); never tries again.
boost::asio::awaitable<void> playwright_boot_task(PlaywrightBootStart start);

}  // namespace tarnwick
