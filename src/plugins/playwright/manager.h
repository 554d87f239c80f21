// The Playwright MCP server the agent runs for the device on 127.0.0.1:9229: the manager that
// holds the one server process the agent started, the agent's gate on 9229 (held from the first
// server that started until the agent stops) and the sink for the panel's "playwright-changed"
// notification, the start sequence (take the port with the agent's gate unless it is held
// already, find node and the server script, launch it behind the gate on a private hop that no
// other account can open, probe with an MCP initialize until healthy, hold), the port probe, and
// the lookups and small text helpers the start uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/async_mutex.h"
#include "command-core/command_error.h"
#include "command-core/events.h"
#include "doors/helper_temp_watch.h"
#include "platform/async_child.h"
#include "platform/peer_account.h"
#include "plugins/playwright/gate.h"
#include "plugins/playwright/stream_drain.h"

namespace tarnwick {

/// The port of the Playwright MCP server, on 127.0.0.1.
inline constexpr std::uint16_t PLAYWRIGHT_PORT = 9229;
/// Time limit of the port probe and of each health-probe request.
inline constexpr std::chrono::seconds PLAYWRIGHT_PROBE_TIMEOUT{2};
/// Pause after stale servers were ended.
inline constexpr std::chrono::milliseconds PLAYWRIGHT_SWEEP_PAUSE{800};
/// Health-probe attempts at most, and the pause that begins each.
inline constexpr unsigned PLAYWRIGHT_HEALTH_ATTEMPTS = 60;
inline constexpr std::chrono::milliseconds PLAYWRIGHT_HEALTH_PAUSE{500};
/// Body pieces read at most per probe reply.
inline constexpr unsigned PLAYWRIGHT_HEALTH_PIECES = 4;
/// How long the output tail waits for the end of the server's standard error.
inline constexpr std::chrono::milliseconds PLAYWRIGHT_TAIL_WAIT{500};
/// Characters in the output tail.
inline constexpr std::size_t PLAYWRIGHT_TAIL_CHARS = 500;
/// How long a kill waits for the process to be gone, and how often it looks.
inline constexpr std::chrono::seconds PLAYWRIGHT_KILL_WAIT{2};
inline constexpr std::chrono::milliseconds PLAYWRIGHT_KILL_POLL{20};

/// The server process the agent started and holds. Dropping the record lets the server run on
/// (the agent's child job ends it with the agent).
struct PlaywrightChild {
    platform::AsyncChild process;
    /// Write end of the server's standard input: held open, never written.
    platform::AsyncPipe stdin_pipe{};
    /// Unix ms at the moment the record was stored.
    std::uint64_t started_at = 0;
    std::uint32_t pid = 0;
    std::uint16_t port = PLAYWRIGHT_PORT;
    /// The server's standard error, drained on the runtime for as long as the record lives.
    StreamDrain stderr_tail{};
    /// The server's place behind the agent's gate, which reads the server's standard output
    /// for the word that it listens on its hop; dropping the record tells the gate the server is
    /// gone.
    PlaywrightGateServer gate_server{};
    /// The server's temporary folder under watch: once it is lost, the server is ended and
    /// started again with a new one.
    HelperTempWatch temp_watch{};

    /// Whether the process has exited, asked without waiting; none when the query failed.
    std::optional<bool> try_exited();
};

/// Where the manager finds the Playwright folder and puts the server's output; empty members
/// take the agent's own folders.
struct PlaywrightFolders {
    std::filesystem::path components{};
    std::filesystem::path evidence{};
    /// The private temporary folder of the server and of browser scripts.
    std::filesystem::path temp{};
};

/// The shared state of the Playwright MCP server: one per agent process.
class PlaywrightManager {
  public:
    explicit PlaywrightManager(EventSink sink = {}, PlaywrightFolders folders = {});
    PlaywrightManager(const PlaywrightManager&) = delete;
    PlaywrightManager& operator=(const PlaywrightManager&) = delete;
    ~PlaywrightManager();

    /// The state lock: guards `child`; held only for short sections that never wait.
    std::mutex mutex;
    /// The server the agent started and holds.
    std::optional<PlaywrightChild> child;

    /// Replaces the notification sink.
    void set_playwright_sink(EventSink sink);
    /// Sends {"ev":"playwright-changed"} through the sink, when one is installed.
    void notify_playwright_changed();

    const PlaywrightFolders& folders() const { return folders_; }

    /// Servers this agent launched that it no longer holds and has not seen gone yet: stopped
    /// ones, and ones a failed start gave up. Only these are ended by a start's sweep: never a
    /// process the agent did not start.
    void track_orphan(platform::AsyncChild child);
    /// Ends the tracked servers and waits until they are gone (bounded, holding no thread);
    /// true when there were any. Sweeps may overlap: each waits for every tracked server.
    boost::asio::awaitable<bool> sweep_orphans();
    /// Takes the held server away and ends its tree, waiting (bounded) until it is gone, so
    /// that its port is closed when this returns; a start meanwhile waits for it too. The gate
    /// stays: the owner's connections are told that the browser server is not running. True
    /// when a server was held.
    boost::asio::awaitable<bool> stop_held();

    /// The agent's gate on 9229 once a server has started behind it, until close_gate().
    std::shared_ptr<PlaywrightGate> held_gate();
    /// Keeps `gate` (opened by the first start that started a server) as the agent's gate;
    /// false, keeping nothing, once close_gate() has run.
    bool hold_gate(std::shared_ptr<PlaywrightGate> gate);
    /// Closes the gate for good as the agent stops: its listeners and every connection through
    /// it end, and no later start keeps one.
    boost::asio::awaitable<void> close_gate();
    /// The agent stops: the gate answers every connection that the agent is stopping and keeps
    /// its listeners until the process ends (PlaywrightGate::hold_until_exit), so that the
    /// port is the last thing the agent lets go; no later start keeps a gate.
    void hold_gate_until_exit();

    /// Held by a start from its first look at `child` to its outcome: starts run one at a
    /// time, so a start never takes another start's server for its own.
    AsyncMutex start_mutex;

  private:
    std::mutex sink_mutex_;
    EventSink sink_;
    PlaywrightFolders folders_;
    std::mutex orphans_mutex_;
    std::vector<platform::AsyncChild> orphans_;
    // Guarded by `mutex`.
    std::shared_ptr<PlaywrightGate> gate_;
    bool gate_closed_ = false;
};

/// Starts the server unless one is held or (while the agent holds no gate on the port) another
/// program listens on the port once every server this agent stopped or gave up is gone, one
/// start at a time; it answers "started"
/// only for a launched server that answered the initialize through the gate and was still
/// running after it: a reply object ({"status":"started","port":9229}, {"status":
/// "already_running"} or {"status":"already_running","external":true,"port":9229}, the last
/// only for a listener that runs as the device's owner) or an internal CommandError (among
/// them a port held by another account, which nothing connects to). A server this start
/// launched is ended on every path that does not hold it; a gate it opened stays the agent's
/// once the server started, and is closed otherwise.
/// A start is a use of the helpers: helper_temp_watcher looks at their folders first, which
/// ends a held server whose temporary folder was lost and starts it again with a new one.
boost::asio::awaitable<std::expected<nlohmann::json, CommandError>> playwright_start(
    PlaywrightManager& manager);

/// The same start, as the boot task runs it once at agent start-up.
boost::asio::awaitable<std::expected<nlohmann::json, CommandError>> playwright_start_at_boot(
    PlaywrightManager& manager);

/// Who listens on 9229 of either loopback address, read from the system's socket tables without
/// connecting: Other when any listener there runs under another account.
boost::asio::awaitable<platform::ListenerOwner> playwright_port_listener();

/// The start's error for a port that another account's program holds.
std::string playwright_port_foreign_text();

/// The node program: the registry's NodePath, the Playwright folder's node, else the first
/// "node" on the search path that passes the rule for code; the node-lookup error otherwise
/// (naming the ones refused, when the search found only those). Blocking file work.
std::expected<std::filesystem::path, CommandError> find_node_exe(
    const std::filesystem::path& components = {});

/// The server's cli.js under the Playwright folder, or the error naming the path looked for.
std::expected<std::filesystem::path, CommandError> playwright_mcp_cli_path(
    const std::filesystem::path& components = {});

/// True when `bytes` holds both "serverInfo" and "jsonrpc" (and is at least 10 bytes long).
bool initialize_reply_healthy(std::string_view bytes);

/// The last `count` characters of UTF-8 `text` (the whole text when shorter).
std::string tail_chars(std::string_view text, std::size_t count);

}  // namespace tarnwick
