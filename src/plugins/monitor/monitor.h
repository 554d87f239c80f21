// The reachability monitor: the watch list of at most 8 host:port targets (checked, added,
// replaced in place, removed, persisted in monitors.json), the TCP and HTTP probes, the
// series of probe results per target with its summary and log of state changes, the
// "monitor-change" notification, and the probe loop that runs a cycle over all targets
// 15 s after the previous one ended.
//
// Every operation works on one MonitorTable, by default the process-wide one. Its mutex is
// held only for short copies and updates: never across a probe, a file write or a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command-core/events.h"
#include "command-core/result.h"

namespace tarnwick {

/// Targets the device watches at most.
inline constexpr std::size_t MONITOR_MAX_TARGETS = 8;
/// Probe results kept per target.
inline constexpr std::size_t MONITOR_SERIES_MAX = 240;
/// Pause between the end of one probe cycle and the start of the next.
inline constexpr std::chrono::seconds MONITOR_INTERVAL{15};
/// Limit of one probe: a TCP connect with its name resolution, or a whole HTTP exchange.
inline constexpr std::chrono::seconds MONITOR_PROBE_TIMEOUT{3};
/// Bytes at the start of an HTTP body that are searched for the expected text.
inline constexpr std::size_t MONITOR_BODY_SCAN_BYTES = 262'144;
/// HTTP statuses from this one on count as down.
inline constexpr unsigned MONITOR_DOWN_STATUS = 500;
/// State changes shown per target in the status view.
inline constexpr std::size_t MONITOR_TRANSITIONS_SHOWN = 20;
/// Longest host name, in bytes (one less than this).
inline constexpr std::size_t MONITOR_HOST_MAX_BYTES = 254;
/// Longest expected text, in characters.
inline constexpr std::size_t MONITOR_EXPECT_MAX_CHARS = 200;
/// The watch list's file in the data directory.
inline constexpr std::string_view MONITORS_FILE = "monitors.json";

/// One watched target.
struct MonitorTarget {
    std::string id;
    std::string host;
    std::uint16_t port = 0;
    /// HTTP path; none for a plain TCP check.
    std::optional<std::string> path;
    /// Text the HTTP body must contain.
    std::optional<std::string> expect;

    bool operator==(const MonitorTarget&) const = default;
};

/// One probe of one target.
struct ProbeResult {
    /// When the probe finished, in milliseconds since 1970-01-01 UTC.
    std::uint64_t ts_ms = 0;
    /// The target counted as up.
    bool ok = false;
    /// How long the probe took; present when a connection opened or a response arrived.
    std::optional<std::uint64_t> ms;
    /// The HTTP status of an HTTP probe that got a response.
    std::optional<std::uint16_t> status;
    /// Whether the body held the expected text; for an HTTP response of a target with one.
    std::optional<bool> expect_ok;

    bool operator==(const ProbeResult&) const = default;
};

/// One change of a target's up/down state.
struct MonitorTransition {
    /// ts_ms of the first probe in the new state.
    std::uint64_t at_ms = 0;
    bool up = false;
    /// How long the state that ended had lasted.
    std::uint64_t lasted_ms = 0;

    bool operator==(const MonitorTransition&) const = default;
};

/// An add request as received; an empty path or expected text stands for none.
struct MonitorAddRequest {
    std::string host;
    std::uint64_t port = 0;
    std::string path;
    std::string expect;
};

/// An add request that passed the checks: trimmed host, port 1-65535, empty or "/"-led path,
/// empty or trimmed expected text (never set without a path).
struct ValidatedMonitorTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    std::string expect;
};

/// Why add_monitor changed nothing.
struct MonitorRefusal {
    /// The text for the caller.
    std::string text;
    /// Set when the change was allowed but monitors.json could not be written: a failure of
    /// the device, not of the request.
    bool not_saved = false;
};

/// One watched target and its probe results, oldest first.
struct MonitorEntry {
    MonitorTarget target;
    std::deque<ProbeResult> series;
};

/// The watch list with its series, and the slot of the sink that receives "monitor-change".
/// The two mutexes are never held together; the sink is called outside both.
struct MonitorTable {
    std::mutex mutex;
    std::vector<MonitorEntry> entries;

    std::mutex sink_mutex;
    std::shared_ptr<const EventSink> sink;

    /// Serialises the changes of the watch list: each writes monitors.json from the changed
    /// list and only then changes the table, so that the file and the table never disagree.
    /// Taken before `mutex`.
    std::mutex file_mutex;
};

/// The process-wide table, created empty on first use.
MonitorTable& monitor_table();

// ---- The watch list ----

/// The id of a target: the host trimmed, fully lower-cased, every character other than an
/// ASCII letter or digit, ".", ":" and "-" replaced by "_" ("target" when nothing is left),
/// a ":", the port, then the trimmed path, "/"-led, when there is one.
std::string monitor_target_id(std::string_view host, std::uint16_t port, std::string_view path);

/// The trimmed host, or why it is refused.
std::expected<std::string, std::string> validate_monitor_host(std::string_view host);
/// The trimmed path with a "/" in front when missing, none for a blank path, or why it is
/// refused.
std::expected<std::optional<std::string>, std::string> normalize_monitor_path(
    std::string_view path);
/// The trimmed expected text, none for a blank one, or why it is refused.
std::expected<std::optional<std::string>, std::string> validate_expect_text(
    std::string_view expect);
/// Every check of an add request in order; the first failure's text.
std::expected<ValidatedMonitorTarget, std::string> validate_monitor_target(
    const MonitorAddRequest& request);

/// Adds the target, or replaces in place (keeping its series) the entry with its id; refuses a
/// new id when 8 targets are watched ("this device watches at most 8 targets"). The changed
/// list is written to monitors.json in `data_dir` first (blocking file work) and the table
/// changes only once it is; a failed write is logged and refused with not_saved set, and
/// nothing changes.
std::expected<MonitorTarget, MonitorRefusal> add_monitor(const std::filesystem::path& data_dir,
                                                         const ValidatedMonitorTarget& target,
                                                         MonitorTable& table = monitor_table());

/// Removes every entry whose id equals `id` byte for byte, with its series; whether one was.
/// As add_monitor, writes monitors.json first (blocking file work, only when an entry goes) and
/// changes the table only once it is written; a failed write is logged and returned, with
/// nothing removed.
Result<bool> remove_monitor(const std::filesystem::path& data_dir, std::string_view id,
                            MonitorTable& table = monitor_table());

/// Fills an empty table from monitors.json in `data_dir` (blocking file work). A missing,
/// unreadable or malformed file loads nothing, silently; a target whose port lies outside
/// 1-65535 is skipped with a log line.
void load_monitors(const std::filesystem::path& data_dir, MonitorTable& table = monitor_table());

/// {"expect", "host", "id", "path", "port"}, absent values as null.
nlohmann::json monitor_target_json(const MonitorTarget& target);
/// The text of monitors.json: compact {"targets":[...]}.
std::string monitors_file_json(const std::vector<MonitorTarget>& targets);
/// The first 8 acceptable targets of monitors.json text.
std::vector<MonitorTarget> parse_monitors_file(std::string_view text);
/// One element of the file's "targets", or none when it is not acceptable.
std::optional<MonitorTarget> parse_monitor_target(const nlohmann::json& element);

/// Copies of the watched targets, in table order, without their series.
std::vector<MonitorTarget> monitor_targets_snapshot(MonitorTable& table = monitor_table());

// ---- Probes and statistics ----

/// Copies of the newest `n` records of the first entry with `id`, oldest first; empty when
/// no entry has that id.
std::vector<ProbeResult> monitor_series_tail(std::string_view id, std::size_t n,
                                             MonitorTable& table = monitor_table());

/// Appends `probe` to the series of the first entry with `id` (keeping the newest 240) and,
/// when its up/down state differs from the record before it, hands a "monitor-change"
/// notification to the installed sink. Does nothing when no entry has that id.
void record_probe(std::string_view id, const ProbeResult& probe,
                  MonitorTable& table = monitor_table());

/// Installs the sink of the "monitor-change" notifications, replacing any earlier one.
void set_monitor_event_sink(EventSink sink, MonitorTable& table = monitor_table());

/// {"expect_ok", "ms", "ok", "status", "ts_ms"}, absent values as null.
void to_json(nlohmann::json& json, const ProbeResult& probe);
/// {"at_ms", "lasted_ms", "up"}.
void to_json(nlohmann::json& json, const MonitorTransition& transition);

/// The summary of a series (oldest first): probes, up, down, up_pct, up_now, since_ms,
/// latency, drops, last_status, last_expect_ok.
nlohmann::json monitor_summary_json(const std::vector<ProbeResult>& series);

/// The state changes of a series (oldest first), the newest `keep` of them, oldest first.
std::vector<MonitorTransition> monitor_transitions(const std::vector<ProbeResult>& series,
                                                   std::size_t keep);

/// One status object per target: id, host, port, path, summary, transitions, series.
nlohmann::json monitor_targets_json(const std::vector<MonitorTarget>& targets,
                                    MonitorTable& table = monitor_table());

/// The monitor view: {"interval_secs", "ok", "series_max", "targets"}.
nlohmann::json monitors_status_json(MonitorTable& table = monitor_table());

/// The answer to an immediate probe recorded under `id`: {"expect", "ok", "probe", "summary"}.
nlohmann::json probe_report_json(std::string_view id, const ProbeResult& probe,
                                 MonitorTable& table = monitor_table());

/// Probes one target: a TCP connect when it has no path, else an HTTP GET. Never fails: a
/// target that cannot be reached gives a record with `ok` false.
boost::asio::awaitable<ProbeResult> probe_target(MonitorTarget target);

/// Probes the first watched target with `id` as it stands now; none when none has that id.
boost::asio::awaitable<std::optional<ProbeResult>> probe_target(
    std::string id, MonitorTable& table = monitor_table());

/// The pause of the probe loop.
using MonitorSleep =
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

/// The probe loop: a cycle over a snapshot of the targets, one probe after the other, each
/// recorded; then `sleep` MONITOR_INTERVAL; forever.
boost::asio::awaitable<void> monitor_probe_loop(MonitorTable& table, MonitorSleep sleep);

/// Starts the probe loop of the process-wide table on `executor`, detached, with a timer as
/// its sleep.
void spawn_monitor_task(const boost::asio::any_io_executor& executor);

}  // namespace tarnwick
