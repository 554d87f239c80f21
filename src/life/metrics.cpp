// The vitals sampler: readings, the arithmetic of the percentages, the ring and its loop.
#include "life/metrics.h"

#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/filelog.h"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

// Turns raw CPU counters and memory figures into percentages and keeps a bounded series of them in
// memory. vitals_sampler_task drives it: sample measures against the CPU counters stored by the
// call before, record stamps the result and appends it, then the loop sleeps. Readers get copies
// made under the ring's mutex, so they never hold references into it. The free functions without a
// Vitals parameter forward to the single instance in process_vitals.
std::uint64_t capped_sum(std::uint64_t a, std::uint64_t b) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

// Absent values become an explicit null, so the key is still there for the reader.
nlohmann::json optional_json(const auto& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

asio::awaitable<void> timer_sleep(std::chrono::steady_clock::duration d) {
    // The timer lives in the coroutine's frame for the whole wait. A failed or cancelled wait
    // throws out of the co_await.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

double percent_one_decimal(std::uint64_t part, std::uint64_t whole) {
    const double share = static_cast<double>(part) / static_cast<double>(whole);
    // std::round rounds halves away from zero.
    return std::round(share * 100.0 * 10.0) / 10.0;
}

// Subtracting idle from kernel plus user relies on kernel time including idle time. If the total
// grows by 100 and idle by 60, busy is 40 and the result 40.0.
std::optional<double> cpu_busy_pct(const platform::CpuTimes& previous,
                                   const platform::CpuTimes& current) {
    const auto previous_total = capped_sum(previous.kernel, previous.user);
    const auto total = capped_sum(current.kernel, current.user);
    // Equal totals would divide by zero, and a total that went backwards would wrap the unsigned
    // difference.
    if (total <= previous_total) return std::nullopt;
    const auto total_delta = total - previous_total;
    const auto idle_delta = current.idle >= previous.idle ? current.idle - previous.idle : 0;
    const auto busy = total_delta > idle_delta ? total_delta - idle_delta : 0;
    return percent_one_decimal(busy, total_delta);
}

VitalsReading memory_reading(const std::optional<platform::MemoryStatus>& status) {
    VitalsReading reading;
    if (!status || status->total_bytes == 0) return reading;
    // Available memory above the total (a racing reading) counts as nothing in use.
    const auto used = status->total_bytes > status->available_bytes
                          ? status->total_bytes - status->available_bytes
                          : 0;
    reading.mem_pct = percent_one_decimal(used, status->total_bytes);
    // A shift by 20 divides by 1048576: 17179869184 bytes become 16384 MiB.
    reading.mem_total_mb = status->total_bytes >> 20;
    return reading;
}

// `reader` must not be null, as sample dereferences it unchecked.
Vitals::Vitals(std::shared_ptr<platform::SystemLoadReader> reader, Clock now_ms)
    : reader_(std::move(reader)), now_ms_(std::move(now_ms)) {
    // Calling an empty std::function throws, so the default is put in place before record can need
    // it.
    if (!now_ms_) now_ms_ = [] { return unix_millis(std::chrono::system_clock::now()); };
}

VitalsReading Vitals::sample() {
    VitalsReading reading = memory_reading(reader_->memory_status());
    if (const auto times = reader_->cpu_times()) {
        std::optional<platform::CpuTimes> previous;
        {
            std::lock_guard lock(cpu_mutex_);
            // Swapping under the lock makes each reading the baseline of the next exactly once,
            // even with concurrent callers. The first call finds no baseline and leaves cpu_pct
            // absent.
            previous = std::exchange(previous_cpu_times_, *times);
        }
        if (previous) reading.cpu_pct = cpu_busy_pct(*previous, *times);
    }
    return reading;
}

std::optional<VitalsSample> Vitals::record(const VitalsReading& reading) {
    if (!reading.cpu_pct && !reading.mem_pct) return std::nullopt;
    // The clock runs before the lock is taken, so an injected clock never runs under ring_mutex_.
    VitalsSample sample{.ts_ms = now_ms_(),
                        .cpu_pct = reading.cpu_pct,
                        .mem_pct = reading.mem_pct,
                        .mem_total_mb = reading.mem_total_mb};
    std::lock_guard lock(ring_mutex_);
    ring_.push_back(sample);
    while (ring_.size() > VITALS_HISTORY_MAX) ring_.pop_front();
    return sample;
}

std::optional<VitalsSample> Vitals::latest() const {
    std::lock_guard lock(ring_mutex_);
    if (ring_.empty()) return std::nullopt;
    return ring_.back();
}

std::vector<VitalsSample> Vitals::history() const {
    std::lock_guard lock(ring_mutex_);
    return {ring_.begin(), ring_.end()};
}

Vitals& process_vitals() {
    // Built at the first call; the language makes that initialisation thread-safe.
    static Vitals vitals(platform::system_load_reader());
    return vitals;
}

VitalsReading sample_vitals() {
    return process_vitals().sample();
}

std::optional<VitalsSample> record_vitals_sample(const VitalsReading& reading) {
    return process_vitals().record(reading);
}

std::optional<VitalsSample> metrics_latest() {
    return process_vitals().latest();
}

std::vector<VitalsSample> metrics_history() {
    return process_vitals().history();
}

nlohmann::json serialize_vitals_sample(const VitalsSample& sample) {
    nlohmann::json value = nlohmann::json::object();
    value["cpu_pct"] = optional_json(sample.cpu_pct);
    value["mem_pct"] = optional_json(sample.mem_pct);
    value["mem_total_mb"] = optional_json(sample.mem_total_mb);
    value["ts_ms"] = sample.ts_ms;
    return value;
}

// The coroutine keeps a reference to `vitals`, which must outlive it, while `sleep` is taken by
// value and lives in its frame. spawn_vitals_sampler meets this by passing the static instance.
asio::awaitable<void> vitals_sampler_task(Vitals& vitals, VitalsSleep sleep) {
    for (;;) {
        // Both readings are quick system calls (or two small /proc reads): made right here.
        vitals.record(vitals.sample());
        co_await sleep(VITALS_INTERVAL);
    }
}

void spawn_vitals_sampler(const asio::any_io_executor& executor) {
    asio::co_spawn(executor, vitals_sampler_task(process_vitals(), timer_sleep), asio::detached);
}

}  // namespace tarnwick
