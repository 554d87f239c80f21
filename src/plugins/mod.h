// plugins/: the tool plugins, one folder each, with their registry and the one shared state of
// the running agent (this header), the guard of every tool call and the builders of results. It
// includes every folder but agent/ and web/.
//
// Tool plugins and their registry: the Plugin interface, the ToolRoute record each plugin's
// tool list is made of, the PluginRegistry that maps tool names to routes, and ServerState,
// the one shared state of the running agent that the MCP handlers, the web API and the
// background tasks hold.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/cancellation.h"
#include "command-core/command_error.h"
#include "command-core/config.h"
#include "command-core/events.h"
#include "tools/terminal/mod.h"

namespace tarnwick {

class MemoryStore;
class PlaywrightManager;
class SharedRelayStatus;

/// What a tool handler yields: its JSON result, or a CommandError.
using ToolOutcome = std::expected<nlohmann::json, CommandError>;

/// A tool's handler: takes the arguments object and the call's cancellation token. It may be
/// called any number of times, from any thread, concurrently.
using ToolHandler =
    std::function<boost::asio::awaitable<ToolOutcome>(nlohmann::json, CancellationToken)>;

/// One tool of a plugin.
struct ToolRoute {
    std::string name;
    std::string description;
    /// Normally a JSON Schema object.
    nlohmann::json input_schema;
    ToolHandler handler;
};

/// A tool plugin: names itself and hands out its tool list.
class Plugin {
  public:
    virtual ~Plugin() = default;
    /// Short key of the plugin, e.g. "mcp-client".
    virtual std::string id() const = 0;
    /// Display name.
    virtual std::string name() const = 0;
    /// One-line description.
    virtual std::string description() const = 0;
    /// The plugin's tools, in the plugin's own order.
    virtual std::vector<ToolRoute> tool_router() const = 0;
    /// Ends what the plugin keeps running (sessions, connections) when the agent stops
    /// gracefully, while the runtime still runs: the tasks that wait on those end on their own
    /// before the runtime stops. Gives up once `deadline` has passed.
    virtual boost::asio::awaitable<void> stop(std::chrono::steady_clock::time_point deadline) {
        (void)deadline;
        co_return;
    }
};

/// One registration: the plugin's id and its routes in the plugin's order.
struct PluginTools {
    std::string id;
    std::vector<std::shared_ptr<const ToolRoute>> routes;
};

/// Hashes tool names so that the map can be probed with a string_view.
struct ToolNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

/// Every registered plugin and the route that answers each tool name. Filled at start-up,
/// read without locking afterwards.
struct PluginRegistry {
    std::vector<std::shared_ptr<Plugin>> plugins;
    std::vector<PluginTools> plugin_tools;
    std::unordered_map<std::string, std::shared_ptr<const ToolRoute>, ToolNameHash, std::equal_to<>>
        tools;
};

/// Adds `plugin` and its routes. A tool name already in the map is taken over by the new
/// route (with a warning); a repeated plugin id is only warned about.
void register_plugin(PluginRegistry& registry, std::shared_ptr<Plugin> plugin);

/// The route answering `name` (exact, case-sensitive), or null.
std::shared_ptr<const ToolRoute> registry_lookup_tool(const PluginRegistry& registry,
                                                      std::string_view name);

/// The MCP tool definition of the route named `name`, or none.
std::optional<nlohmann::json> find_tool_route(const PluginRegistry& registry,
                                              std::string_view name);

/// The MCP tool definition of a route: name, description and inputSchema (an empty object
/// when the route's schema is not an object).
nlohmann::json tool_definition(const ToolRoute& route);

/// `routes` with, for every name, only its last occurrence kept, in their relative order.
std::vector<std::shared_ptr<const ToolRoute>> dedupe_tool_list(
    const std::vector<std::shared_ptr<const ToolRoute>>& routes);

/// Byte size of one MiB.
inline constexpr std::uint64_t MIB = 1024 * 1024;
/// Largest terminal output buffer, in MiB.
inline constexpr std::uint32_t MAX_OUTPUT_BUFFER_MB = 64;

/// The output-buffer cap for `buffer_mb`: 1 MiB for 0, else min(buffer_mb, 64) MiB.
std::uint64_t output_buffer_cap_bytes(std::uint32_t buffer_mb);

class MemoryStore;
class PlaywrightManager;

/// The one shared state of the running agent. Built once per run by build_plugin_registry.
struct ServerState {
    explicit ServerState(Config config) : shared_config(std::move(config)) {}
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    /// The plugins and their tools; frozen once the state is shared.
    PluginRegistry registry;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
    /// The process's event hub.
    std::shared_ptr<EventBus> events;
    /// The live configuration and the path it is saved to (unset until start-up sets it).
    /// Mutable: the settings routes replace it through a state every request shares as const;
    /// it guards itself.
    mutable SharedConfig shared_config;
    /// The serial ports the agent holds open and the serial defaults.
    terminal::SharedSerialContext serial;
    /// The open terminal sessions.
    terminal::SessionManager sessions = terminal::new_session_manager();
    /// Byte limit of a terminal session's output buffer.
    std::shared_ptr<std::atomic<std::uint64_t>> output_buffer_cap;
    /// The relay connection, as the poller keeps it.
    std::shared_ptr<SharedRelayStatus> relay;
    /// The device-local knowledge base of the memory tools and the settings routes.
    std::shared_ptr<MemoryStore> memory_store;
    /// The Playwright MCP server the agent runs on 127.0.0.1:9229.
    std::shared_ptr<PlaywrightManager> playwright;
    /// The data directory and the install directory this run works in.
    std::filesystem::path data_dir;
    std::filesystem::path install_dir;
};

/// Where the plugins keep their files; empty members take the agent's own folders.
struct PluginFolders {
    /// The data directory.
    std::filesystem::path data{};
    /// The terminal sessions' spill files.
    std::filesystem::path spill{};
};

/// Builds the shared state from the loaded configuration: the event hub, the output-buffer
/// cap, the shared configuration, and the plugins in their registration order, with their
/// files in `folders`. Never fails.
std::shared_ptr<ServerState> build_plugin_registry(Config config, PluginFolders folders = {});

/// The process's event hub for code that holds no ServerState; null until the first
/// build_plugin_registry sets it (later builds leave it as it is).
std::shared_ptr<EventHub> process_event_hub();

}  // namespace tarnwick
