// The JSON API's dispatcher and the status route.
#include "web/api.h"

#include <exception>
#include <iterator>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include <spdlog/logger.h>

#include "async/blocking.h"
#include "command-core/config.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/text_file.h"
#include "life/agent_version.h"
#include "life/metrics.h"
#include "life/run_journal.h"
#include "plugins/mod.h"
#include "plugins/monitor/monitor.h"
#include "plugins/playwright/manager.h"
#include "plugins/update/channels.h"
#include "remote/relay.h"
#include "remote/tunnel.h"
#include "text/text.h"
#include "web/gateway.h"
#include "web/routes.h"

namespace tarnwick::web {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Answers API requests in two stages. A request is first matched to a numeric route id; routes
// that only read what is already held are answered directly, and the others fall through to a
// coroutine that may wait. Both stages turn an escaped exception into the same logged error value.
// The status reply is assembled as text from sessions, vitals, relay state, configuration and a
// short-lived cache of file values, which is shared between requests and guarded by a mutex.
constexpr std::string_view TOOLS_PREFIX = "/api/tools/";
/// Room for a status reply without serial ports or boxed versions.
constexpr std::size_t STATUS_TEXT_RESERVE = 512;

// The status reply is written as text in one go: it is the route polled most, and a JSON tree
// built only to be written out costs more than the rest of its request. Values go through the
// same writer as every reply (compact, invalid UTF-8 replaced); keys are added in ascending
// byte order, which is the order every reply's objects have.
class ObjectText {
  public:
    explicit ObjectText(std::string& out) : out_(out) {}
    ObjectText(const ObjectText&) = delete;
    ObjectText& operator=(const ObjectText&) = delete;
    // The opening brace is written by the first key, so an object without members must write both
    // braces here. The text is complete JSON only once this object has been destroyed, so its
    // scope decides where the closing brace lands.
    ~ObjectText() { out_ += first_ ? "{}" : "}"; }

    /// Starts the member `name`; its value follows.
    std::string& key(std::string_view name) {
        // The name is appended without escaping, so it must hold nothing that JSON would escape.
        // The returned reference is the whole output buffer: the caller has to append exactly one
        // value before the next key.
        out_ += first_ ? "{\"" : ",\"";
        first_ = false;
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void add(std::string_view name, const json& value) { key(name) += compact_json(value); }
    // Going through json gives the text its quotes and escapes. Pass a string_view explicitly, as
    // the callers do: a bare string literal would prefer the bool overload, because pointer to
    // bool is a built-in conversion, and would be written as true.
    void add(std::string_view name, std::string_view text) { add(name, json(text)); }
    // Narrower integers must be widened by the caller, since a 16-bit value converts equally well
    // to this overload and to bool, and the call would be ambiguous.
    void add(std::string_view name, std::uint64_t number) {
        fmt::format_to(std::back_inserter(key(name)), "{}", number);
    }
    void add(std::string_view name, bool flag) { key(name) += flag ? "true" : "false"; }

  private:
    std::string& out_;
    bool first_ = true;
};

void write_relay(std::string& out, const WebState& state) {
    // Without a relay a default status is written, so the reply has the same five keys either way.
    const RelayStatus relay = state.relay ? state.relay->snapshot() : RelayStatus{};
    ObjectText object(out);
    object.add("configured", relay.configured);
    object.add("connected", relay.connected());
    object.add("consecutive_failures", std::uint64_t{relay.consecutive_failures});
    if (relay.last_error) {
        object.add("last_error", std::string_view(*relay.last_error));
    } else {
        // The null is appended raw, which keeps the key present when there is no error; passing it
        // as text would produce a quoted string.
        object.key("last_error") += "null";
    }
    if (relay.last_ok_ms) {
        object.add("last_ok_ms", *relay.last_ok_ms);
    } else {
        object.key("last_ok_ms") += "null";
    }
}

void write_serial_ports(std::string& out, const std::vector<terminal::OpenSerialPort>& ports) {
    out += '[';
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) out += ',';
        // Destroyed at the end of each pass, which writes this entry's closing brace before the
        // next comma or the final bracket. Two ports give [{...},{...}], none gives [].
        ObjectText port(out);
        port.add("baud_rate", std::uint64_t{ports[i].baud_rate});
        port.add("id", std::string_view(ports[i].id));
        port.add("port_name", std::string_view(ports[i].port_name));
    }
    out += ']';
}

// Counts sessions that have an approval pending, so a session adds at most one.
std::size_t live_pending_approvals(const std::vector<terminal::SessionInfo>& sessions) {
    std::size_t count = 0;
    for (const auto& info : sessions)
        if (info.pending_approval) ++count;
    return count;
}

asio::awaitable<ApiReply> update_status(const WebState& state) {
    // Held in the coroutine's own frame, so the URL stays valid across the wait even if the
    // configuration changes meanwhile.
    const auto download_url = server_config_snapshot(state.shared_config).platform.download_url;
    json reply = co_await update::update_check(download_url);
    co_return reply;
}

asio::awaitable<ApiReply> gateway(const WebState& state, std::string_view body) {
    const TunnelProvisioner provision = provision_tunnel;
    const std::string text(body);
    GatewayReply reply = co_await gateway_connect(text, state.shared_config, provision);
    // Success hands back the bare JSON value; any other status needs a full response, because the
    // value alone has no place for the code.
    if (reply.status == 200) co_return std::move(reply.body);
    co_return web_response(reply.status, "application/json", compact_json(reply.body));
}

// The handlers of the routes that answer without waiting for anything (they read what the
// agent holds), and not found for ids of no route; nothing for the routes that wait.
std::optional<ApiReply> run_route_at_once(const WebState& state, std::uint8_t id,
                                          const std::optional<std::string>& query) {
    // Ids past the last API route are settled here, so in a dispatch they never reach run_route.
    if (id > LAST_API_ROUTE) return not_found_value();
    switch (id) {
        case route::SPEC:
            return api_spec(state);
        case route::STATUS:
            return api_status(state);
        case route::SESSIONS:
            return api_sessions(state);
        case route::LOGS:
            return api_logs(state);
        case route::BOOTS:
            return api_boots(state);
        case route::VITALS_HISTORY:
            return api_vitals_history();
        case route::MONITORS:
            return monitors_status_json();
        case route::EVENTS_POLL: {
            const auto after = query_param(query, "after");
            // A missing "after", or one that does not parse, counts as 0: after=17 polls from 17,
            // after=abc from 0.
            return api_events_poll(state, after ? parse_u64_decimal(*after).value_or(0) : 0);
        }
        default:
            // Tells api_dispatch to go on to run_route. Routes that need the request body also
            // belong there, even those that never wait, because this function is not given the
            // body.
            return std::nullopt;
    }
}

json internal_error_value(std::string_view method, std::string_view path,
                          const std::string& failure) {
    // Logged here because the caller returns the value like an ordinary reply, with nothing
    // further to mark the failure.
    component_logger("web")->error("{} {} failed: {}", method, path, failure);
    return json{{"code", "internal"}, {"error", "Internal error: " + failure}, {"ok", false}};
}

// Handlers run inside this guard: whatever escapes one becomes the coded "internal" error, so
// that no handler can take the request, or the agent, down with it.
asio::awaitable<ApiReply> run_route(const WebState& state, std::uint8_t id, std::string_view path,
                                    std::string_view body, const PeerDeparture& departed) {
    // The routes of run_route_at_once have no case here and would end as not found, so that
    // function has to be tried first.
    switch (id) {
        case route::UPDATE:
            co_return co_await update_status(state);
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
            // The refusal must be returned before the id is read: std::get would throw if the
            // variant held a response.
            if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
            const std::string& session = std::get<std::string>(parsed);
            if (id == route::SESSION_CONTROL) co_return api_session_control(state, session, body);
            if (id == route::SESSION_APPROVAL) co_return api_session_approval(state, session, body);
            co_return api_session_grants(state, session, body);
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
            // Relies on the matched path starting with the prefix of 11 characters:
            // "/api/tools/echo" gives "echo". The name is a view into the path, which must outlive
            // the call.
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

// An empty body is a syntax error here; callers that accept one check for it before calling.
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
    // A handler that threw in this stage has already become an error value, so it is returned and
    // not run again by run_route.
    if (auto at_once = api_dispatch_at_once(state, method, path, query))
        co_return std::move(*at_once);
    std::string failure;
    try {
        // Awaiting inside the try catches what a handler throws after suspending as well as
        // before. `departed` was taken by value, so the reference passed on stays valid
        // throughout.
        co_return co_await run_route(state, id, path, body, departed);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    co_return internal_error_value(method, path, failure);
}

std::optional<ApiReply> api_dispatch_at_once(const WebState& state, std::string_view method,
                                             std::string_view path,
                                             const std::optional<std::string>& query) {
    const std::uint8_t id = match_route(method, path);
    std::string failure;
    try {
        return run_route_at_once(state, id, query);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    return internal_error_value(method, path, failure);
}

std::optional<json> read_boxed_versions(const WebState& state) {
    auto text = read_text_file(state.install_dir / "etc" / "boxed-versions.json");
    if (!text) return std::nullopt;
    // With exceptions turned off, bad JSON yields a discarded value, which is tested next.
    json value = json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> read_release_file(const WebState& state) {
    auto text = read_text_file(state.install_dir / "etc" / ".tarnwick-release");
    if (!text) return std::nullopt;
    // A view into the text just read, hence the copy into a string on return.
    const std::string_view trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

json StatusFileSnapshot::values(const WebState& state, Clock::time_point now) {
    return *held(state, now);
}

std::shared_ptr<const json> StatusFileSnapshot::held(const WebState& state, Clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        // A caller whose `now` precedes the stored reading would get a negative age that passes as
        // fresh, so it reads again. For a reading at 10.0 s, 10.9 s is served from it and 11.0 s
        // is not.
        if (read_at_ && now >= *read_at_ && now - *read_at_ < MAX_AGE &&
            install_dir_.native() == state.install_dir.native() &&
            data_dir_.native() == state.data_dir.native())
            return values_;
    }
    // Read outside the lock: a slow disk holds up no other status request behind it.
    json out = json::object();
    if (auto last = read_last_boot(state.data_dir)) {
        out["last_boot"] = last->verdict;
        if (last->kind) out["last_boot_kind"] = boot_kind_word(*last->kind);
    }
    if (auto release = read_release_file(state)) out["release"] = *release;
    if (auto boxed = read_boxed_versions(state)) out["boxed_versions"] = std::move(*boxed);
    // Constant once shared: a request still holding the previous values keeps them unchanged when
    // they are replaced.
    auto fresh = std::make_shared<const json>(std::move(out));
    // Requests that find the reading stale together each read the files, and the last to store
    // wins. Folders, time and values change under one lock, so they always belong together.
    std::lock_guard lock(mutex_);
    install_dir_ = state.install_dir;
    data_dir_ = state.data_dir;
    read_at_ = now;
    values_ = fresh;
    return fresh;
}

http::Response api_status(const WebState& state) {
    const auto serial_ports = state.serial ? terminal::list_open_ports(*state.serial)
                                           : std::vector<terminal::OpenSerialPort>{};
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - state.started_at);
    // One listing serves both counts.
    const auto sessions = state.sessions.list_sessions();
    const std::size_t pending = live_pending_approvals(sessions);
    const auto vitals = metrics_latest();
    // One cache for all status requests, created on the first one.
    static StatusFileSnapshot files;
    // This pointer keeps the values alive while the lambda below hands out pointers into them.
    const auto file_values = files.held(state, std::chrono::steady_clock::now());
    const auto file_value = [&](std::string_view key) -> const json* {
        const auto it = file_values->find(key);
        return it == file_values->end() ? nullptr : &*it;
    };

    // The configuration's values, read under one lock.
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> proxy_secret;
    // Copied out so that the text is built after the lock is released.
    state.shared_config.read([&](const Config& config) {
        host = config.server.host;
        port = config.server.port;
        proxy_secret = config.server.proxy_secret;
    });

    std::string text;
    text.reserve(STATUS_TEXT_RESERVE);
    {
        // The block ends before the text is moved out, since only this object's destruction
        // appends the final brace.
        ObjectText out(text);
        // Nothing checks the key order, so a new member must be placed by hand; "last_boot"
        // precedes "last_boot_kind" because a prefix sorts first.
        if (const json* boxed = file_value("boxed_versions")) out.add("boxed_versions", *boxed);
        const std::string config_path = (state.install_dir / "etc" / "config.yaml").string();
        out.add("config_path", std::string_view(config_path));
        // A missing measurement drops only its own member.
        if (vitals && vitals->cpu_pct) out.add("cpu_pct", json(*vitals->cpu_pct));
        out.add("host", std::string_view(host));
        if (const json* last_boot = file_value("last_boot")) out.add("last_boot", *last_boot);
        if (const json* kind = file_value("last_boot_kind")) out.add("last_boot_kind", *kind);
        out.add("live_sessions", std::uint64_t{sessions.size()});
        if (vitals && vitals->mem_pct) out.add("mem_pct", json(*vitals->mem_pct));
        if (vitals && vitals->mem_total_mb) out.add("mem_total_mb", *vitals->mem_total_mb);
        out.add("ok", true);
        if (pending != 0) out.add("pending_approvals", std::uint64_t{pending});
        out.add("port", std::uint64_t{port});
        if (proxy_secret) out.add("proxy_secret", std::string_view(*proxy_secret));
        // The argument is evaluated first, so the key is in the buffer before the nested object
        // begins.
        write_relay(out.key("relay"), state);
        if (const json* release = file_value("release")) out.add("release", *release);
        write_serial_ports(out.key("serial_ports"), serial_ports);
        out.add("uptime_secs",
                uptime.count() > 0 ? static_cast<std::uint64_t>(uptime.count()) : std::uint64_t{0});
        out.add("version", std::string_view(AGENT_VERSION));
    }
    return web_response(200, "application/json", std::move(text));
}

}  // namespace tarnwick::web
