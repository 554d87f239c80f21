// The async main body and its helpers.
#include "agent/agent.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <spdlog/logger.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "agent/bootstrap.h"
#include "agent/maintenance.h"
#include "agent/self_register.h"
#include "async/blocking.h"
#include "async/cancellation_asio.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/paths.h"
#include "files/startup_log.h"
#include "life/metrics.h"
#include "life/run_journal.h"
#include "life/stop_request.h"
#include "mcp/endpoint.h"
#include "mcp/server.h"
#include "platform/agent_process.h"
#include "platform/memory.h"
#include "plugins/mod.h"
#include "plugins/monitor/monitor.h"
#include "plugins/playwright/desktop_relay.h"
#include "plugins/playwright/manager.h"
#include "plugins/tool_call.h"
#include "remote/relay.h"
#include "text/text.h"
#include "tools/terminal/idle.h"
#include "web/api.h"
#include "web/grant_redemptions.h"

namespace tarnwick {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return component_logger("agent");
}

// A line for the operator: standard output and the start-up log.
void announce(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    startup_log(text);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// The pause between two start attempts, cut short by a stop request: the next attempt then
// ends as a stop.
asio::awaitable<void> pause_unless_stopped(std::chrono::steady_clock::duration d) {
    (void)co_await sleep_or_cancelled(d, stop_request());
}

// Refreshes the run state every minute, so that the next start can tell a crash from a
// machine restart.
asio::awaitable<void> heartbeat_task(fs::path data, std::uint64_t started) {
    for (;;) {
        co_await sleep_for(HEARTBEAT_INTERVAL);
        co_await run_blocking([&] { run_state_heartbeat(data, started); });
    }
}

/// How long after start-up its one-off work (plugin set-up, first tasks) is taken as done.
constexpr std::chrono::seconds START_UP_SETTLE{3};
/// How long a stop waits for cancelled grant redemptions to end.
constexpr std::chrono::seconds GRANT_REDEMPTIONS_STOP_WAIT{2};
/// How long a stop waits for tool calls that have begun a change to end.
constexpr std::chrono::seconds TOOL_CHANGES_STOP_WAIT{2};
/// How often a stop looks whether what it waits for has ended.
constexpr std::chrono::milliseconds STOP_POLL{20};

// Waits while `busy` holds, for at most `limit`: a stop's wait for work it cannot cut short.
asio::awaitable<void> wait_while(const std::function<bool()>& busy,
                                 std::chrono::steady_clock::duration limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit;
         busy() && std::chrono::steady_clock::now() < until;)
        co_await sleep_for(STOP_POLL);
}

// Once start-up has settled, gives back the memory that only start-up used. Nothing waits for
// the release: a shutdown meanwhile leaves it no runtime to come back to.
asio::awaitable<void> release_start_up_memory_task() {
    co_await sleep_for(START_UP_SETTLE);
    asio::post(blocking_pool(), platform::release_start_up_pages);
}

// Registers the device with the management console on its schedule.
asio::awaitable<void> self_register_task(std::shared_ptr<ServerState> state) {
    co_await sleep_for(SELF_REGISTER_FIRST_DELAY);
    for (;;) {
        auto delay = co_await run_on_own_thread(
            [&] { return self_register_cycle(state->shared_config, hostname_file_path()); });
        co_await sleep_for(delay);
    }
}

// The Playwright start at boot, its failure as the error's display text.
asio::awaitable<Result<nlohmann::json>> boot_playwright(
    std::shared_ptr<PlaywrightManager> manager) {
    auto started = co_await playwright_start_at_boot(*manager);
    if (!started) co_return fail(started.error().to_string());
    co_return std::move(*started);
}

// The listen address: an IP literal stands for itself; a name goes to the resolver, whose first
// address is taken. Blocking.
Result<tcp::endpoint> resolve_listen_address_now(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(address, port);
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return fail(mcp::host_resolve_error(host, ec));
    if (results.empty()) return fail(fmt::format("host {} resolved to no addresses", host));
    return results.begin()->endpoint();
}

// The listen address of one attempt. A name is resolved on a thread of its own: the system
// resolver may wait on a name server for long, which the blocking pool must never do.
asio::awaitable<Result<tcp::endpoint>> resolve_listen_address(const std::string& host,
                                                              std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) co_return tcp::endpoint(address, port);
    auto resolve = [host, port] { return resolve_listen_address_now(host, port); };
    co_return co_await run_on_own_thread(std::move(resolve));
}

// A listener bound to `endpoint` and listening.
Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                    const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && platform::LISTENER_REUSE_ADDRESS) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error(ec.message()));
    return acceptor;
}

// Starts the relay poller when a relay is configured. It serves through this attempt's
// router and ends with the attempt, so at most one poller asks the relay at a time.
void start_relay(const asio::any_io_executor& executor, const Config& config,
                 const http::HttpHandler& router, const std::shared_ptr<ServerState>& state,
                 const CancellationToken& shutdown) {
    const auto& url = config.server.relay_url;
    if (!url || is_blank(*url)) return;
    std::string token = config.server.relay_token.value_or("");
    if (token.empty()) {
        component_logger("relay")->warn(
            "relay: relay_url is set but relay_token is empty — the relay will refuse every poll");
    }
    spawn_relay(executor, *url, std::move(token), router, state->relay, shutdown);
    state->relay->set_configured();
}

// One start attempt: resolve, configure the MCP endpoint, bind, serve until the shutdown
// token is cancelled; with a `held` listener, bound already, that listener is served. A failed
// attempt cancels its own token, so nothing it started keeps running beside the next attempt.
// A stop asked for before the attempt serves ends it as a stop: nothing more is started.
asio::awaitable<Result<void>> run_mcp_server(std::shared_ptr<ServerState> state, Config config,
                                             std::optional<tcp::acceptor> held) {
    auto executor = co_await asio::this_coro::executor;
    CancellationToken shutdown;
    mcp::ctrl_c_watcher(executor, shutdown);
    auto failed = [&](Error e) -> Result<void> {
        shutdown.cancel();
        return fail(std::move(e));
    };
    if (stop_request().is_cancelled()) co_return Result<void>{};

    std::optional<tcp::endpoint> endpoint;
    if (!held) {
        auto resolved = co_await resolve_listen_address(config.server.host, config.server.port);
        if (stop_request().is_cancelled()) co_return Result<void>{};
        if (!resolved) co_return failed(resolved.error());
        endpoint = *resolved;
    }

    auto service = mcp::make_mcp_service(state, shutdown);
    auto router = mcp::build_http_router(state, std::move(service));
    start_relay(executor, config, router, state, shutdown);

    if (!held) {
        auto bound = bind_listener(executor, *endpoint);
        if (!bound) co_return failed(bound.error());
        held.emplace(std::move(*bound));
    }
    tcp::acceptor acceptor = std::move(*held);
    boost::system::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return failed(Error(ec.message()));

    log()->info("Server:  http://{}/  (MCP: /mcp)", fmt::streamed(local));
    mcp::serve_task(executor, std::move(acceptor), std::move(router), shutdown);
    std::puts("  Server started. Press Ctrl+C to stop.");
    std::fflush(stdout);
    co_await wait_cancelled(shutdown);
    co_return Result<void>{};
}

}  // namespace

struct HeldListener {
    std::optional<tcp::acceptor> acceptor;
};

PreparedStart prepare_start(asio::io_context& io, fs::path config_path) {
    LoadedConfig loaded = load_config(config_path);
    Config config = std::move(loaded.config);
    log()->info("Config loaded from {}", config_path.string());
    auto listener = std::make_shared<HeldListener>();
    // A port that cannot be had now is left to the start attempts, which say why and retry.
    auto endpoint = resolve_listen_address_now(config.server.host, config.server.port);
    if (endpoint) {
        if (auto bound = bind_listener(io.get_executor(), *endpoint))
            listener->acceptor.emplace(std::move(*bound));
    }
    return PreparedStart{std::move(config_path), std::move(config), std::move(listener),
                         loaded.found_open};
}

fs::path default_config_path() {
    return exe_dir().empty() ? fs::path("config.yaml") : config_yaml_path();
}

CommandLine parse_command_line(const std::vector<std::string>& args, const fs::path& default_path) {
    CommandLine line;
    line.config_path = default_path;
    if (args.empty()) return line;
    if (args[0] == "--init") {
        line.mode = StartMode::Init;
        if (args.size() > 1) line.config_path = args[1];
        return line;
    }
    line.config_path = args[0];
    return line;
}

std::string client_config_line(std::string_view name, std::string_view host, std::uint16_t port) {
    const nlohmann::json url = fmt::format("http://{}:{}/mcp", host, port);
    const nlohmann::json key = std::string(name);
    // The token itself is never printed: the placeholder says where to find it.
    return fmt::format(
        R"(    {{ "mcpServers": {{ {}: {{ "type": "http", "url": {}, "headers": {{ "Authorization": "Bearer {}" }} }} }} }})",
        compact_json(key), compact_json(url), CLIENT_TOKEN_PLACEHOLDER);
}

asio::awaitable<Result<void>> start_with_retries(const ServerStartAttempt& attempt,
                                                 const StartRetrySleep& sleep) {
    Result<void> result;
    for (unsigned n = 1; n <= SERVER_START_ATTEMPTS; ++n) {
        result = co_await attempt();
        if (result) co_return result;
        startup_notice(
            fmt::format("  Server bind attempt {} failed: {}", n, result.error().message));
        startup_notice("  retrying in 3s...");
        co_await sleep(SERVER_RETRY_DELAY);
    }
    co_return result;
}

asio::awaitable<void> serve_with_retries(const ServerStartAttempt& attempt,
                                         const StartRetrySleep& sleep) {
    auto started = co_await start_with_retries(attempt, sleep);
    if (!started)
        pause_before_exit(fmt::format("Server failed to start after {} attempts: {}",
                                      SERVER_START_ATTEMPTS, started.error().message));
}

asio::awaitable<void> stop_plugins(const PluginRegistry& registry,
                                   std::chrono::steady_clock::time_point deadline) {
    for (auto it = registry.plugins.rbegin(); it != registry.plugins.rend(); ++it) {
        try {
            co_await (*it)->stop(deadline);
        } catch (const std::exception& e) {
            log()->warn("stopping plugin {} failed: {}", (*it)->id(), e.what());
        }
    }
}

asio::awaitable<void> async_main(PreparedStart start) {
    auto executor = co_await asio::this_coro::executor;
    const fs::path config_path = std::move(start.config_path);
    Config config = std::move(start.config);
    run_retention_sweep(config);
    close_orphaned_runs();

    announce(fmt::format("  Server: {}:{}", config.server.host, config.server.port));
    announce(fmt::format("  Name:   {}", config.server.name));
    if (start.config_found_open) {
        // On the console alone: the start-up log has it from the loader already.
        std::puts(("  " + open_config_warning(config_path)).c_str());
        std::fflush(stdout);
    }

    if (config.server.device_token) {
        platform::set_process_env("TARNWICK_DEVICE_TOKEN", *config.server.device_token);
    }

    const std::string host = config.server.host;
    const std::uint16_t port = config.server.port;
    const std::string name = config.server.name;
    auto state = build_plugin_registry(std::move(config));
    serve_desktop_view_relay_on(executor);

    const fs::path data = data_dir();
    const std::uint64_t started =
        read_run_state(data).transform([](auto s) { return s.started; }).value_or(0);
    asio::co_spawn(executor, heartbeat_task(data, started), asio::detached);
    spawn_vitals_sampler(executor);
    const auto load_watch_list = [&data] { load_monitors(data); };
    co_await run_blocking(load_watch_list);
    set_monitor_event_sink(event_sink_for(state->events));
    spawn_monitor_task(executor);
    mcp::register_event_publisher(event_sink_for(state->events));
    terminal::spawn_idle_sweeper(executor, state->sessions);
    asio::co_spawn(executor, self_register_task(state), asio::detached);
    state->shared_config.set_config_path(config_path);
    asio::co_spawn(executor, retention_task(state), asio::detached);
    PlaywrightBootStart boot_start = [manager = state->playwright] {
        return boot_playwright(manager);
    };
    asio::co_spawn(executor, playwright_boot_task(std::move(boot_start)), asio::detached);
    asio::co_spawn(executor, release_start_up_memory_task(), asio::detached);

    announce("");
    announce(fmt::format("  MCP server running on http://{}:{}/mcp", host, port));
    announce("  Claude Code config:");
    announce(client_config_line(name, host, port));
    announce("");
    announce("  Press Ctrl+C to stop.");
    announce("");
    log()->info("Starting MCP server...");

    // Named, not temporaries in the co_await: g++ 12 may destroy those twice.
    // The listener held since start-up serves the first attempt; later ones bind anew.
    const ServerStartAttempt attempt = [&] {
        std::optional<tcp::acceptor> held = std::exchange(start.listener->acceptor, std::nullopt);
        return run_mcp_server(state, server_config_snapshot(state->shared_config), std::move(held));
    };
    const StartRetrySleep pause = pause_unless_stopped;
    co_await serve_with_retries(attempt, pause);
    // The stop as a whole keeps to GRACEFUL_STOP_LIMIT, whatever calls are in flight.
    const auto stop_deadline = std::chrono::steady_clock::now() + GRACEFUL_STOP_LIMIT;
    // A grant's redemption waits on the console, which may never answer: it ends now, and the
    // requests waiting for it get their page at once.
    web::grant_redemptions().stop();
    // The API's direct tool calls end with the stop, as the MCP sessions' calls did, and are
    // answered that the agent is stopping.
    web::stop_tool_route();
    // A tool call that has begun a change (a file write, a store's append) is answered with
    // what it did: it ends before the plugins whose files and stores it uses are stopped.
    const std::function<bool()> changing = [] { return tool_changes_in_flight() > 0; };
    co_await wait_while(changing, TOOL_CHANGES_STOP_WAIT);
    // Sessions and connections end while the runtime still runs, so that every task waiting on
    // them finishes in its own order before the runtime stops.
    co_await stop_plugins(state->registry, stop_deadline);
    co_await close_desktop_view_relay();
    // The cancelled redemptions' threads log and touch the grants file: they end before the
    // process's statics go, unless the console's transfer ignores its cancel for that long.
    const std::function<bool()> redeeming = [] { return web::grant_redemptions().in_flight() > 0; };
    co_await wait_while(redeeming, std::min<std::chrono::steady_clock::duration>(
                                       GRANT_REDEMPTIONS_STOP_WAIT,
                                       stop_deadline - std::chrono::steady_clock::now()));
    // The last answers go out whole (an event stream's last event and its end) before the
    // process goes, within the stop's bound.
    const std::function<bool()> serving = [] { return mcp::servers_running() > 0; };
    co_await wait_while(serving, stop_deadline - std::chrono::steady_clock::now());
}

}  // namespace tarnwick
