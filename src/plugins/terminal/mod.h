// The terminal plugin: its identity, the state every terminal tool shares (session log,
// session manager, event hub, output store, diagnostic ring, buffer cap, pre-restart registry,
// saved connections, stored secrets), the start-up housekeeping its construction runs (audit
// retention, restart recovery, the spill-file sweep), the listener that moves evicted
// sessions' output into the history, and the router that ties each tool of the catalog to its
// handler.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command-core/events.h"
#include "files/session_log.h"
#include "plugins/mod.h"
#include "plugins/terminal/output.h"
#include "tools/terminal/mod.h"

namespace tarnwick::terminal {

/// Lines the diagnostic ring keeps.
inline constexpr std::size_t DIAG_RING_CAP = 200;

/// The panel's diagnostic lines, oldest first, in memory only.
struct DiagRing {
    std::mutex mutex;
    std::deque<std::string> lines;
};

class PreRestartRegistry;
struct JobRegistry;
class SavedConnectionsStore;
class SecretsStore;

/// What the tool routes are built from: shared handles on the plugin's state.
struct TerminalToolContext {
    SessionLog session_log;
    SessionManager sessions;
    std::shared_ptr<EventHub> events;
    SharedOutput output;
    std::shared_ptr<DiagRing> diag;
    BufferCap buffer_cap;
    /// The ids of the sessions terminal_open opened, in the sessions folder.
    std::shared_ptr<PreRestartRegistry> pre_restart{};
    /// The saved connections, in the data directory.
    std::shared_ptr<const SavedConnectionsStore> connections{};
    /// The background jobs of terminal_execute, for terminal_jobs.
    std::shared_ptr<JobRegistry> jobs{};
    /// The stored secrets: the credential store and the secrets file in the data directory.
    std::shared_ptr<const SecretsStore> secrets{};
    /// The SSH host keys pinned by the tools that connect on their own (in the data
    /// directory).
    std::filesystem::path known_hosts{};
};

/// Where the plugin keeps its files; empty members take the agent's own folders.
struct TerminalPluginFolders {
    /// The audit files and the pre-restart registry (default: the data directory's
    /// "sessions").
    std::filesystem::path sessions{};
    /// The spill files (default: this run's default_spill_folder of the data directory, made
    /// when the plugin is built).
    std::filesystem::path spill{};
    /// The data directory, which holds the saved connections, the stored secrets and, unless
    /// `sessions` is set, the sessions folder (default: the agent's data directory).
    std::filesystem::path data{};
};

/// `folders` with every empty member but `spill` replaced by its default. Creates nothing.
TerminalPluginFolders resolve_plugin_folders(TerminalPluginFolders folders);

/// The terminal plugin.
class TerminalPlugin final : public Plugin {
  public:
    explicit TerminalPlugin(TerminalToolContext context) : context_(std::move(context)) {}

    std::string id() const override { return "terminal"; }
    std::string name() const override { return "Terminal"; }
    std::string description() const override {
        return "Terminal access — PTY local shell, SSH remote, serial port";
    }
    std::vector<ToolRoute> tool_router() const override;
    /// Closes every session; their drainers then record each session's end and close its
    /// audit file. Waits for the drainers (until `deadline`), then flushes the audit files.
    boost::asio::awaitable<void> stop(std::chrono::steady_clock::time_point deadline) override;

    /// The shared state the routes copy.
    const TerminalToolContext& context() const { return context_; }

  private:
    TerminalToolContext context_;
};

/// Builds the plugin: opens the session log, prunes audit files older than 30 days, closes
/// out what the previous run left open, prepares the spill folder (when it is refused, logs
/// why and runs with spill files off), sweeps leftover spill files (once per process),
/// creates the output store, the diagnostic ring, the pre-restart registry, the saved
/// connections store and the secrets store, and registers the eviction listener.
std::shared_ptr<TerminalPlugin> terminal_plugin_new(SessionManager sessions,
                                                    std::shared_ptr<EventHub> events,
                                                    BufferCap buffer_cap,
                                                    TerminalPluginFolders folders = {});

/// The plugin's routes, in catalog order, over one fresh context copy.
std::vector<ToolRoute> terminal_tool_router(const TerminalPlugin& plugin);

/// Adds a listener to the process-wide list that receives "session-evicted" notifications.
void add_eviction_listener(EventSink listener);

/// The plugin's eviction listener: moves each evicted session's live output into the
/// closed-session history. Ignores every other value.
void log_evicted_sessions(OutputStore& output, const nlohmann::json& value);

}  // namespace tarnwick::terminal
