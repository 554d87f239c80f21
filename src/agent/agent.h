// agent/: the agent as a whole, where the other folders meet: the command line and the async
// main body (this header), the runtime, the Windows service host, the configuration bootstrap,
// the data folder's access and the layout migration, self-repair, self-registration, and the
// upkeep of the records. It may include every other folder; only main.cpp and winmain.cpp
// include it.
//
// The agent's start-up: the command line, the default configuration path, the banner's
// client configuration line, and the async main body that loads the configuration, builds
// the server state, starts the background tasks and serves until Ctrl+C.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/config.h"
#include "command-core/result.h"
#include "life/agent_version.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarnwick {

/// The Windows service name the agent offers itself as.
inline constexpr std::string_view SERVICE_NAME = "TarnwickCommand";
/// Start attempts of the server and the pause between them.
inline constexpr unsigned SERVER_START_ATTEMPTS = 5;
inline constexpr std::chrono::seconds SERVER_RETRY_DELAY{3};
/// Interval of the run journal's heartbeat (the first one after one interval).
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{60};
/// How long a graceful stop takes at most before its teardown, whatever is in flight: the
/// wait for changes in flight and the plugins' ends of their sessions and connections.
inline constexpr std::chrono::seconds GRACEFUL_STOP_LIMIT{5};
/// The reason a graceful stop and `--init` record for the run they end.
inline constexpr std::string_view GRACEFUL_STOP_REASON = "stop";
inline constexpr std::string_view INIT_EXIT_REASON = "init";

enum class StartMode { Console, Init };

struct CommandLine {
    StartMode mode = StartMode::Console;
    std::filesystem::path config_path;
};

/// `<install>/etc/config.yaml` when the executable's folder is known, else "config.yaml".
std::filesystem::path default_config_path();

/// Reads the arguments after the program name: "--init" [path], or [path].
CommandLine parse_command_line(const std::vector<std::string>& args,
                               const std::filesystem::path& default_path);

/// What the banner's client configuration shows in place of the device token.
inline constexpr std::string_view CLIENT_TOKEN_PLACEHOLDER = "<device_token from etc/config.yaml>";

/// The one-line client configuration of the banner, valid JSON whatever name and host hold:
/// the server's URL and an Authorization header whose token is the placeholder above.
std::string client_config_line(std::string_view name, std::string_view host, std::uint16_t port);

/// One start attempt of the server: nothing once the server has run and stopped, else why it
/// could not start.
using ServerStartAttempt = std::function<boost::asio::awaitable<Result<void>>()>;
/// The pause between two start attempts.
using StartRetrySleep =
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

/// Runs `attempt` up to SERVER_START_ATTEMPTS times until one succeeds, with the start-up
/// notices "  Server bind attempt {n} failed: {why}" and "  retrying in 3s..." and a `sleep`
/// of SERVER_RETRY_DELAY after each failure. Nothing once an attempt succeeded, else the last
/// attempt's error.
boost::asio::awaitable<Result<void>> start_with_retries(const ServerStartAttempt& attempt,
                                                        const StartRetrySleep& sleep);

/// start_with_retries, ending the process through pause_before_exit with "Server failed to
/// start after 5 attempts: {why}" when no attempt succeeded.
boost::asio::awaitable<void> serve_with_retries(const ServerStartAttempt& attempt,
                                                const StartRetrySleep& sleep);

struct PluginRegistry;

/// Asks every plugin, the last registered first, to end what it keeps running, all by
/// `deadline`. A plugin whose stop fails is logged and passed over.
boost::asio::awaitable<void> stop_plugins(const PluginRegistry& registry,
                                          std::chrono::steady_clock::time_point deadline);

struct HeldListener;

/// What start-up prepares before its slow steps (self-repair, the tunnel, building the
/// plugins): the configuration, loaded, and a listener on its address, bound and listening on
/// the runtime that serves it, so that the port is the agent's from then on. The first start
/// attempt serves on that listener; when it could not be bound, each attempt binds as it would.
struct PreparedStart {
    std::filesystem::path config_path;
    Config config;
    std::shared_ptr<HeldListener> listener;
    /// The configuration was found open to other accounts: the banner says its token may be
    /// known to them (open_config_warning).
    bool config_found_open = false;
};

/// Loads the configuration at `config_path` (load_config, which ends the process when it
/// cannot) and binds its listen address on `io`.
PreparedStart prepare_start(boost::asio::io_context& io, std::filesystem::path config_path);

/// The async main body: returns after a successful start once Ctrl+C has been received and
/// the plugins have stopped (stop_plugins); ends the process after five failed start
/// attempts.
boost::asio::awaitable<void> async_main(PreparedStart start);

}  // namespace tarnwick
