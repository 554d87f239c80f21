// The vitals sampler: the device's CPU load and physical memory use, measured at start and
// then 30 s after each measurement, the newest 240 samples kept in memory for the web API.
// Nothing is written to disk; the series starts empty at every start of the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/system_load.h"

namespace tarnwick {

/// The pause after each sample; the web API reports it as the history's interval.
inline constexpr std::chrono::seconds VITALS_INTERVAL{30};
/// Samples kept (two hours at that pace).
inline constexpr std::size_t VITALS_HISTORY_MAX = 240;

/// One measurement before it is time-stamped. Percentages carry one decimal.
struct VitalsReading {
    std::optional<double> cpu_pct;
    std::optional<double> mem_pct;
    /// Installed physical memory in MiB, rounded down; present exactly when `mem_pct` is.
    std::optional<std::uint64_t> mem_total_mb;
};

/// One element of the series.
struct VitalsSample {
    /// Wall-clock milliseconds since 1970-01-01 UTC when the sample was recorded.
    std::uint64_t ts_ms = 0;
    std::optional<double> cpu_pct;
    std::optional<double> mem_pct;
    std::optional<std::uint64_t> mem_total_mb;

    bool operator==(const VitalsSample&) const = default;
};

/// round(part / whole * 100 * 10) / 10 in double precision, halves away from zero.
double percent_one_decimal(std::uint64_t part, std::uint64_t whole);

/// The busy share between two CPU readings in percent with one decimal; none when the total
/// did not grow. Sums are capped at 2^64 - 1; idle time that went backwards counts as 0.
std::optional<double> cpu_busy_pct(const platform::CpuTimes& previous,
                                   const platform::CpuTimes& current);

/// The memory fields of a reading; both absent when there is no status or its total is 0.
VitalsReading memory_reading(const std::optional<platform::MemoryStatus>& status);

/// The sampler's state: the previous CPU counters and the ring of samples, each behind its
/// own mutex (never held together). The agent uses one process-wide instance; tests make
/// their own with injected readings and clock.
class Vitals {
  public:
    /// Wall-clock milliseconds since 1970-01-01 UTC.
    using Clock = std::function<std::uint64_t()>;

    /// `now_ms` defaults to the system clock.
    explicit Vitals(std::shared_ptr<platform::SystemLoadReader> reader, Clock now_ms = {});

    /// One measurement; exchanges the stored CPU counters when the CPU reading succeeds.
    VitalsReading sample();
    /// Time-stamps `reading` and appends it, dropping the oldest beyond 240; none (nothing
    /// appended) when it has neither a CPU nor a memory figure.
    std::optional<VitalsSample> record(const VitalsReading& reading);
    /// A copy of the newest sample; none while the series is empty.
    std::optional<VitalsSample> latest() const;
    /// A copy of the series, oldest first.
    std::vector<VitalsSample> history() const;

  private:
    std::shared_ptr<platform::SystemLoadReader> reader_;
    Clock now_ms_;
    std::mutex cpu_mutex_;
    std::optional<platform::CpuTimes> previous_cpu_times_;
    mutable std::mutex ring_mutex_;
    std::deque<VitalsSample> ring_;
};

/// The process-wide sampler state, on the system's own readings.
Vitals& process_vitals();

/// One measurement of the process-wide sampler.
VitalsReading sample_vitals();
/// Records a reading in the process-wide series.
std::optional<VitalsSample> record_vitals_sample(const VitalsReading& reading);
/// The newest sample of the process-wide series; none before the first.
std::optional<VitalsSample> metrics_latest();
/// The process-wide series, oldest first (0 to 240 samples).
std::vector<VitalsSample> metrics_history();

/// {"cpu_pct", "mem_pct", "mem_total_mb", "ts_ms"}, absent values as null.
nlohmann::json serialize_vitals_sample(const VitalsSample& sample);

/// The pause of the sampler loop.
using VitalsSleep =
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

/// The sampler loop: measure and record, then `sleep` VITALS_INTERVAL, forever.
boost::asio::awaitable<void> vitals_sampler_task(Vitals& vitals, VitalsSleep sleep);

/// Starts the sampler loop of the process-wide state on `executor`, detached, with a timer
/// as its sleep.
void spawn_vitals_sampler(const boost::asio::any_io_executor& executor);

}  // namespace tarnwick
