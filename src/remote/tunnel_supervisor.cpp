// The cloudflared supervisor and the tunnel repair script.
#include "remote/tunnel_supervisor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "files/logging.h"
#include "files/paths.h"
#include "files/startup_log.h"
#include "platform/cloudflared.h"
#include "platform/code_trust.h"
#include "platform/process.h"
#include "platform/system_program.h"
#include "remote/tunnel.h"
#include "remote/tunnel_cloudflared.h"

namespace tarnwick {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Keeps one cloudflared process running and starts the tunnel repair script. The supervisor is a
// coroutine loop: it waits until the program and the tunnel file exist, verifies the program,
// spawns it, then polls for its exit or for a changed generation number, and begins again. Failed
// starts and exits are followed by a growing wait, a requested restart is not. Clock, sleep,
// paths, log and verification come in through the hooks, so the loop can run without the real
// ones. In production it has a detached thread with its own io_context; the script's exit code is
// awaited on another detached thread.
bool can_stat(const fs::path& p) {
    std::error_code ec;
    const auto type = fs::status(p, ec).type();
    return !ec && type != fs::file_type::not_found;
}

// The running cloudflared, ended and reaped when the supervisor lets go of it.
class SupervisedChild {
  public:
    explicit SupervisedChild(platform::Child child) : child_(std::move(child)) {}
    // A copy would give the process two owners, each killing and reaping it.
    SupervisedChild(const SupervisedChild&) = delete;
    SupervisedChild& operator=(const SupervisedChild&) = delete;
    // Also covers the coroutine being destroyed while it sleeps between two polls. Killing comes
    // first so that the wait does not last as long as a healthy tunnel runs.
    ~SupervisedChild() {
        (void)child_.kill();
        (void)child_.wait();
    }

    // The answer has two layers: the outer one says whether the query worked, the inner one holds
    // an exit code once the process has ended. Both are needed to count as ended.
    bool ended() {
        auto code = child_.try_wait();
        return code && code->has_value();
    }

    void terminate() {
        if (child_.kill()) (void)child_.wait();
        (void)child_.wait();
    }

  private:
    platform::Child child_;
};

}  // namespace

// Success means the program may be started: the build has no pin, the digest matches, or a
// verified download has just replaced the file. The unpinned notice is logged once for each path,
// not at every respawn.
Result<void> verify_installed_cloudflared(const fs::path& exe, const CloudflaredSource& source,
                                          const std::function<void(std::string_view)>& log) {
    if (!source.pinned()) {
        if (first_notice("cloudflared tunnel unverified " + exe.string())) {
            log(fmt::format(
                "cloudflared tunnel: running {} unverified — this build pins no cloudflared "
                "digest (TARNWICK_CLOUDFLARED_SHA256), so it is used as installed",
                exe.string()));
        }
        return {};
    }
    auto checked = check_cloudflared_digest(exe, source.pinned_sha256);
    if (checked) return {};
    log(fmt::format(
        "cloudflared tunnel: {} does not match the pinned cloudflared {} ({}) — it is not run "
        "and is replaced by the verified download",
        exe.string(), CLOUDFLARED_VERSION, checked.error().message));
    // No mirror is passed, so the source's release URL is the only candidate here. The call blocks
    // the supervisor's thread, at a point where no tunnel process is running.
    return ensure_cloudflared(exe, std::nullopt, source);
}

TunnelSupervisorHooks default_tunnel_supervisor_hooks() {
    TunnelSupervisorHooks hooks;
    hooks.now = [] { return std::chrono::steady_clock::now(); };
    // The timer lives in this coroutine's frame and so outlasts the wait. The lambda captures
    // nothing, so the suspended coroutine does not depend on the closure object.
    hooks.sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    };
    hooks.log = [](std::string_view line) { startup_log(line); };
    hooks.exe_path = [] { return cloudflared_exe_path(); };
    hooks.tunnel_file_path = [] { return tunnel_yml_path(); };
    hooks.generation = [] { return tunnel_generation(); };
    hooks.verify = [](const fs::path& exe) {
        return verify_installed_cloudflared(exe, default_cloudflared_source(), startup_log);
    };
    return hooks;
}

// The hooks are taken by value because the coroutine starts only after the call has returned; a
// reference to the caller's temporary would dangle by then.
asio::awaitable<void> run_cloudflared_tunnel(TunnelSupervisorHooks hooks) {
    std::uint64_t backoff_secs = TUNNEL_BACKOFF_FIRST_SECS;
    bool waiting_logged = false;
    RefusalLog refusals;
    // Called after each wait, not before it, so the seconds in a log line are those really waited.
    // The wait doubles until it reaches the maximum.
    auto next_backoff = [&backoff_secs] {
        backoff_secs = std::min(backoff_secs * 2, TUNNEL_BACKOFF_MAX_SECS);
    };
    for (;;) {
        // Both paths are asked for anew in each round, so a changed location is picked up without
        // restarting the supervisor.
        const fs::path exe_path = hooks.exe_path();
        const fs::path tunnel_file_path = hooks.tunnel_file_path();
        if (!can_stat(exe_path) || !can_stat(tunnel_file_path)) {
            if (!waiting_logged) {
                hooks.log(fmt::format(
                    "cloudflared tunnel: not staged yet — waiting for {} and {} (polling every "
                    "30s)",
                    exe_path.string(), tunnel_file_path.string()));
                waiting_logged = true;
            }
            auto poll = hooks.sleep(TUNNEL_STAGE_POLL);
            co_await std::move(poll);
            continue;
        }
        // Allows the waiting message again, so files that disappear later are reported once more.
        waiting_logged = false;
        // Read before verification and spawn. A re-provisioning that happens during either then
        // differs from this value and triggers a restart; read afterwards, it would go unnoticed
        // and the old settings would stay in use.
        const std::uint64_t generation_at_spawn = hooks.generation();

        Result<platform::Child> spawned = fail(Error());
        bool refusal_logged = false;
        // Verification goes first because it may replace the file; the check that follows then
        // judges the program that will be started.
        if (auto verified = hooks.verify(exe_path); !verified) {
            spawned = fail(verified.error());
        } else if (auto trusted = platform::check_code_file(exe_path); !trusted) {
            // Said once, until the program passes again; looked at again after each back-off.
            const std::string refusal =
                fmt::format("cloudflared tunnel: not run: {}", trusted.error().text());
            if (refusals.first(refusal)) hooks.log(refusal);
            refusal_logged = true;
            spawned = fail(trusted.error());
        } else {
            // Forgets the earlier refusal, so the same text is logged again if the program is
            // refused later.
            refusals.passed();
            platform::SpawnOptions options;
            options.program = exe_path.string();
            options.road = platform::ProgramRoad::Agent;
            options.args = cloudflared_run_args(tunnel_file_path);
            options.stdin_mode = platform::StdioMode::Inherit;
            spawned = platform::spawn(options);
        }
        if (!spawned) {
            // A refusal by check_code_file has had its own line, or was left out as a repeat, and
            // gets no second one here. The wait applies either way.
            if (!refusal_logged)
                hooks.log(fmt::format("cloudflared tunnel: spawn failed: {} — retry in {}s",
                                      spawned.error().message, backoff_secs));
            auto wait = hooks.sleep(std::chrono::seconds(backoff_secs));
            co_await std::move(wait);
            next_backoff();
            continue;
        }
        hooks.log("cloudflared tunnel: launched from install dir (supervised)");
        const auto started_at = hooks.now();
        bool restart_requested = false;
        {
            // The enclosing block ends the child's life before the loop can spawn the next, so two
            // tunnels do not run side by side.
            SupervisedChild child(std::move(*spawned));
            for (;;) {
                // An exit is looked for before the generation, so a process that ended by itself
                // takes the back-off even if a restart was requested meanwhile.
                if (child.ended()) break;
                if (hooks.generation() != generation_at_spawn) {
                    child.terminate();
                    restart_requested = true;
                    break;
                }
                auto tick = hooks.sleep(TUNNEL_WATCH_INTERVAL);
                co_await std::move(tick);
            }
        }
        const auto ran = std::chrono::duration_cast<std::chrono::seconds>(hooks.now() - started_at);
        // Done before the message and the wait below, so a tunnel that ran long enough is
        // respawned after the first, shortest delay however far the back-off had grown.
        if (ran >= TUNNEL_BACKOFF_RESET_RUN) backoff_secs = TUNNEL_BACKOFF_FIRST_SECS;
        if (restart_requested) {
            hooks.log("cloudflared tunnel: restart requested (re-provisioned)");
            // Goes round without a wait, because the exit was wanted and the new settings should
            // take effect at once.
            continue;
        }
        hooks.log(fmt::format("cloudflared tunnel exited after {}s — respawn in {}s", ran.count(),
                              backoff_secs));
        auto wait = hooks.sleep(std::chrono::seconds(backoff_secs));
        co_await std::move(wait);
        next_backoff();
    }
}

void tunnel_supervisor_thread() {
    // Optional so that the construction can fail inside the try block while the context itself
    // outlives it.
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        startup_log(fmt::format("cloudflared supervisor: no runtime: {}", e.what()));
        return;
    }
    auto loop = run_cloudflared_tunnel(default_tunnel_supervisor_hooks());
    asio::co_spawn(*io, std::move(loop), asio::detached);
    // Blocks this thread for as long as the loop lives, since its pending timer counts as
    // outstanding work.
    io->run();
}

void start_tunnel_supervisor_thread() {
    try {
        // Detached because destroying a std::thread that is still joinable ends the whole program.
        std::thread(tunnel_supervisor_thread).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
}

std::vector<std::string> fix_tunnel_command(const fs::path& script) {
    // PowerShell hands whatever follows the script path to the script, so its own options must
    // come before -File.
    return {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()};
}

void start_fix_tunnel_script(const fs::path& scripts_dir,
                             std::function<void(std::string_view)> log) {
    const fs::path script = scripts_dir / "fix-tunnel.ps1";
    // A missing script is the quiet case; the platform message below appears only where a script
    // is present.
    if (!can_stat(script)) return;
    if (!platform::RUNS_FIX_TUNNEL_SCRIPT) {
        log("fix-tunnel.ps1 skipped: PowerShell scripts run only on Windows");
        return;
    }
    std::error_code ec;
    // An absolute path makes the check and the start refer to the same file, whatever the working
    // directory of the new process.
    fs::path full = fs::absolute(script, ec);
    if (ec) full = script;
    // Judged right before it runs, not only by its folder's verdict at start.
    if (auto trusted = platform::check_code_file(full); !trusted) {
        log(fmt::format("fix-tunnel.ps1 not run: {}", trusted.error().text()));
        return;
    }
    // Called on the spot, so a program that cannot be resolved and a failed spawn both end in the
    // one message below.
    auto child = [&]() -> Result<platform::Child> {
        const auto command = fix_tunnel_command(full);
        auto options = platform::system_program_options(command.front());
        if (!options) return fail(options.error());
        // The first element is the program and was resolved above; passing it on would make it an
        // argument of itself.
        options->args.assign(command.begin() + 1, command.end());
        options->stdin_mode = platform::StdioMode::Inherit;
        return platform::spawn(*options);
    }();
    if (!child) {
        log(fmt::format("fix-tunnel.ps1 did not start: {}", child.error().message));
        return;
    }
    try {
        // The thread outlives this function, so it owns the child and a copy of the log callback;
        // references would dangle. `mutable` lets it call wait on the captured child.
        std::thread([child = std::move(*child), log]() mutable {
            auto code = child.wait();
            if (code) {
                log(fmt::format("fix-tunnel.ps1 exit code: {}", *code));
            } else {
                log(fmt::format("fix-tunnel.ps1 could not be waited on: {}", code.error().message));
            }
        }).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
}

}  // namespace tarnwick
