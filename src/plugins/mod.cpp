// The plugin registry and the building of the shared server state.
#include "plugins/mod.h"

#include <algorithm>
#include <mutex>

#include <spdlog/spdlog.h>

#include "files/logging.h"
#include "files/operation.h"
#include "files/paths.h"
#include "plugins/design/mod.h"
#include "plugins/mcp_client/mod.h"
#include "plugins/memory/store.h"
#include "plugins/memory/tools.h"
#include "plugins/monitor/mod.h"
#include "plugins/playwright/manager.h"
#include "plugins/playwright/tools.h"
#include "plugins/runs/mod.h"
#include "plugins/system/mod.h"
#include "plugins/terminal/mod.h"
#include "plugins/terminal/tools/secrets.h"
#include "plugins/update/mod.h"
#include "remote/relay.h"
#include "tools/ssh/known_hosts.h"

namespace tarnwick {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return component_logger("plugins");
}

// Guards g_event_hub, which set_process_event_hub writes and process_event_hub reads, possibly
// from different threads.
std::mutex g_event_hub_mutex;
std::shared_ptr<EventHub> g_event_hub;

// Keeps the first hub ever set; a later one is dropped.
void set_process_event_hub(std::shared_ptr<EventHub> hub) {
    std::lock_guard lock(g_event_hub_mutex);
    // On a second build in one process the new state still gets its own hub in state->events,
    // while process_event_hub goes on returning the first.
    if (!g_event_hub) g_event_hub = std::move(hub);
}

}  // namespace

// Asks the plugin for its tools once and freezes each route behind a shared pointer to const. The
// name map and the plugin's own list then point at the same route objects, and callers may hold a
// route on their own.
void register_plugin(PluginRegistry& registry, std::shared_ptr<Plugin> plugin) {
    std::vector<std::shared_ptr<const ToolRoute>> routes;
    for (auto& route : plugin->tool_router())
        routes.push_back(std::make_shared<const ToolRoute>(std::move(route)));

    for (const auto& route : routes) {
        // try_emplace leaves an existing entry alone and reports it, which allows the warning
        // before the newer route takes the name. The older route stays in its plugin's list in
        // plugin_tools, so that list and the map can differ after a collision.
        auto [it, inserted] = registry.tools.try_emplace(route->name, route);
        if (!inserted) {
            it->second = route;
            log()->warn("plugin tool name collision: '{}' registered twice", route->name);
        }
    }

    std::string id = plugin->id();
    // Has to run before the push_back below, or the plugin would find its own entry and always
    // count as repeated.
    const bool repeated = std::any_of(registry.plugin_tools.begin(), registry.plugin_tools.end(),
                                      [&](const PluginTools& entry) { return entry.id == id; });
    if (repeated) log()->warn("plugin name collision: {} registered twice", id);

    // The id is moved only now because the warning above still needs it. A repeated id is added as
    // a second entry, not merged into the first.
    registry.plugin_tools.push_back(PluginTools{std::move(id), std::move(routes)});
    registry.plugins.push_back(std::move(plugin));
}

std::shared_ptr<const ToolRoute> registry_lookup_tool(const PluginRegistry& registry,
                                                      std::string_view name) {
    // The map's transparent hash and comparison let a string_view be looked up without building a
    // std::string.
    const auto it = registry.tools.find(name);
    return it == registry.tools.end() ? nullptr : it->second;
}

std::optional<nlohmann::json> find_tool_route(const PluginRegistry& registry,
                                              std::string_view name) {
    const auto route = registry_lookup_tool(registry, name);
    if (!route) return std::nullopt;
    return tool_definition(*route);
}

nlohmann::json tool_definition(const ToolRoute& route) {
    nlohmann::json definition = nlohmann::json::object();
    definition["name"] = route.name;
    definition["description"] = route.description;
    definition["inputSchema"] =
        route.input_schema.is_object() ? route.input_schema : nlohmann::json::object();
    return definition;
}

// The first pass notes the last position of each name, the second keeps a route only at that
// position. For names a, b, a the positions are a=2 and b=1, so the result is b, a. The last one
// wins, as in register_plugin. The map's keys view the names inside the routes, which outlive it.
std::vector<std::shared_ptr<const ToolRoute>> dedupe_tool_list(
    const std::vector<std::shared_ptr<const ToolRoute>>& routes) {
    std::unordered_map<std::string_view, std::size_t> last_index;
    for (std::size_t i = 0; i < routes.size(); ++i) last_index[routes[i]->name] = i;

    std::vector<std::shared_ptr<const ToolRoute>> kept;
    kept.reserve(last_index.size());
    for (std::size_t i = 0; i < routes.size(); ++i)
        if (last_index[routes[i]->name] == i) kept.push_back(routes[i]);
    return kept;
}

// A buffer_mb of 16 gives 16777216 bytes; 100 is cut to 64 and gives 67108864.
std::uint64_t output_buffer_cap_bytes(std::uint32_t buffer_mb) {
    if (buffer_mb == 0) return MIB;
    return std::uint64_t{std::min(buffer_mb, MAX_OUTPUT_BUFFER_MB)} * MIB;
}

// Wires up the whole agent, and the order matters: values are read from config before it is moved,
// folders are worked out before folders.data is moved, and each shared object exists before the
// plugin that receives it.
std::shared_ptr<ServerState> build_plugin_registry(Config config, PluginFolders folders) {
    // Taken first, so the uptime counted from state->started_at includes the building itself.
    const auto started_at = std::chrono::steady_clock::now();
    auto events = event_bus_new();
    const auto cap = output_buffer_cap_bytes(config.terminal.buffer_mb);
    const auto memory_limits = memory_limits_from_config(config.memory);

    // Reads config, so it must come before the move into ServerState below. The same context goes
    // to the state and to the session manager, which therefore share their serial ports.
    auto serial =
        terminal::new_serial_context(std::chrono::milliseconds(config.serial.default_timeout_ms),
                                     config.serial.default_baud_rate);
    // From here on config is moved from; later code uses state->shared_config.
    auto state = std::make_shared<ServerState>(std::move(config));
    state->serial = serial;
    // The SSH opens of the session manager share the plugin's files: stored passwords and
    // pinned host keys.
    const auto data = folders.data.empty() ? data_dir() : folders.data;
    terminal::SessionManagerOptions session_options;
    session_options.serial = serial;
    session_options.ssh.known_hosts = data / std::string(ssh::KNOWN_HOSTS_FILE);
    session_options.lookup_secret = terminal::secret_lookup(
        std::make_shared<const terminal::SecretsStore>(terminal::SecretsStore::in_data_dir(data)));
    // Replaces the default manager that ServerState created for itself, before any plugin receives
    // it.
    state->sessions = terminal::new_session_manager(std::move(session_options));
    state->started_at = started_at;
    state->events = events;
    state->relay = std::make_shared<SharedRelayStatus>();
    // Shared with the terminal plugin below, so a new cap stored here is seen by both without a
    // rebuild.
    state->output_buffer_cap = std::make_shared<std::atomic<std::uint64_t>>(cap);
    state->data_dir = data;
    state->install_dir = install_dir();

    // Registration order: terminal, update, then the process-wide hub handle is set, then
    // mcp-client, design, playwright, memory, system, runs, monitor. Each plugin takes its
    // place in this sequence once its tools exist.
    auto runs_folder = folders.data.empty() ? runs_dir() : folders.data / "runs";
    const auto memory_folder = folders.data.empty() ? memory_dir() : folders.data / "memory";
    // The state and MemoryPlugin hold this same store, so the memory tools and the settings routes
    // work on one index.
    state->memory_store = open_memory_store(memory_folder, memory_limits);
    PlaywrightFolders playwright_folders;
    // Without a given data folder both paths stay empty, and PlaywrightManager receives them that
    // way.
    if (!folders.data.empty()) {
        playwright_folders.evidence = pwout_dir(folders.data);
        playwright_folders.temp = helper_temp_dir(folders.data);
    }
    state->playwright =
        std::make_shared<PlaywrightManager>(event_sink_for(events), std::move(playwright_folders));
    // folders.data is moved away in this call, so the runs, memory and Playwright paths had to be
    // derived above. Plugins registered later take the separate copy in data.
    register_plugin(state->registry,
                    terminal::terminal_plugin_new(
                        state->sessions, events, state->output_buffer_cap,
                        {.spill = std::move(folders.spill), .data = std::move(folders.data)}));
    register_plugin(state->registry, std::make_shared<update::UpdatePlugin>(
                                         update::default_update_context(state->shared_config)));
    // Until this line of the first build process_event_hub returns null, so the terminal and
    // update plugins cannot rely on it while they are being constructed or registered.
    set_process_event_hub(events);
    set_actions_notification_sink(event_sink_for(events));
    register_plugin(state->registry, std::make_shared<McpClientPlugin>());
    register_plugin(state->registry, std::make_shared<DesignPlugin>(state->shared_config));
    register_plugin(state->registry, std::make_shared<PlaywrightPlugin>(state->playwright));
    register_plugin(state->registry, std::make_shared<MemoryPlugin>(state->memory_store));
    register_plugin(state->registry, std::make_shared<SystemPlugin>(data));
    register_plugin(state->registry, std::make_shared<RunsPlugin>(std::move(runs_folder)));
    register_plugin(state->registry, std::make_shared<MonitorPlugin>(data));

    return state;
}

// Returns a copy of the pointer made under the lock, so the caller's hub stays alive without
// holding the mutex. Callers must expect null before the first build.
std::shared_ptr<EventHub> process_event_hub() {
    std::lock_guard lock(g_event_hub_mutex);
    return g_event_hub;
}

}  // namespace tarnwick
