// The least form of the monitor, vitals, memory and Playwright services the web API calls.
#include "web/pending_services.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "atomic.h"
#include "filelog.h"
#include "text.h"
#include "text_file.h"

namespace tarnwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto PROBE_TIMEOUT = std::chrono::seconds(3);
constexpr auto PORT_TEST_TIMEOUT = std::chrono::seconds(2);
constexpr std::size_t EXPECT_SEARCH_BYTES = 262'144;
constexpr std::size_t TRANSITIONS_SHOWN = 20;
constexpr std::size_t HOST_MAX_BYTES = 253;
constexpr std::size_t EXPECT_MAX_BYTES = 200;
constexpr std::string_view MONITORS_FILE = "monitors.json";

struct MonitorEntry {
    MonitorTarget target;
    std::deque<ProbeResult> series;
};

struct MonitorTable {
    std::mutex mutex;
    std::vector<MonitorEntry> entries;
};

MonitorTable& monitor_table() {
    static MonitorTable table;
    return table;
}

std::uint64_t now_ms() {
    return unix_millis(std::chrono::system_clock::now());
}

json optional_json(const auto& value) {
    return value ? json(*value) : json(nullptr);
}

std::string monitor_id(const MonitorTarget& target) {
    std::string host;
    for (char c : target.host) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') ||
                          lower == '.' || lower == ':' || lower == '-';
        host += kept ? lower : '_';
    }
    return fmt::format("{}:{}{}", host, target.port, target.path.value_or(""));
}

// Rewrites monitors.json from the table; the caller holds the table's lock.
std::optional<std::string> save_monitors_locked(const std::filesystem::path& data_dir,
                                                const MonitorTable& table) {
    json targets = json::array();
    for (const auto& entry : table.entries) targets.push_back(entry.target);
    auto written = atomic_write_with_dirs(data_dir / MONITORS_FILE, targets.dump(2));
    if (!written) return written.error().message;
    return std::nullopt;
}

json summary_json(const std::deque<ProbeResult>& series) {
    json out = {{"probes", series.size()}};
    if (series.empty()) {
        for (const char* key :
             {"up_pct", "up_now", "since_ms", "latency", "drops", "last_status", "last_expect_ok"})
            out[key] = nullptr;
        out["up"] = 0;
        out["down"] = 0;
        return out;
    }
    std::uint64_t up = 0, drops = 0, latency_sum = 0, latency_n = 0;
    std::uint64_t latency_min = UINT64_MAX, latency_max = 0;
    for (std::size_t i = 0; i < series.size(); ++i) {
        if (series[i].ok) ++up;
        if (i > 0 && series[i - 1].ok && !series[i].ok) ++drops;
        if (series[i].ms) {
            latency_min = std::min(latency_min, *series[i].ms);
            latency_max = std::max(latency_max, *series[i].ms);
            latency_sum += *series[i].ms;
            ++latency_n;
        }
    }
    const ProbeResult& newest = series.back();
    std::size_t run_start = series.size() - 1;
    while (run_start > 0 && series[run_start - 1].ok == newest.ok) --run_start;
    const double n = static_cast<double>(series.size());
    out["up"] = up;
    out["down"] = series.size() - up;
    out["up_pct"] = std::round(static_cast<double>(up) / n * 100.0);
    out["up_now"] = newest.ok;
    out["since_ms"] = series[run_start].ts_ms;
    out["latency"] =
        latency_n == 0
            ? json(nullptr)
            : json{{"avg", latency_sum / latency_n}, {"max", latency_max}, {"min", latency_min}};
    out["drops"] = drops;
    out["last_status"] = optional_json(newest.status);
    out["last_expect_ok"] = optional_json(newest.expect_ok);
    return out;
}

json transitions_json(const std::deque<ProbeResult>& series) {
    json all = json::array();
    if (series.size() < 2) return all;
    bool state = series.front().ok;
    std::uint64_t since = series.front().ts_ms;
    for (const auto& probe : series) {
        if (probe.ok == state) continue;
        const std::uint64_t lasted = probe.ts_ms > since ? probe.ts_ms - since : 0;
        all.push_back({{"at_ms", probe.ts_ms}, {"lasted_ms", lasted}, {"up", probe.ok}});
        state = probe.ok;
        since = probe.ts_ms;
    }
    if (all.size() <= TRANSITIONS_SHOWN) return all;
    return json(std::vector<json>(all.end() - TRANSITIONS_SHOWN, all.end()));
}

bool has_space_or_slash(std::string_view text, bool slashes) {
    return std::ranges::any_of(text, [slashes](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
               (slashes && (c == '/' || c == '\\'));
    });
}

asio::awaitable<std::optional<tcp::socket>> connect_within(std::string host, std::uint16_t port,
                                                           std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    asio::steady_timer timer(executor, limit);
    auto connect = [&]() -> asio::awaitable<bool> {
        auto [ec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port),
                                                               asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        auto [connect_ec, endpoint] =
            co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
        co_return !connect_ec;
    };
    auto connecting = connect();
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(connecting) || std::move(waiting));
    if (outcome.index() == 0 && std::get<0>(outcome)) co_return std::move(socket);
    co_return std::nullopt;
}

asio::awaitable<ProbeResult> http_probe(const MonitorTarget& target, tcp::socket socket,
                                        std::chrono::steady_clock::time_point started) {
    ProbeResult result;
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(PROBE_TIMEOUT - (std::chrono::steady_clock::now() - started));
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, *target.path, 11};
    request.set(bhttp::field::host, fmt::format("{}:{}", target.host, target.port));
    request.set(bhttp::field::connection, "close");
    auto [write_ec, written] =
        co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return result;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(EXPECT_SEARCH_BYTES);
    auto [read_ec, read] =
        co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_ec && read_ec != bhttp::error::body_limit && !parser.is_header_done())
        co_return result;
    result.ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count());
    result.status = static_cast<std::uint16_t>(parser.get().result_int());
    result.ok = *result.status < 500;
    if (target.expect) {
        const std::string body = utf8_lossy(parser.get().body());
        result.expect_ok = body.find(*target.expect) != std::string::npos;
        result.ok = result.ok && *result.expect_ok;
    }
    co_return result;
}

}  // namespace

std::optional<VitalsSample> metrics_latest() {
    return std::nullopt;
}

std::vector<VitalsSample> metrics_history() {
    return {};
}

void to_json(json& j, const MonitorTarget& target) {
    j = json{{"expect", optional_json(target.expect)},
             {"host", target.host},
             {"id", target.id},
             {"path", optional_json(target.path)},
             {"port", target.port}};
}

void to_json(json& j, const ProbeResult& probe) {
    j = json{{"expect_ok", optional_json(probe.expect_ok)},
             {"ms", optional_json(probe.ms)},
             {"ok", probe.ok},
             {"status", optional_json(probe.status)},
             {"ts_ms", probe.ts_ms}};
}

json monitors_status_json() {
    auto& table = monitor_table();
    json targets = json::array();
    std::lock_guard lock(table.mutex);
    for (const auto& entry : table.entries) {
        targets.push_back(
            {{"host", entry.target.host},
             {"id", entry.target.id},
             {"path", optional_json(entry.target.path)},
             {"port", entry.target.port},
             {"series", json(std::vector<ProbeResult>(entry.series.begin(), entry.series.end()))},
             {"summary", summary_json(entry.series)},
             {"transitions", transitions_json(entry.series)}});
    }
    return json{{"interval_secs", MONITOR_INTERVAL_SECS},
                {"ok", true},
                {"series_max", MONITOR_SERIES_MAX},
                {"targets", std::move(targets)}};
}

std::expected<MonitorTarget, std::string> validate_monitor_target(std::string_view host,
                                                                  std::uint64_t port,
                                                                  std::string_view path,
                                                                  std::string_view expect) {
    if (port == 0) return std::unexpected("0 is not a port");
    if (port > 65535) return std::unexpected(fmt::format("{} is not a port", port));
    host = trim_unicode(host);
    if (host.empty()) return std::unexpected("a host is required (an IP address or a name)");
    if (host.size() > HOST_MAX_BYTES)
        return std::unexpected("that host name is longer than DNS allows");
    if (has_space_or_slash(host, true))
        return std::unexpected("a host cannot contain spaces or slashes");
    path = trim_unicode(path);
    if (has_space_or_slash(path, false)) return std::unexpected("a path cannot contain spaces");
    if (path.starts_with("http://") || path.starts_with("https://"))
        return std::unexpected(
            R"(give the path only ("/status") — the host and port are their own fields)");
    expect = trim_unicode(expect);
    if (expect.size() > EXPECT_MAX_BYTES)
        return std::unexpected("the expected text is too long (200 characters is the limit)");
    if (!expect.empty() && path.empty())
        return std::unexpected(
            R"(an expected text needs an HTTP path to read — add one (e.g. "/"))");
    MonitorTarget target;
    target.host = std::string(host);
    target.port = static_cast<std::uint16_t>(port);
    if (!path.empty())
        target.path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    if (!expect.empty()) target.expect = std::string(expect);
    return target;
}

std::expected<MonitorAdded, std::string> add_monitor(const std::filesystem::path& data_dir,
                                                     MonitorTarget target) {
    target.id = monitor_id(target);
    auto& table = monitor_table();
    std::lock_guard lock(table.mutex);
    auto it = std::ranges::find(table.entries, target.id,
                                [](const MonitorEntry& e) { return e.target.id; });
    if (it != table.entries.end()) {
        it->target = target;
    } else {
        if (table.entries.size() >= MONITOR_TARGETS_MAX)
            return std::unexpected(
                fmt::format("this device watches at most {} targets", MONITOR_TARGETS_MAX));
        table.entries.push_back(MonitorEntry{target, {}});
    }
    return MonitorAdded{std::move(target), save_monitors_locked(data_dir, table)};
}

MonitorRemoved remove_monitor(const std::filesystem::path& data_dir, std::string_view id) {
    auto& table = monitor_table();
    std::lock_guard lock(table.mutex);
    const auto removed =
        std::erase_if(table.entries, [id](const MonitorEntry& e) { return e.target.id == id; });
    if (removed == 0) return {};
    return MonitorRemoved{true, save_monitors_locked(data_dir, table)};
}

std::vector<MonitorTarget> monitor_targets_snapshot() {
    auto& table = monitor_table();
    std::lock_guard lock(table.mutex);
    std::vector<MonitorTarget> out;
    for (const auto& entry : table.entries) out.push_back(entry.target);
    return out;
}

asio::awaitable<ProbeResult> probe_target(MonitorTarget target) {
    const auto started = std::chrono::steady_clock::now();
    auto socket = co_await connect_within(
        target.host, target.port,
        std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_TIMEOUT));
    ProbeResult result;
    if (socket && !target.path) {
        result.ok = true;
        result.ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count());
    } else if (socket) {
        result = co_await http_probe(target, std::move(*socket), started);
    }
    result.ts_ms = now_ms();
    co_return result;
}

void record_probe(std::string_view id, const ProbeResult& probe) {
    auto& table = monitor_table();
    std::lock_guard lock(table.mutex);
    for (auto& entry : table.entries) {
        if (entry.target.id != id) continue;
        entry.series.push_back(probe);
        if (entry.series.size() > MONITOR_SERIES_MAX) entry.series.pop_front();
        return;
    }
}

json probe_report_json(std::string_view id, const ProbeResult& probe) {
    auto& table = monitor_table();
    std::lock_guard lock(table.mutex);
    json expect = nullptr;
    json summary = summary_json({});
    for (const auto& entry : table.entries) {
        if (entry.target.id != id) continue;
        expect = optional_json(entry.target.expect);
        summary = summary_json(entry.series);
    }
    return json{
        {"expect", std::move(expect)}, {"ok", true}, {"probe", probe}, {"summary", summary}};
}

void enforce_memory_limits(MemoryStore& store) {
    std::lock_guard lock(store.mutex_);
}

std::uint64_t memory_live_count(const MemoryStore& store) {
    std::lock_guard lock(store.mutex_);
    return store.live_count_;
}

std::uint64_t memory_live_bytes(const MemoryStore& store) {
    std::lock_guard lock(store.mutex_);
    return store.live_bytes_;
}

asio::awaitable<std::variant<json, http::Response>> playwright_start(PlaywrightManager&) {
    if (co_await playwright_port_open()) {
        co_return json{{"external", true},
                       {"ok", true},
                       {"port", PLAYWRIGHT_PORT},
                       {"status", "already_running"}};
    }
    http::Response response{bhttp::status::internal_server_error, 11};
    response.set(bhttp::field::content_type, "application/json");
    response.body() = json{
        {"error", "the Playwright MCP server is not available in this build"},
        {"ok", false}}.dump();
    response.prepare_payload();
    co_return response;
}

asio::awaitable<bool> playwright_port_open() {
    auto socket = co_await connect_within(
        "127.0.0.1", PLAYWRIGHT_PORT,
        std::chrono::duration_cast<std::chrono::milliseconds>(PORT_TEST_TIMEOUT));
    co_return socket.has_value();
}

}  // namespace tarnwick
