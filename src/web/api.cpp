// The JSON API's dispatcher and the status route.
#include "web/api.h"

#include <exception>

#include <spdlog/logger.h>

#include "agent.h"
#include "command-core/config.h"
#include "json_text.h"
#include "logging.h"
#include "metrics.h"
#include "monitor.h"
#include "plugins/mod.h"
#include "plugins/playwright/manager.h"
#include "plugins/update/channels.h"
#include "relay.h"
#include "run_journal.h"
#include "text.h"
#include "text_file.h"
#include "tunnel.h"
#include "web/gateway.h"
#include "web/routes.h"

namespace tarnwick::web {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view TOOLS_PREFIX = "/api/tools/";

json relay_json(const WebState& state) {
    const RelayStatus relay = state.relay ? state.relay->snapshot() : RelayStatus{};
    json out = json::object();
    out["configured"] = relay.configured;
    out["connected"] = relay.connected();
    out["consecutive_failures"] = relay.consecutive_failures;
    out["last_error"] = relay.last_error ? json(*relay.last_error) : json(nullptr);
    out["last_ok_ms"] = relay.last_ok_ms ? json(*relay.last_ok_ms) : json(nullptr);
    return out;
}

json serial_ports_json(const WebState& state) {
    json out = json::array();
    if (!state.serial) return out;
    for (const auto& port : terminal::list_open_ports(*state.serial)) {
        out.push_back(
            {{"baud_rate", port.baud_rate}, {"id", port.id}, {"port_name", port.port_name}});
    }
    return out;
}

std::size_t live_pending_approvals(const std::vector<terminal::SessionInfo>& sessions) {
    std::size_t count = 0;
    for (const auto& info : sessions)
        if (info.pending_approval) ++count;
    return count;
}

asio::awaitable<ApiReply> update_status(const WebState& state) {
    const auto download_url = server_config_snapshot(state.shared_config).platform.download_url;
    json reply = co_await update::update_check(download_url);
    co_return reply;
}

asio::awaitable<ApiReply> gateway(const WebState& state, std::string_view body) {
    const TunnelProvisioner provision = provision_tunnel;
    const std::string text(body);
    GatewayReply reply = co_await gateway_connect(text, state.shared_config, provision);
    if (reply.status == 200) co_return std::move(reply.body);
    co_return web_response(reply.status, "application/json", compact_json(reply.body));
}

// Handlers run inside this guard: whatever escapes one becomes the coded "internal" error, so
// that no handler can take the request, or the agent, down with it.
asio::awaitable<ApiReply> run_route(const WebState& state, std::uint8_t id, std::string_view path,
                                    const std::optional<std::string>& query, std::string_view body,
                                    const PeerDeparture& departed) {
    switch (id) {
        case route::SPEC:
            co_return api_spec(state);
        case route::STATUS:
            co_return api_status(state);
        case route::SESSIONS:
            co_return api_sessions(state);
        case route::SESSION_DETAIL:
            co_return api_session_detail(state, path);
        case route::LOGS:
            co_return api_logs(state);
        case route::BOOTS:
            co_return api_boots(state);
        case route::VITALS_HISTORY:
            co_return api_vitals_history();
        case route::UPDATE:
            co_return co_await update_status(state);
        case route::MONITORS:
            co_return monitors_status_json();
        case route::MARK_EXIT:
            co_return api_mark_exit(state, body);
        case route::MONITORS_ADD:
            co_return api_monitors_add(state, body);
        case route::MONITORS_REMOVE:
            co_return api_monitors_remove(state, body);
        case route::MONITORS_PROBE:
            co_return co_await api_monitors_probe(state, body);
        case route::SESSION_CONTROL:
        case route::SESSION_APPROVAL:
        case route::SESSION_GRANTS: {
            auto parsed = parse_session_id(path);
            if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
            const std::string& session = std::get<std::string>(parsed);
            if (id == route::SESSION_CONTROL) co_return api_session_control(state, session, body);
            if (id == route::SESSION_APPROVAL) co_return api_session_approval(state, session, body);
            co_return api_session_grants(state, session, body);
        }
        case route::EVENTS_POLL: {
            const auto after = query_param(query, "after");
            co_return api_events_poll(state, after ? parse_u64_decimal(*after).value_or(0) : 0);
        }
        case route::SETTINGS_GET:
            co_return co_await api_settings_get(state);
        case route::SETTINGS_PUT:
            co_return api_settings_put(state, body);
        case route::GATEWAY_CONNECT:
            co_return co_await gateway(state, body);
        case route::PLUGINS_STATUS:
            co_return co_await api_plugins_status(state);
        case route::PLAYWRIGHT_START:
            co_return co_await api_playwright_start(state);
        case route::PLAYWRIGHT_STOP:
            co_return co_await api_playwright_stop(state);
        case route::TOOL_CALL:
            co_return co_await api_tool_call(state, path.substr(TOOLS_PREFIX.size()), body,
                                             departed);
        default:
            co_return not_found_value();
    }
}

}  // namespace

json not_found_value() {
    return json{{"error", "not found"}, {"ok", false}};
}

std::expected<json, std::string> parse_json_body(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const json::exception& e) {
        // The reader quotes what it last read, which may be the very bytes that broke it.
        return std::unexpected(utf8_lossy(e.what()));
    }
}

asio::awaitable<ApiReply> api_dispatch(const WebState& state, std::string_view method,
                                       std::string_view path,
                                       const std::optional<std::string>& query,
                                       std::string_view body, PeerDeparture departed) {
    const std::uint8_t id = match_route(method, path);
    if (id > LAST_API_ROUTE) co_return not_found_value();
    std::string failure;
    try {
        co_return co_await run_route(state, id, path, query, body, departed);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    component_logger("web")->error("{} {} failed: {}", method, path, failure);
    co_return json{{"code", "internal"}, {"error", "Internal error: " + failure}, {"ok", false}};
}

std::optional<json> read_boxed_versions(const WebState& state) {
    auto text = read_text_file(state.install_dir / "etc" / "boxed-versions.json");
    if (!text) return std::nullopt;
    json value = json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> read_release_file(const WebState& state) {
    auto text = read_text_file(state.install_dir / "etc" / ".tarnwick-release");
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

json StatusFileSnapshot::values(const WebState& state, Clock::time_point now) {
    std::shared_ptr<const json> held;
    {
        std::lock_guard lock(mutex_);
        if (read_at_ && now >= *read_at_ && now - *read_at_ < MAX_AGE &&
            install_dir_.native() == state.install_dir.native() &&
            data_dir_.native() == state.data_dir.native())
            held = values_;
    }
    if (held) return *held;
    // Read outside the lock: a slow disk holds up no other status request behind it.
    json out = json::object();
    if (auto last = read_last_boot(state.data_dir)) {
        out["last_boot"] = last->verdict;
        if (last->kind) out["last_boot_kind"] = boot_kind_word(*last->kind);
    }
    if (auto release = read_release_file(state)) out["release"] = *release;
    if (auto boxed = read_boxed_versions(state)) out["boxed_versions"] = std::move(*boxed);
    auto fresh = std::make_shared<const json>(out);
    std::lock_guard lock(mutex_);
    install_dir_ = state.install_dir;
    data_dir_ = state.data_dir;
    read_at_ = now;
    values_ = std::move(fresh);
    return out;
}

json api_status(const WebState& state) {
    json serial_ports = serial_ports_json(state);
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - state.started_at);
    const auto sessions = state.sessions.list_sessions();
    json relay = relay_json(state);
    const std::size_t pending = live_pending_approvals(state.sessions.list_sessions());
    const auto vitals = metrics_latest();

    const Config config = server_config_snapshot(state.shared_config);
    json out = json::object();
    out["ok"] = true;
    out["version"] = AGENT_VERSION;
    out["relay"] = std::move(relay);
    out["host"] = config.server.host;
    out["config_path"] = (state.install_dir / "etc" / "config.yaml").string();
    out["port"] = config.server.port;
    out["uptime_secs"] = uptime.count() > 0 ? static_cast<std::uint64_t>(uptime.count()) : 0;
    out["live_sessions"] = sessions.size();
    out["serial_ports"] = std::move(serial_ports);
    if (pending != 0) out["pending_approvals"] = pending;
    static StatusFileSnapshot files;
    json file_values = files.values(state, std::chrono::steady_clock::now());
    for (auto& [key, value] : file_values.items()) out[key] = std::move(value);
    if (vitals) {
        if (vitals->cpu_pct) out["cpu_pct"] = *vitals->cpu_pct;
        if (vitals->mem_pct) out["mem_pct"] = *vitals->mem_pct;
        if (vitals->mem_total_mb) out["mem_total_mb"] = *vitals->mem_total_mb;
    }
    if (config.server.proxy_secret) out["proxy_secret"] = *config.server.proxy_secret;
    return out;
}

}  // namespace tarnwick::web
