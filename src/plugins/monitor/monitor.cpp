// The reachability monitor: watch list, monitors.json, probes, series and their statistics.
#include "plugins/monitor/monitor.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "async/tcp_connect.h"
#include "files/atomic.h"
#include "files/filelog.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/text_file.h"
#include "http/client.h"
#include "text/text.h"

namespace tarnwick {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Keeps a list of host:port targets with a bounded series of probe results for each, and saves the
// list, but not the series, as JSON. A change is validated first, then written to disk, then
// applied to the table. The probe loop walks a snapshot of the targets, probe_target chooses a TCP
// connect or an HTTP GET, and record_probe appends the result and notifies the event sink when the
// state flips. Summaries and transitions are computed from copies of the series on request. Where
// both are needed, file_mutex is taken before mutex; sink_mutex is taken with neither held.
std::shared_ptr<spdlog::logger> log() {
    return component_logger("monitor");
}

std::uint64_t now_ms() {
    return unix_millis(std::chrono::system_clock::now());
}

// Clamps to 0 instead of wrapping. The times come from the system clock, which can be set back
// during a probe: since(900, 1000) is 0, where a bare unsigned subtraction would give a huge
// duration.
std::uint64_t since(std::uint64_t later, std::uint64_t earlier) {
    return later > earlier ? later - earlier : 0;
}

json optional_json(const auto& value) {
    return value ? json(*value) : json(nullptr);
}

// ASCII only, and used twice: for the characters a target id keeps and for those plain_url_host
// accepts. Changing the set alters ids, under which targets are already saved, as well as which
// hosts can be requested over HTTP.
bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == ':' || c == '-';
}

// Takes an unsigned char because plain char may be signed, in which case a byte such as 0xA9 would
// compare as negative and never match.
bool is_continuation(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

// Turns the empty strings of a validated request into absent members, so "no path" has a single
// form in the table: probe_target chooses HTTP merely because a path is present.
MonitorTarget build_target(const ValidatedMonitorTarget& request) {
    MonitorTarget target;
    target.id = monitor_target_id(request.host, request.port, request.path);
    target.host = request.host;
    target.port = request.port;
    if (!request.path.empty()) target.path = request.path;
    if (!request.expect.empty()) target.expect = request.expect;
    return target;
}

// Writes monitors.json holding `targets`. A failure is logged and returned as the refusal of
// the change, naming the file and the write's error. Hardened: the file lies directly in the
// data folder, which on Windows is the install folder that every account may read.
Result<void> write_monitors_file(const fs::path& data_dir,
                                 const std::vector<MonitorTarget>& targets) {
    // Both callers hold file_mutex at this point, so two changes to one table cannot write the
    // file over each other.
    const auto path = data_dir / MONITORS_FILE;
    auto written = atomic_write(path, AclHardening::BestEffort, monitors_file_json(targets));
    if (!written) {
        const Error& cause = written.error();
        log()->error("could not save the watch list to {}: {}", path.string(), cause.message);
        return fail(cause.with_text(
            fmt::format("the watch list was NOT changed: {} could not be written ({})",
                        path.string(), cause.message)));
    }
    return written;
}

// The newest-run start of a series: the ts_ms of the oldest record of the unbroken run at
// the newest end whose `ok` equals the newest record's.
template <class Series>
std::uint64_t newest_run_start(const Series& series) {
    // The series must not be empty, as back() and the first reverse iterator are read unchecked;
    // both callers test for that beforehand.
    const bool state = series.back().ok;
    auto it = series.rbegin();
    std::uint64_t start = it->ts_ms;
    // Walks back from the newest record and stops at the first with the other state. For
    // down@1000, up@16000, up@31000 it returns 16000. If the whole series has one state, the
    // result is its oldest kept record, so the real start may lie earlier.
    for (; it != series.rend() && it->ok == state; ++it) start = it->ts_ms;
    return start;
}

json change_notification(const MonitorTarget& target, const ProbeResult& probe,
                         std::uint64_t run_start) {
    json value = json::object();
    value["ev"] = "monitor-change";
    value["id"] = target.id;
    value["host"] = target.host;
    value["port"] = target.port;
    value["up"] = probe.ok;
    value["at_ms"] = probe.ts_ms;
    // Duration of the state that has just ended, not of the new one: for a recovery it is the
    // length of the outage.
    value["lasted_ms"] = since(probe.ts_ms, run_start);
    value["ms"] = optional_json(probe.ms);
    value["status"] = optional_json(probe.status);
    value["path"] = optional_json(target.path);
    value["expect_ok"] = optional_json(probe.expect_ok);
    return value;
}

// ---- Probes ----

// A host as the resolver takes it: an IPv6 literal without the brackets it may be stored with.
std::string resolver_host(const std::string& host) {
    // Turns "[::1]" into "::1". The size test keeps front() and back() off an empty string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Whether a host can stand in a URL as a host and nothing else: a character such as "@", "?"
// or "#" would turn part of it into user information, a query or a fragment and send the
// probe somewhere the target does not name.
bool plain_url_host(std::string_view host) {
    return std::all_of(host.begin(), host.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so a name with non-ASCII letters is not refused here; brackets
        // pass because an IPv6 literal may be stored with them.
        return u >= 0x80 || id_char(c) || c == '_' || c == '[' || c == ']';
    });
}

// A host as a URL takes it: a bare IPv6 literal (anything with a colon) gets brackets.
std::string url_host(const std::string& host) {
    // "::1" becomes "[::1]", since the colon before the port would otherwise be ambiguous; a host
    // that already starts with a bracket is left as it is.
    if (host.find(':') != std::string::npos && !host.starts_with('[')) return "[" + host + "]";
    return host;
}

// Reduces the attempt to yes or no: every ending other than Connected counts as down.
asio::awaitable<bool> tcp_connects(std::string host, std::uint16_t port) {
    const auto attempt = co_await connect_within(resolver_host(host), port, MONITOR_PROBE_TIMEOUT);
    co_return attempt.ending == TcpConnectOutcome::Ending::Connected;
}

asio::awaitable<ProbeResult> tcp_probe(MonitorTarget target) {
    const auto start = now_ms();
    const bool connected = co_await tcp_connects(target.host, target.port);
    ProbeResult probe;
    probe.ts_ms = now_ms();
    probe.ok = connected;
    // Latency is set only for a connection that was made, so a failed probe does not enter the
    // minimum, average or maximum of the summary.
    if (connected) probe.ms = since(now_ms(), start);
    co_return probe;
}

// The HTTP exchange of a probe, on a thread of its own: the status and, when the target has an
// expected text, whether the start of the body holds it.
struct HttpOutcome {
    long status = 0;
    std::optional<bool> expect_ok;
};

// Blocks until the exchange ends, so http_probe runs it on a separate thread. An empty result
// means that no response was obtained, which differs from a response with a bad status.
std::optional<HttpOutcome> http_exchange(const MonitorTarget& target) {
    // Such a host makes no usable URL: no request is made, as for any unusable URL.
    if (!plain_url_host(target.host)) return std::nullopt;
    http_client::Request request;
    request.url =
        fmt::format("http://{}:{}{}", url_host(target.host), target.port, target.path.value_or(""));
    request.timeout = MONITOR_PROBE_TIMEOUT;
    // A redirect is recorded with its own status, so the probe reports on the watched target and
    // not on the place it points to.
    request.follow_redirects = false;
    // Without an expected text the body is not read; with one only its start is kept.
    request.max_body_bytes = target.expect ? MONITOR_BODY_SCAN_BYTES : 0;
    auto response = http_client::perform(request);
    if (!response) return std::nullopt;
    HttpOutcome outcome{.status = response->status, .expect_ok = std::nullopt};
    if (target.expect) {
        // A character cut by the limit decodes as U+FFFD, like any invalid sequence.
        outcome.expect_ok = utf8_lossy(response->body).find(*target.expect) != std::string::npos;
    }
    return outcome;
}

// The target is taken by value and so lives in the coroutine frame; the lambda's reference to it
// stays valid while the coroutine waits for the thread.
asio::awaitable<ProbeResult> http_probe(MonitorTarget target) {
    const auto start = now_ms();
    const auto exchange = [&target] { return http_exchange(target); };
    auto outcome = co_await run_on_own_thread(exchange);
    ProbeResult probe;
    probe.ts_ms = now_ms();
    // No response, or a status that does not fit 16 bits, returns a probe with only its time
    // filled in. The test has to precede the cast, which would turn 65736 into 200.
    if (!outcome || outcome->status < 0 || outcome->status > 0xFFFF) co_return probe;
    probe.status = static_cast<std::uint16_t>(outcome->status);
    probe.expect_ok = outcome->expect_ok;
    // Up needs both a status below the limit and no failed text check; value_or(true) lets a
    // target without an expected text pass on status alone. A response that counts as down still
    // keeps its status and latency.
    probe.ok = outcome->status < static_cast<long>(MONITOR_DOWN_STATUS) &&
               outcome->expect_ok.value_or(true);
    probe.ms = since(now_ms(), start);
    co_return probe;
}

// The timer lives in the coroutine frame, so it exists until the wait is over, and the executor's
// thread is free meanwhile.
asio::awaitable<void> timer_sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// One table for the whole process, built on the first call; the language makes that initialisation
// thread-safe. It is never destroyed before static teardown, so the probe loop may keep a
// reference to it.
MonitorTable& monitor_table() {
    static MonitorTable table;
    return table;
}

// ---- The watch list ----

std::string monitor_target_id(std::string_view host, std::uint16_t port, std::string_view path) {
    std::string host_part;
    const std::string lowered = to_lower_unicode(trim_unicode(host));
    for (const char c : lowered) {
        // One "_" per character: the lead byte stands for a whole multi-byte character.
        if (is_continuation(static_cast<unsigned char>(c))) continue;
        host_part.push_back(id_char(c) ? c : '_');
    }
    if (host_part.empty()) host_part = "target";

    const auto trimmed_path = trim_unicode(path);
    if (trimmed_path.empty()) return fmt::format("{}:{}", host_part, port);
    // Adds the slash that normalize_monitor_path would add, so "status" and "/status" lead to the
    // same id even for a path that has not been normalised.
    const std::string_view slash = trimmed_path.starts_with('/') ? "" : "/";
    return fmt::format("{}:{}{}{}", host_part, port, slash, trimmed_path);
}

std::expected<std::string, std::string> validate_monitor_host(std::string_view host) {
    const auto trimmed = trim_unicode(host);
    if (trimmed.empty()) return std::unexpected("a host is required (an IP address or a name)");
    // Counts bytes, not characters, and a host of exactly the limit is refused too.
    if (trimmed.size() >= MONITOR_HOST_MAX_BYTES)
        return std::unexpected("that host name is longer than DNS allows");
    if (contains_unicode_space(trimmed) || trimmed.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected("a host cannot contain spaces or slashes");
    return std::string(trimmed);
}

// There are three outcomes: an error, a value holding a path, and a value holding nothing, which
// means a plain TCP check. Callers must test the outer result before the inner one.
std::expected<std::optional<std::string>, std::string> normalize_monitor_path(
    std::string_view path) {
    const auto trimmed = trim_unicode(path);
    if (trimmed.empty()) return std::nullopt;
    if (contains_unicode_space(trimmed)) return std::unexpected("a path cannot contain spaces");
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
        return std::unexpected(
            "give the path only (\"/status\") — the host and port are their own fields");
    }
    if (trimmed.starts_with('/')) return std::string(trimmed);
    return "/" + std::string(trimmed);
}

std::expected<std::optional<std::string>, std::string> validate_expect_text(
    std::string_view expect) {
    const auto trimmed = trim_unicode(expect);
    if (trimmed.empty()) return std::nullopt;
    // Counts characters, not bytes, so non-ASCII text gets the same allowance as ASCII; a text of
    // exactly the limit is accepted.
    if (utf8_char_count(trimmed) > MONITOR_EXPECT_MAX_CHARS) {
        return std::unexpected(
            fmt::format("the expected text is too long ({} characters is the limit)",
                        MONITOR_EXPECT_MAX_CHARS));
    }
    return std::string(trimmed);
}

std::expected<ValidatedMonitorTarget, std::string> validate_monitor_target(
    const MonitorAddRequest& request) {
    // The port is still a wide integer here and is narrowed to 16 bits only in the return below.
    // Without the range test, 65558 would wrap to port 22 and a different service would be
    // watched.
    if (request.port == 0) return std::unexpected("0 is not a port");
    if (request.port > 0xFFFF)
        return std::unexpected(fmt::format("{} is not a port", request.port));
    auto host = validate_monitor_host(request.host);
    if (!host) return std::unexpected(std::move(host.error()));
    auto path = normalize_monitor_path(request.path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto expect = validate_expect_text(request.expect);
    if (!expect) return std::unexpected(std::move(expect.error()));
    // Both checks look at the inner optionals, after trimming, so an expected text of spaces alone
    // counts as none and needs no path.
    if (*expect && !*path) {
        return std::unexpected(
            "an expected text needs an HTTP path to read — add one (e.g. \"/\")");
    }
    return ValidatedMonitorTarget{.host = std::move(*host),
                                  .port = static_cast<std::uint16_t>(request.port),
                                  .path = path->value_or(""),
                                  .expect = expect->value_or("")};
}

std::expected<MonitorTarget, MonitorRefusal> add_monitor(const fs::path& data_dir,
                                                         const ValidatedMonitorTarget& request,
                                                         MonitorTable& table) {
    MonitorTarget target = build_target(request);
    // The file is written from the changed list first; the table follows only once it is.
    std::lock_guard file_lock(table.file_mutex);
    std::vector<MonitorTarget> targets = monitor_targets_snapshot(table);
    const auto same = std::find_if(targets.begin(), targets.end(),
                                   [&](const MonitorTarget& t) { return t.id == target.id; });
    // A known id is replaced before the limit is considered, so an existing watch can be given a
    // new expected text even when the list is full.
    if (same != targets.end()) {
        *same = target;
    } else if (targets.size() >= MONITOR_MAX_TARGETS) {
        return std::unexpected(MonitorRefusal{
            fmt::format("this device watches at most {} targets", MONITOR_MAX_TARGETS), false});
    } else {
        targets.push_back(target);
    }
    // Returning here leaves the table as it was, so after a failed write the memory and the
    // previous list still agree.
    if (auto written = write_monitors_file(data_dir, targets); !written)
        return std::unexpected(MonitorRefusal{written.error().text(), true});
    {
        std::lock_guard lock(table.mutex);
        auto it = std::find_if(table.entries.begin(), table.entries.end(),
                               [&](const MonitorEntry& e) { return e.target.id == target.id; });
        if (it != table.entries.end()) {
            // Only the target is replaced; the series stays, so adding the same watch again does
            // not lose its history.
            it->target = target;
        } else {
            table.entries.push_back(MonitorEntry{.target = target, .series = {}});
        }
    }
    return target;
}

Result<bool> remove_monitor(const fs::path& data_dir, std::string_view id, MonitorTable& table) {
    std::lock_guard file_lock(table.file_mutex);
    std::vector<MonitorTarget> targets = monitor_targets_snapshot(table);
    // An unknown id returns false before anything is written. The match is exact, so the id must
    // be given as stored, in lower case for the host.
    if (std::erase_if(targets, [&](const MonitorTarget& t) { return t.id == id; }) == 0)
        return false;
    if (auto written = write_monitors_file(data_dir, targets); !written)
        return fail(written.error());
    std::lock_guard lock(table.mutex);
    // The series lives in the entry and goes with it; a probe still running for this id finds no
    // entry in record_probe and is dropped.
    std::erase_if(table.entries, [&](const MonitorEntry& e) { return e.target.id == id; });
    return true;
}

// A file that cannot be read leaves the table as it is. Reading and parsing happen before the
// locks are taken, so file access does not hold up users of the table.
void load_monitors(const fs::path& data_dir, MonitorTable& table) {
    const auto text = read_utf8_file(data_dir / MONITORS_FILE);
    if (!text) return;
    auto targets = parse_monitors_file(*text);
    std::lock_guard file_lock(table.file_mutex);
    std::lock_guard lock(table.mutex);
    // A table that already has entries wins over the file. Loading therefore has to come before
    // the first add, or the saved targets are not taken in.
    if (!table.entries.empty()) return;
    for (auto& target : targets)
        table.entries.push_back(MonitorEntry{.target = std::move(target), .series = {}});
}

json monitor_target_json(const MonitorTarget& target) {
    json value = json::object();
    value["id"] = target.id;
    value["host"] = target.host;
    value["port"] = target.port;
    value["path"] = optional_json(target.path);
    value["expect"] = optional_json(target.expect);
    return value;
}

std::string monitors_file_json(const std::vector<MonitorTarget>& targets) {
    json list = json::array();
    for (const auto& target : targets) list.push_back(monitor_target_json(target));
    json file = json::object();
    file["targets"] = std::move(list);
    return compact_json(file);
}

std::vector<MonitorTarget> parse_monitors_file(std::string_view text) {
    std::vector<MonitorTarget> targets;
    // The last argument turns exceptions off: malformed text gives a discarded value, which is not
    // an object, and so ends as an empty list.
    const json root = json::parse(text, nullptr, false);
    if (!root.is_object()) return targets;
    const auto list = root.find("targets");
    if (list == root.end() || !list->is_array()) return targets;
    for (const auto& element : *list) {
        // Only accepted targets count towards the limit, so skipped elements do not use up places.
        if (targets.size() >= MONITOR_MAX_TARGETS) break;
        if (auto target = parse_monitor_target(element)) targets.push_back(std::move(*target));
    }
    return targets;
}

// Host, port and id are mandatory, and an element lacking one is skipped without affecting the
// others. A path or expected text of the wrong type or blank is treated as absent, so the target
// is still loaded.
std::optional<MonitorTarget> parse_monitor_target(const json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto text_member = [&](const char* name) -> std::optional<std::string> {
        const auto it = element.find(name);
        if (it == element.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto optional_text = [&](const char* name) -> std::optional<std::string> {
        const auto value = text_member(name);
        if (!value) return std::nullopt;
        const auto trimmed = trim_unicode(*value);
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    };

    const auto host = text_member("host");
    if (!host || trim_unicode(*host).empty()) return std::nullopt;
    const auto port = element.find("port");
    // Refuses negative numbers, fractions and ports written as strings, which makes the 64-bit
    // read further down exact.
    if (port == element.end() || !port->is_number_unsigned()) return std::nullopt;
    const auto id = text_member("id");
    if (!id || id->empty()) return std::nullopt;
    // A port outside 1-65535 is refused, not wrapped onto another port.
    const auto port_value = port->get<std::uint64_t>();
    if (port_value == 0 || port_value > 0xFFFF) {
        log()->warn("{}: skipping the target {} with port {} (a port is 1-65535)", MONITORS_FILE,
                    *id, port_value);
        return std::nullopt;
    }

    MonitorTarget target;
    // The stored id is kept and not derived again, so a target stays reachable under the id it was
    // saved with.
    target.id = *id;
    target.host = std::string(trim_unicode(*host));
    target.port = static_cast<std::uint16_t>(port_value);
    target.path = optional_text("path");
    target.expect = optional_text("expect");
    return target;
}

// Returns copies, so callers can wait on probes or write the file while going through the list
// without holding the table mutex.
std::vector<MonitorTarget> monitor_targets_snapshot(MonitorTable& table) {
    std::lock_guard lock(table.mutex);
    std::vector<MonitorTarget> targets;
    targets.reserve(table.entries.size());
    for (const auto& entry : table.entries) targets.push_back(entry.target);
    return targets;
}

// ---- Series and statistics ----

std::vector<ProbeResult> monitor_series_tail(std::string_view id, std::size_t n,
                                             MonitorTable& table) {
    std::lock_guard lock(table.mutex);
    const auto it = std::find_if(table.entries.begin(), table.entries.end(),
                                 [&](const MonitorEntry& e) { return e.target.id == id; });
    if (it == table.entries.end()) return {};
    const auto& series = it->series;
    // Asking for more than there is gives the whole series: with n = 60 and 10 records the count
    // is 10, which keeps the iterator below from running past the beginning.
    const auto count = std::min(n, series.size());
    return {series.end() - static_cast<std::ptrdiff_t>(count), series.end()};
}

// The notification is built under the table mutex but delivered after it is released, so a sink
// may itself read the table without deadlocking on it.
void record_probe(std::string_view id, const ProbeResult& probe, MonitorTable& table) {
    std::optional<json> notification;
    {
        std::lock_guard lock(table.mutex);
        const auto it = std::find_if(table.entries.begin(), table.entries.end(),
                                     [&](const MonitorEntry& e) { return e.target.id == id; });
        if (it == table.entries.end()) return;
        auto& series = it->series;
        // A first probe has nothing to change from.
        const bool changed = !series.empty() && series.back().ok != probe.ok;
        // Must be worked out before the new probe is appended, or the newest run would be that
        // probe alone. With up@1000, up@16000 and then down@31000, the run starts at 1000 and the
        // notification says the up state lasted 30000 ms.
        const std::uint64_t run_start = series.empty() ? probe.ts_ms : newest_run_start(series);
        series.push_back(probe);
        while (series.size() > MONITOR_SERIES_MAX) series.pop_front();
        if (changed) notification = change_notification(it->target, probe, run_start);
    }
    if (!notification) return;
    std::shared_ptr<const EventSink> sink;
    {
        std::lock_guard lock(table.sink_mutex);
        // Copying the shared pointer keeps the sink alive during the call even if
        // set_monitor_event_sink replaces it meanwhile. The test below covers both no sink and an
        // empty one.
        sink = table.sink;
    }
    if (sink && *sink) (*sink)(*notification);
}

void set_monitor_event_sink(EventSink sink, MonitorTable& table) {
    auto shared = std::make_shared<const EventSink>(std::move(sink));
    std::lock_guard lock(table.sink_mutex);
    table.sink = std::move(shared);
}

// Found by the JSON library through argument-dependent lookup; it is what allows a whole vector of
// probes to be assigned to a JSON value. Absent readings are written as null, so the keys are the
// same for each probe.
void to_json(json& value, const ProbeResult& probe) {
    value = json::object();
    value["ts_ms"] = probe.ts_ms;
    value["ok"] = probe.ok;
    value["ms"] = optional_json(probe.ms);
    value["status"] = optional_json(probe.status);
    value["expect_ok"] = optional_json(probe.expect_ok);
}

void to_json(json& value, const MonitorTransition& transition) {
    value = json::object();
    value["at_ms"] = transition.at_ms;
    value["up"] = transition.up;
    value["lasted_ms"] = transition.lasted_ms;
}

// Expects the series oldest first, as monitor_series_tail returns it, since the current state and
// the last status are read from the back. The figures cover just the records passed in.
json monitor_summary_json(const std::vector<ProbeResult>& series) {
    json summary = json::object();
    const std::uint64_t probes = series.size();
    const std::uint64_t up = static_cast<std::uint64_t>(
        std::count_if(series.begin(), series.end(), [](const ProbeResult& p) { return p.ok; }));
    summary["probes"] = probes;
    summary["up"] = up;
    summary["down"] = probes - up;
    // Keeps the same keys as a filled summary, with nulls, and returns before the division by the
    // number of probes and the reads of back().
    if (series.empty()) {
        for (const char* name : {"up_pct", "up_now", "since_ms", "latency", "drops", "last_status",
                                 "last_expect_ok"}) {
            summary[name] = nullptr;
        }
        return summary;
    }

    const double share = static_cast<double>(up) / static_cast<double>(probes);
    // Halves away from zero; written as a floating-point number.
    summary["up_pct"] = std::round(share * 100.0);
    summary["up_now"] = series.back().ok;
    summary["since_ms"] = newest_run_start(series);

    std::optional<std::uint64_t> min;
    std::optional<std::uint64_t> max;
    std::uint64_t sum = 0;
    std::uint64_t measured = 0;
    std::uint64_t drops = 0;
    for (std::size_t i = 0; i < series.size(); ++i) {
        // Counts only steps from up to down: up, down, down, up, down gives 2. A series that
        // begins down does not count that outage, because its start is not in the window.
        if (i > 0 && series[i - 1].ok && !series[i].ok) ++drops;
        if (!series[i].ms) continue;
        const auto ms = *series[i].ms;
        // value_or(ms) makes the first measured latency the starting value, so no artificial
        // initial number can end up in the result.
        min = std::min(min.value_or(ms), ms);
        max = std::max(max.value_or(ms), ms);
        sum += ms;
        ++measured;
    }
    // The average is an integer division that drops the fraction: 10 and 11 give 10. Without a
    // single measurement there is nothing to divide by, and the latency is null.
    summary["latency"] =
        measured == 0 ? json(nullptr) : json{{"min", *min}, {"avg", sum / measured}, {"max", *max}};
    summary["drops"] = drops;
    summary["last_status"] = optional_json(series.back().status);
    summary["last_expect_ok"] = optional_json(series.back().expect_ok);
    return summary;
}

// Walks the series once and opens a new run at each change of state. For up@1000, up@16000,
// down@31000, up@46000 it yields down at 31000 after 30000 ms and up at 46000 after 15000 ms. The
// first run is measured from the oldest record given, so its duration may be cut short.
std::vector<MonitorTransition> monitor_transitions(const std::vector<ProbeResult>& series,
                                                   std::size_t keep) {
    std::vector<MonitorTransition> transitions;
    if (series.size() < 2) return transitions;
    bool state = series.front().ok;
    std::uint64_t start = series.front().ts_ms;
    for (std::size_t i = 1; i < series.size(); ++i) {
        const auto& probe = series[i];
        if (probe.ok == state) continue;
        transitions.push_back(MonitorTransition{
            .at_ms = probe.ts_ms, .up = probe.ok, .lasted_ms = since(probe.ts_ms, start)});
        state = probe.ok;
        start = probe.ts_ms;
    }
    // Drops from the front, so the newest `keep` transitions remain, still oldest first. The size
    // test is needed because the subtraction would otherwise point before the beginning.
    if (transitions.size() > keep)
        transitions.erase(transitions.begin(),
                          transitions.end() - static_cast<std::ptrdiff_t>(keep));
    return transitions;
}

// The list given may be older than the table: a target removed since then is still listed, with a
// summary of nulls and empty arrays.
json monitor_targets_json(const std::vector<MonitorTarget>& targets, MonitorTable& table) {
    json list = json::array();
    for (const auto& target : targets) {
        json value = json::object();
        value["id"] = target.id;
        value["host"] = target.host;
        value["port"] = target.port;
        value["path"] = optional_json(target.path);
        // Three separate reads, each under its own short hold of the table lock.
        value["summary"] =
            monitor_summary_json(monitor_series_tail(target.id, MONITOR_SERIES_MAX, table));
        value["transitions"] = monitor_transitions(
            monitor_series_tail(target.id, MONITOR_SERIES_MAX, table), MONITOR_TRANSITIONS_SHOWN);
        value["series"] = monitor_series_tail(target.id, MONITOR_SERIES_MAX, table);
        list.push_back(std::move(value));
    }
    return list;
}

json monitors_status_json(MonitorTable& table) {
    json body = json::object();
    body["ok"] = true;
    body["interval_secs"] = MONITOR_INTERVAL.count();
    body["series_max"] = MONITOR_SERIES_MAX;
    body["targets"] = monitor_targets_json(monitor_targets_snapshot(table), table);
    return body;
}

// Meant to follow record_probe, so that the summary includes the probe shown beside it. The
// expected text is looked up again and is null if the target has gone.
json probe_report_json(std::string_view id, const ProbeResult& probe, MonitorTable& table) {
    std::optional<std::string> expect;
    for (const auto& target : monitor_targets_snapshot(table)) {
        if (target.id != id) continue;
        expect = target.expect;
        break;
    }
    json report = json::object();
    // Says that the request was carried out; whether the target is up is in the "ok" inside
    // "probe".
    report["ok"] = true;
    report["probe"] = probe;
    report["expect"] = optional_json(expect);
    report["summary"] = monitor_summary_json(monitor_series_tail(id, MONITOR_SERIES_MAX, table));
    return report;
}

// ---- Probing ----

asio::awaitable<ProbeResult> probe_target(MonitorTarget target) {
    if (!target.path) co_return co_await tcp_probe(target);
    co_return co_await http_probe(target);
}

// Copies the target out before waiting, so neither a lock nor a reference into the table is held
// during the probe. An unknown id gives an empty result, distinct from a probe that failed.
asio::awaitable<std::optional<ProbeResult>> probe_target(std::string id, MonitorTable& table) {
    std::optional<MonitorTarget> found;
    for (auto& target : monitor_targets_snapshot(table)) {
        if (target.id != id) continue;
        found = std::move(target);
        break;
    }
    if (!found) co_return std::nullopt;
    co_return co_await probe_target(*found);
}

// Targets are probed one after another and the pause follows the round, so the time between two
// probes of a target is the interval plus the time the round takes. The first round starts at
// once. The loop has no exit of its own, and `table` is held by reference and must outlive it.
asio::awaitable<void> monitor_probe_loop(MonitorTable& table, MonitorSleep sleep) {
    for (;;) {
        for (const auto& target : monitor_targets_snapshot(table)) {
            // Looked up again: a target removed or replaced since the snapshot is skipped or
            // probed as it stands now.
            const auto probe = co_await probe_target(target.id, table);
            if (probe) record_probe(target.id, *probe, table);
        }
        co_await sleep(MONITOR_INTERVAL);
    }
}

// Returns at once and leaves the loop running detached. Each call starts another loop over the
// same table, which would double the records, so one call per process is enough.
void spawn_monitor_task(const asio::any_io_executor& executor) {
    asio::co_spawn(executor, monitor_probe_loop(monitor_table(), timer_sleep), asio::detached);
}

}  // namespace tarnwick
