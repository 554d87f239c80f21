// The Playwright MCP server manager: start sequence, health probe, output tail, port probe.
#include "plugins/playwright/manager.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "doors/helper_temp.h"
#include "doors/owner_lane.h"
#include "files/atomic.h"
#include "files/filelog.h"
#include "files/logging.h"
#include "files/paths.h"
#include "files/text_file.h"
#include "http/client.h"
#include "platform/found_program.h"
#include "platform/private_hop.h"
#include "plugins/mcp_client/browser_child.h"
#include "plugins/playwright/gate.h"
#include "plugins/playwright/node_confinement.h"
#include "text/text.h"

namespace tarnwick {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using StartOutcome = std::expected<json, CommandError>;

// Enough bytes for the 500-character tail, whatever the characters.
constexpr std::size_t PLAYWRIGHT_STDERR_KEPT_BYTES = 16 * 1024;
constexpr std::string_view NODE_DOWNLOAD_SITE = "https://nodejs.org/";
constexpr std::string_view INITIALIZE_BODY =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"tarnwick-agent","version":"1"}}})";

std::unexpected<CommandError> internal(std::string text) {
    return std::unexpected(CommandError(CommandError::Internal{std::move(text)}));
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::uint64_t now_unix_ms() {
    return unix_millis(std::chrono::system_clock::now());
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sweep_in_background(PlaywrightManager* manager) {
    (void)co_await manager->sweep_orphans();
}

// A server launched by this start: ended when the start leaves without holding it, whatever
// the path (errors, an unhealthy server, another start that won, cancellation).
class LaunchGuard {
  public:
    LaunchGuard(PlaywrightManager& manager, platform::AsyncChild child)
        : manager_(manager), child_(std::move(child)) {}
    LaunchGuard(const LaunchGuard&) = delete;
    LaunchGuard& operator=(const LaunchGuard&) = delete;
    ~LaunchGuard() {
        if (!child_) return;
        // The kill goes out now; the wait for the end runs on the runtime, and a start
        // meanwhile waits for it too.
        child_->end_tree(true);
        const auto executor = child_->executor();
        manager_.track_orphan(std::move(*child_));
        asio::co_spawn(executor, sweep_in_background(&manager_), asio::detached);
    }

    platform::AsyncChild& child() { return *child_; }
    platform::AsyncChild release() {
        platform::AsyncChild out = std::move(*child_);
        child_.reset();
        return out;
    }

  private:
    PlaywrightManager& manager_;
    std::optional<platform::AsyncChild> child_;
};

enum class Health { Healthy, NotHealthy };

// One probe request: healthy when the first pieces of the reply carry both markers.
std::expected<bool, http_client::Error> probe_once(const std::string& url) {
    std::string seen;
    unsigned pieces = 0;
    bool healthy = false;
    http_client::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"content-type", "application/json"},
                       {"accept", "application/json, text/event-stream"}};
    request.body = std::string(INITIALIZE_BODY);
    request.timeout = PLAYWRIGHT_PROBE_TIMEOUT;
    request.no_proxy = true;
    request.stop_is_ok = true;
    request.on_body = [&](std::string_view piece) {
        seen.append(piece);
        ++pieces;
        if (initialize_reply_healthy(seen)) healthy = true;
        return !healthy && pieces < PLAYWRIGHT_HEALTH_PIECES;
    };
    auto response = http_client::perform(request);
    if (!response && response.error().kind == http_client::ErrorKind::Init)
        return std::unexpected(response.error());
    return healthy;
}

// Probes until the server answers an initialize, it exits, or the attempts run out.
asio::awaitable<std::expected<Health, CommandError>> health_probe(platform::AsyncChild& child) {
    const std::string url = fmt::format("http://127.0.0.1:{}/mcp", PLAYWRIGHT_PORT);
    for (unsigned attempt = 0; attempt < PLAYWRIGHT_HEALTH_ATTEMPTS; ++attempt) {
        co_await pause(PLAYWRIGHT_HEALTH_PAUSE);
        auto exited = child.try_wait();
        if (!exited) co_return internal(fmt::format("child wait: {}", exited.error().message));
        if (*exited) co_return Health::NotHealthy;
        auto probed = co_await run_blocking([&] { return probe_once(url); });
        if (!probed) co_return internal(fmt::format("http client: {}", probed.error().message));
        if (*probed) co_return Health::Healthy;
    }
    co_return Health::NotHealthy;
}

// The server behind the gate: node loads the gate module first, and the key and the private
// hop come through the environment. "--port" puts the server in HTTP mode at the gate's port,
// which is what clients name in their requests (on both loopback addresses the gate serves); the
// gate module has it listen on the hop instead of any TCP port and says so on standard output (a
// pipe only the agent reads). The server and its browser run as the agent's private helpers, with
// the desktop view only when it is the owner's. Blocking work (the view's probe, the temporary
// folder).
std::expected<platform::SpawnOptions, CommandError> server_command(
    const fs::path& node, const fs::path& gate_module, const fs::path& cli,
    const PlaywrightFolders& folders, const PlaywrightGateKey& key, const std::string& hop) {
    platform::SpawnOptions options;
    options.program = node.string();
    options.road = platform::ProgramRoad::Agent;
    options.arg("--require").arg(gate_module.string());
    options.arg(cli.string()).arg("--port").arg(std::to_string(PLAYWRIGHT_PORT));
    if (auto endpoint = desktop_cdp_endpoint()) {
        options.arg("--cdp-endpoint").arg(*endpoint);
    } else {
        options.arg("--headless").arg("--browser").arg("chromium");
    }
    options.arg("--output-dir").arg(folders.evidence.string());
    options.arg("--host").arg("127.0.0.1");
    options.arg("--allowed-hosts")
        .arg(fmt::format("127.0.0.1:{0},localhost:{0},[::1]:{0}", PLAYWRIGHT_PORT));
    // Kept on purpose: the devices this drives mostly serve self-signed certificates.
    options.arg("--ignore-https-errors");
    options.set_env(std::string(PLAYWRIGHT_MCP_PING_TIMEOUT_VAR), "0");
    options.set_env(std::string(PLAYWRIGHT_GATE_KEY_VAR), key.hex());
    options.set_env(std::string(PLAYWRIGHT_GATE_HOP_VAR), hop);
    if (auto made = make_helper_child_private(options, folders.temp); !made)
        return internal(fmt::format("browser server: {}", made.error().text()));
    options.stdin_mode = platform::StdioMode::Pipe;
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Pipe;
    return options;
}

// The gate module in the evidence folder, written afresh by every start (owner-only), so that
// node never loads a module the agent did not write.
std::expected<fs::path, CommandError> write_gate_module(const fs::path& evidence) {
    const fs::path file = evidence / PLAYWRIGHT_GATE_MODULE_FILE;
    if (auto written = atomic_write_private(file, playwright_gate_module_source()); !written)
        return internal(fmt::format("browser server gate: {}", written.error().message));
    return file;
}

// What a start answers when it cannot take the port for its gate: a listener of the owner's
// is the external server; one of another account, on either loopback address, is never used.
asio::awaitable<StartOutcome> port_taken(const PlaywrightGateOpenError& failed) {
    const auto listener = failed.error == std::errc::address_in_use
                              ? co_await check_listener_owner(PLAYWRIGHT_PORT, failed.address)
                              : platform::ListenerOwner::None;
    if (listener == platform::ListenerOwner::Owner)
        co_return json{
            {"external", true}, {"port", PLAYWRIGHT_PORT}, {"status", "already_running"}};
    if (listener == platform::ListenerOwner::Other)
        co_return internal(playwright_port_foreign_text());
    const std::string address = failed.address.is_v6()
                                    ? fmt::format("[{}]", failed.address.to_string())
                                    : failed.address.to_string();
    co_return internal(fmt::format("browser server: cannot listen on {}:{}: {}", address,
                                   PLAYWRIGHT_PORT, failed.error.message()));
}

asio::awaitable<StartOutcome> start_once(PlaywrightManager& manager);

// Ends a server taken away from the manager at once, without waiting: the gate tells the
// owner's connections that it is not running, and the next start's sweep waits for its end.
void end_taken_server(PlaywrightManager& manager, PlaywrightChild taken) {
    taken.gate_server.stopped();
    taken.process.end_tree(true);
    manager.track_orphan(std::move(taken.process));
}

// Ends the held server `pid`, when it is still the one held.
void stop_lost_server(PlaywrightManager& manager, std::uint32_t pid) {
    std::optional<PlaywrightChild> held;
    {
        std::lock_guard lock(manager.mutex);
        if (manager.child && manager.child->pid == pid) held.swap(manager.child);
    }
    if (held) end_taken_server(manager, std::move(*held));
}

asio::awaitable<void> restart_lost_server(PlaywrightManager& manager, std::string why) {
    const auto logger = component_logger("playwright");
    auto outcome = co_await start_once(manager);
    if (outcome)
        logger->info("browser server: started again with a new temporary folder ({}): {}", why,
                     outcome->dump());
    else
        logger->warn(
            "browser server: ended, as its temporary folder was lost ({}); starting it again "
            "failed: {}",
            why, outcome.error().to_string());
}

// The server's temporary folder under watch: once it is lost, the server is ended and another
// is started, which gets a new folder.
HelperTempWatch watch_server_folder(PlaywrightManager& manager,
                                    const asio::any_io_executor& executor,
                                    const platform::SpawnOptions& command, std::uint32_t pid) {
    return helper_temp_watcher().watch(
        executor, helper_temp_given(command).value_or(fs::path()),
        {.stop = [&manager, pid](const std::string&) { stop_lost_server(manager, pid); },
         .restart =
             [&manager](std::string why) { return restart_lost_server(manager, std::move(why)); }});
}

// Launches the server behind `gate` and probes it through the gate; stores it on success.
asio::awaitable<StartOutcome> launch_behind_gate(PlaywrightManager& manager, PlaywrightGate& gate,
                                                 const PlaywrightGateKey& key) {
    const auto& folders = manager.folders();
    auto node = co_await run_blocking([&] { return find_node_exe(folders.components); });
    if (!node) co_return std::unexpected(node.error());
    auto cli = playwright_mcp_cli_path(folders.components);
    if (!cli) co_return std::unexpected(cli.error());
    std::error_code ignored;
    fs::create_directories(folders.evidence, ignored);
    auto gate_module = co_await run_blocking([&] { return write_gate_module(folders.evidence); });
    if (!gate_module) co_return std::unexpected(gate_module.error());

    const auto executor = co_await asio::this_coro::executor;
    // The hop is a socket in the helpers' private folder (a pipe on Windows), named afresh for
    // every server.
    std::string hop;
    auto command =
        co_await run_blocking([&]() -> std::expected<platform::SpawnOptions, CommandError> {
            auto named = platform::new_private_hop_address(usable_helper_temp(folders.temp),
                                                           PLAYWRIGHT_GATE_HOP_PREFIX);
            if (!named)
                return internal(fmt::format("browser server gate: {}", named.error().text()));
            hop = std::move(*named);
            return server_command(*node, *gate_module, *cli, folders, key, hop);
        });
    if (!command) co_return std::unexpected(command.error());
    if (auto confined = co_await run_blocking([&] {
            return confine_node_child(*command,
                                      {folders.components, folders.evidence, {*gate_module}});
        });
        !confined)
        co_return internal(fmt::format("browser server: {}", confined.error().text()));
    // From here on the owner's connections wait for this server; on every path that does not
    // hold it, they are told it is not running.
    PlaywrightGateServer gate_server = gate.server_starting(key, hop);
    auto spawned = platform::AsyncChild::spawn(executor, *command);
    if (!spawned)
        co_return internal(fmt::format("spawn playwright-mcp: {}", spawned.error().message));
    auto stderr_tail = StreamDrain::start(executor, spawned->take_stderr(),
                                          PLAYWRIGHT_STDERR_KEPT_BYTES, StreamDrain::Keep::Last);
    gate_server.follow_output(executor, spawned->take_stdout(),
                              static_cast<std::uint32_t>(spawned->id()));
    LaunchGuard launched(manager, std::move(*spawned));

    auto health = co_await health_probe(launched.child());
    if (!health) co_return std::unexpected(health.error());
    // The answer may have come from a server that was failing meanwhile: only a server still
    // running after it counts.
    if (*health == Health::Healthy && launched.child().try_wait().value_or(std::nullopt))
        health = Health::NotHealthy;
    if (*health == Health::Healthy) gate_server.ready();
    if (*health == Health::NotHealthy) {
        const std::string bytes = co_await stderr_tail.wait_and_read(PLAYWRIGHT_TAIL_WAIT);
        const std::string tail = tail_chars(utf8_lossy(bytes), PLAYWRIGHT_TAIL_CHARS);
        co_return internal(fmt::format("playwright-mcp did not become healthy on localhost:{}{}",
                                       PLAYWRIGHT_PORT, tail.empty() ? "" : ": " + tail));
    }

    HelperTempWatch temp_watch = watch_server_folder(
        manager, executor, *command, static_cast<std::uint32_t>(launched.child().id()));
    {
        std::lock_guard lock(manager.mutex);
        if (manager.child) co_return json{{"status", "already_running"}};
        platform::AsyncChild process = launched.release();
        platform::AsyncPipe stdin_pipe = process.take_stdin();
        const auto pid = static_cast<std::uint32_t>(process.id());
        manager.child.emplace(PlaywrightChild{
            std::move(process), std::move(stdin_pipe), now_unix_ms(), pid, PLAYWRIGHT_PORT,
            std::move(stderr_tail), std::move(gate_server), std::move(temp_watch)});
    }
    manager.notify_playwright_changed();
    co_return json{{"port", PLAYWRIGHT_PORT}, {"status", "started"}};
}

}  // namespace

std::optional<bool> PlaywrightChild::try_exited() {
    auto status = process.try_wait();
    if (!status) return std::nullopt;
    return status->has_value();
}

PlaywrightManager::PlaywrightManager(EventSink sink, PlaywrightFolders folders)
    : sink_(std::move(sink)), folders_(std::move(folders)) {
    if (folders_.components.empty()) folders_.components = components_dir();
    if (folders_.evidence.empty()) folders_.evidence = pwout_dir();
    if (folders_.temp.empty()) folders_.temp = helper_temp_dir();
}

PlaywrightManager::~PlaywrightManager() = default;

void PlaywrightManager::set_playwright_sink(EventSink sink) {
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(sink);
}

void PlaywrightManager::notify_playwright_changed() {
    std::lock_guard lock(sink_mutex_);
    if (sink_) sink_(json{{"ev", "playwright-changed"}});
}

void PlaywrightManager::track_orphan(platform::AsyncChild child) {
    std::lock_guard lock(orphans_mutex_);
    orphans_.push_back(std::move(child));
}

asio::awaitable<bool> PlaywrightManager::sweep_orphans() {
    {
        std::lock_guard lock(orphans_mutex_);
        if (orphans_.empty()) co_return false;
        for (auto& orphan : orphans_) orphan.end_tree(true);
    }
    // The servers stay tracked until seen gone, so that an overlapping sweep (a start while a
    // stop waits) waits for them as well; looked at on a timer, as several sweeps may wait.
    const auto until = std::chrono::steady_clock::now() + PLAYWRIGHT_KILL_WAIT;
    for (;;) {
        {
            std::lock_guard lock(orphans_mutex_);
            std::erase_if(orphans_, [](platform::AsyncChild& orphan) {
                const auto status = orphan.try_wait();
                return !status || status->has_value();
            });
            if (orphans_.empty() || std::chrono::steady_clock::now() >= until) break;
        }
        co_await pause(PLAYWRIGHT_KILL_POLL);
    }
    co_return true;
}

asio::awaitable<bool> PlaywrightManager::stop_held() {
    std::optional<PlaywrightChild> held;
    {
        std::lock_guard lock(mutex);
        held.swap(child);
    }
    if (!held) co_return false;
    held->gate_server.stopped();
    track_orphan(std::move(held->process));
    (void)co_await sweep_orphans();
    co_return true;
}

std::shared_ptr<PlaywrightGate> PlaywrightManager::held_gate() {
    std::lock_guard lock(mutex);
    return gate_;
}

bool PlaywrightManager::hold_gate(std::shared_ptr<PlaywrightGate> gate) {
    std::lock_guard lock(mutex);
    if (gate_closed_) return false;
    gate_ = std::move(gate);
    return true;
}

asio::awaitable<void> PlaywrightManager::close_gate() {
    std::shared_ptr<PlaywrightGate> gate;
    {
        std::lock_guard lock(mutex);
        gate_closed_ = true;
        gate.swap(gate_);
    }
    if (gate) co_await gate->close();
}

void PlaywrightManager::hold_gate_until_exit() {
    std::shared_ptr<PlaywrightGate> gate;
    {
        std::lock_guard lock(mutex);
        gate_closed_ = true;
        gate.swap(gate_);
    }
    if (!gate) return;
    gate->agent_stopping();
    PlaywrightGate::hold_until_exit(std::move(gate));
}

std::expected<fs::path, CommandError> find_node_exe(const fs::path& components) {
    if (auto registered = registry_node_path()) return *registered;
    const fs::path bundled = playwright_node_path(playwright_dir(components));
    if (path_exists(bundled)) return bundled;
    // A node found on the search path passes the rule for code, the next one tried otherwise.
    auto found = platform::find_judged_executable("node", std::nullopt);
    if (!found) return internal(fmt::format("node.exe not started: {}", found.error().text()));
    if (*found && path_exists(**found)) return fs::path(**found);
    return internal(fmt::format(
        "node.exe not found (playwright browser tools need it) — install Node.js ({}) or run "
        "`tarnwick setup` to record its path",
        NODE_DOWNLOAD_SITE));
}

std::expected<fs::path, CommandError> playwright_mcp_cli_path(const fs::path& components) {
    fs::path cli = playwright_mcp_cli(playwright_dir(components));
    if (path_exists(cli)) return cli;
    return internal(fmt::format(
        "playwright-mcp not found: {} (the agent installer bundles playwright-mcp under "
        "components/playwright/)",
        cli.string()));
}

bool initialize_reply_healthy(std::string_view bytes) {
    if (bytes.size() < 10) return false;
    return bytes.find("serverInfo") != std::string_view::npos &&
           bytes.find("jsonrpc") != std::string_view::npos;
}

std::string tail_chars(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    std::size_t seen = 0;
    while (start > 0 && seen < count) {
        --start;
        // Continuation bytes belong to the character that begins before them.
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    return std::string(text.substr(start));
}

asio::awaitable<platform::ListenerOwner> playwright_port_listener() {
    const auto v4 = co_await check_listener_owner(PLAYWRIGHT_PORT);
    const auto v6 =
        co_await check_listener_owner(PLAYWRIGHT_PORT, asio::ip::address_v6::loopback());
    if (v4 == platform::ListenerOwner::Other || v6 == platform::ListenerOwner::Other)
        co_return platform::ListenerOwner::Other;
    if (v4 == platform::ListenerOwner::Owner || v6 == platform::ListenerOwner::Owner)
        co_return platform::ListenerOwner::Owner;
    co_return platform::ListenerOwner::None;
}

std::string playwright_port_foreign_text() {
    return fmt::format(
        "port {} on 127.0.0.1 is held by a program of another account: the browser server was "
        "not started, and nothing connects to that program",
        PLAYWRIGHT_PORT);
}

namespace {

asio::awaitable<StartOutcome> start_once(PlaywrightManager& manager) {
    const auto serialised = co_await manager.start_mutex.lock();
    std::optional<PlaywrightChild> exited_record;
    bool folder_lost = false;
    {
        std::lock_guard lock(manager.mutex);
        if (manager.child) {
            const auto exited = manager.child->try_exited();
            // A server whose folder was lost while it started is ended here, not kept.
            folder_lost = manager.child->temp_watch.lost().has_value();
            if (!exited.value_or(false) && !folder_lost)
                co_return json{{"status", "already_running"}};
            exited_record.swap(manager.child);
        }
    }
    if (folder_lost) end_taken_server(manager, std::move(*exited_record));
    exited_record.reset();
    // A server of ours that is still ending is waited for first.
    const bool swept = co_await manager.sweep_orphans();

    auto key = PlaywrightGateKey::generate();
    if (!key) co_return internal(fmt::format("browser server gate: {}", key.error()));
    // The gate takes the port before anything is launched; a port another program holds is
    // looked up in the socket tables, never connected to. From the first server that started
    // on, the port is the agent's until it stops; a first start that fails lets it go, so that
    // an agent without a working browser server does not keep it.
    std::shared_ptr<PlaywrightGate> gate = manager.held_gate();
    const bool opened_here = !gate;
    if (opened_here) {
        const auto executor = co_await asio::this_coro::executor;
        auto opened = co_await PlaywrightGate::open(executor, PLAYWRIGHT_PORT);
        if (!opened) co_return co_await port_taken(opened.error());
        gate = std::move(*opened);
    }
    if (swept) co_await pause(PLAYWRIGHT_SWEEP_PAUSE);
    auto outcome = co_await launch_behind_gate(manager, *gate, *key);
    if (opened_here) {
        const bool started = outcome && outcome->value("status", "") == "started";
        if (!started || !manager.hold_gate(gate)) co_await gate->close();
    }
    co_return outcome;
}

}  // namespace

asio::awaitable<StartOutcome> playwright_start(PlaywrightManager& manager) {
    co_await helper_temp_watcher().check_now();
    co_return co_await start_once(manager);
}

asio::awaitable<StartOutcome> playwright_start_at_boot(PlaywrightManager& manager) {
    co_return co_await playwright_start(manager);
}

}  // namespace tarnwick
