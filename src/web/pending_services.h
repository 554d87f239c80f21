// The services of the reachability monitor and vitals sampler, the memory store and the
// Playwright manager that the web API calls, in their least form: an empty vitals ring, a
// watch table kept in memory and written to monitors.json, a memory store without records,
// and a Playwright manager with an empty child slot. The subsystems themselves replace them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command-core/events.h"
#include "http/exchange.h"

namespace tarnwick {

// ---- Vitals -------------------------------------------------------------------------------

/// One vitals sample; a reading that could not be taken is none.
struct VitalsSample {
    std::uint64_t ts_ms = 0;
    std::optional<double> cpu_pct;
    std::optional<double> mem_pct;
    std::optional<std::uint64_t> mem_total_mb;
};

/// The newest sample; none before the first.
std::optional<VitalsSample> metrics_latest();
/// Every sample of the ring, oldest first.
std::vector<VitalsSample> metrics_history();

// ---- Reachability monitor -----------------------------------------------------------------

/// Most targets one device watches.
inline constexpr std::size_t MONITOR_TARGETS_MAX = 8;
/// Probes kept per target.
inline constexpr std::size_t MONITOR_SERIES_MAX = 240;
/// Period of the probe rounds, in seconds.
inline constexpr std::uint64_t MONITOR_INTERVAL_SECS = 15;

/// One watched target.
struct MonitorTarget {
    std::string id;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> path;
    std::optional<std::string> expect;
};
/// {"expect","host","id","path","port"}, absent values null.
void to_json(nlohmann::json& j, const MonitorTarget& target);

/// One probe of a target.
struct ProbeResult {
    std::uint64_t ts_ms = 0;
    bool ok = false;
    /// How long the probe took, when a connection opened or an answer came.
    std::optional<std::uint64_t> ms;
    /// The HTTP status, for a target with a path that answered.
    std::optional<std::uint16_t> status;
    /// Whether the expected text was found, for a target that has one.
    std::optional<bool> expect_ok;
};
void to_json(nlohmann::json& j, const ProbeResult& probe);

/// {"interval_secs":15,"ok":true,"series_max":240,"targets":[...]}.
nlohmann::json monitors_status_json();

/// The cleaned target (trimmed host, path with a leading "/", no id yet), or the refusal.
std::expected<MonitorTarget, std::string> validate_monitor_target(std::string_view host,
                                                                  std::uint64_t port,
                                                                  std::string_view path,
                                                                  std::string_view expect);

/// A change of the watch list and, when monitors.json could not be rewritten, why.
struct MonitorAdded {
    MonitorTarget target;
    std::optional<std::string> save_error;
};
struct MonitorRemoved {
    bool removed = false;
    std::optional<std::string> save_error;
};

/// Stores the target under its id (replacing one with the same id in place), then rewrites
/// <data_dir>/monitors.json; the error "this device watches at most 8 targets" for a ninth.
std::expected<MonitorAdded, std::string> add_monitor(const std::filesystem::path& data_dir,
                                                     MonitorTarget target);
/// Removes the target with exactly this id; rewrites monitors.json only when one was removed.
MonitorRemoved remove_monitor(const std::filesystem::path& data_dir, std::string_view id);
/// Copies of the watched targets.
std::vector<MonitorTarget> monitor_targets_snapshot();
/// One probe: a TCP connection within 3 s, or with a path an HTTP GET within 3 s.
boost::asio::awaitable<ProbeResult> probe_target(MonitorTarget target);
/// Adds the probe to the series of the target with that id; nothing for an unknown id.
void record_probe(std::string_view id, const ProbeResult& probe);
/// {"expect","ok":true,"probe","summary"} for the target with that id.
nlohmann::json probe_report_json(std::string_view id, const ProbeResult& probe);

// ---- Memory store -------------------------------------------------------------------------

/// The memory store's limits.
struct MemoryLimits {
    std::uint64_t max_entries = 10'000;
    std::uint64_t max_bytes = 67'108'864;
    std::optional<std::uint64_t> retention_days;
};

/// The knowledge base's store: its limits behind a read/write lock, its records behind a mutex.
class MemoryStore {
  public:
    explicit MemoryStore(MemoryLimits limits = {}) : limits_(limits) {}

    MemoryLimits limits() const {
        std::shared_lock lock(limits_mutex_);
        return limits_;
    }
    void set_limits(const MemoryLimits& limits) {
        std::unique_lock lock(limits_mutex_);
        limits_ = limits;
    }

  private:
    friend void enforce_memory_limits(MemoryStore& store);
    friend std::uint64_t memory_live_count(const MemoryStore& store);
    friend std::uint64_t memory_live_bytes(const MemoryStore& store);

    mutable std::shared_mutex limits_mutex_;
    MemoryLimits limits_;
    mutable std::mutex mutex_;
    std::uint64_t live_count_ = 0;
    std::uint64_t live_bytes_ = 0;
};

/// Applies the current limits at once (evicts, tombstones).
void enforce_memory_limits(MemoryStore& store);
/// Records not marked deleted.
std::uint64_t memory_live_count(const MemoryStore& store);
/// Content bytes of the live records.
std::uint64_t memory_live_bytes(const MemoryStore& store);

// ---- Playwright manager -------------------------------------------------------------------

/// The port of the Playwright MCP server.
inline constexpr std::uint16_t PLAYWRIGHT_PORT = 9229;

/// The Playwright MCP child the manager holds.
struct PlaywrightChild {
    std::uint32_t pid = 0;
    std::uint16_t port = PLAYWRIGHT_PORT;
    /// Unix ms of the start.
    std::uint64_t started_at = 0;
    /// Whether the child has exited, asked without waiting; none when the query failed.
    std::function<std::optional<bool>()> try_exited;
};

/// The shared state of the Playwright MCP child.
class PlaywrightManager {
  public:
    explicit PlaywrightManager(EventSink sink = {}) : sink_(std::move(sink)) {}

    /// The child slot.
    std::mutex mutex;
    std::optional<PlaywrightChild> child;

    /// Sends {"ev":"playwright-changed"} through the sink, when there is one.
    void notify_playwright_changed() const {
        if (sink_) sink_(nlohmann::json{{"ev", "playwright-changed"}});
    }

  private:
    EventSink sink_;
};

/// The start answer: {"external":true,"ok":true,"port":9229,"status":"already_running"} when
/// the port answers already, {"ok":true,"port":9229,"status":"started"}, or a finished 500.
boost::asio::awaitable<std::variant<nlohmann::json, http::Response>> playwright_start(
    PlaywrightManager& manager);
/// True when a TCP connection to 127.0.0.1:9229 succeeds within 2 s.
boost::asio::awaitable<bool> playwright_port_open();

}  // namespace tarnwick
