// The cloudflared supervisor and the optional tunnel repair script of the console start.
// The supervisor runs on a thread of its own with a single-threaded runtime: whenever both
// the cloudflared program and the tunnel file are there it checks the program against the
// pinned digest (a build without a pin runs it as installed, with one warning) and by the rule
// for code (platform/code_trust.h; a refusal is logged once until the program passes), runs
// `cloudflared tunnel --config <tunnel file> run`, relaunches it after an exit with a doubling
// back-off (5, 10, 20, 40, 60, 60 ... seconds, back to 5 after a run of a minute) and at once when
// the tunnel file is rewritten. Its lines go to startup.log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"
#include "files/startup_log.h"
#include "remote/tunnel_cloudflared.h"

namespace tarnwick {

/// Poll interval while the program or the tunnel file is missing.
inline constexpr std::chrono::seconds TUNNEL_STAGE_POLL{30};
/// Exit and generation check interval while cloudflared runs.
inline constexpr std::chrono::seconds TUNNEL_WATCH_INTERVAL{1};
/// First and largest back-off, in seconds.
inline constexpr std::uint64_t TUNNEL_BACKOFF_FIRST_SECS = 5;
inline constexpr std::uint64_t TUNNEL_BACKOFF_MAX_SECS = 60;
/// A run at least this long resets the back-off.
inline constexpr std::chrono::seconds TUNNEL_BACKOFF_RESET_RUN{60};

/// What the supervisor takes from its surroundings; tests replace the clock and the sleep.
struct TunnelSupervisorHooks {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
    /// Writes one line (startup.log).
    std::function<void(std::string_view)> log;
    /// The program and the tunnel file, computed afresh on every pass.
    std::function<std::filesystem::path()> exe_path;
    std::function<std::filesystem::path()> tunnel_file_path;
    /// The current restart generation.
    std::function<std::uint64_t()> generation;
    /// Makes sure the program is the pinned one before a launch (replacing it when needed;
    /// without a pin it is accepted as it is); an error stops the launch.
    std::function<Result<void>(const std::filesystem::path&)> verify;
};

/// The check before a launch: with a pin, the program's digest (a mismatch is logged and the
/// program replaced by the verified download); without one the program is accepted as it is,
/// with one warning per process and program that it runs unverified.
Result<void> verify_installed_cloudflared(const std::filesystem::path& exe,
                                          const CloudflaredSource& source,
                                          const std::function<void(std::string_view)>& log);

/// The running agent's hooks: the steady clock, timers, startup.log, the install tree's
/// paths, tunnel_generation and the digest check with the verified download (no check and no
/// download in a build without a pin).
TunnelSupervisorHooks default_tunnel_supervisor_hooks();

/// The supervisor loop; never completes. Cancelling it (stopping its runtime) ends the child.
boost::asio::awaitable<void> run_cloudflared_tunnel(TunnelSupervisorHooks hooks);

/// Thread body: a single-threaded runtime running run_cloudflared_tunnel.
void tunnel_supervisor_thread();

/// Starts the supervisor on a detached thread.
void start_tunnel_supervisor_thread();

/// Program and arguments that run `script` with PowerShell: the system's "powershell" (by the
/// name system_program_path takes), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File" and
/// the script's path.
std::vector<std::string> fix_tunnel_command(const std::filesystem::path& script);

/// Starts `<scripts_dir>/fix-tunnel.ps1` when it exists (on Windows; elsewhere the step is
/// logged as skipped) and waits for it on a detached thread that logs its exit code. Lines go
/// to `log` (startup.log).
void start_fix_tunnel_script(const std::filesystem::path& scripts_dir,
                             std::function<void(std::string_view)> log = startup_log);

}  // namespace tarnwick
