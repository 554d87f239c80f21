// Background jobs: a command that terminal_execute typed with run_in_background is handed to
// a watcher task, which follows the session's output until the command has ended and then
// gives the session's claim back; the job registry records the jobs for terminal_jobs, which
// lists them or waits for one.
//
// A job is done when its session is gone, when the watcher sees the end marker (in marker
// mode the shell-integration marker, whose code is the job's exit code; otherwise an OSC 133
// end marker plus its grace, with that marker's code), or, outside marker mode, after the
// quiet period of silence. Finished jobs are trimmed once more than 64 are registered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "files/session_log.h"
#include "plugins/mod.h"
#include "plugins/terminal/mod.h"
#include "plugins/terminal/tools/completion.h"

namespace tarnwick::terminal {

/// Finished jobs beyond this many are trimmed before a new job is added.
inline constexpr std::size_t JOBS_KEPT = 64;
/// Longest sleep between two looks of a watcher at its session's output.
inline constexpr std::chrono::milliseconds JOB_WATCH_POLL{50};
/// Output a watcher still lets through after an end marker before it finishes.
inline constexpr std::chrono::milliseconds JOB_MARKER_GRACE{300};
/// How often terminal_jobs looks at a job it waits for, and its longest wait in seconds.
inline constexpr std::chrono::milliseconds JOBS_WAIT_POLL{200};
inline constexpr std::uint64_t JOBS_MAX_WAIT_SECS = 3600;

/// The hint of a background start.
inline constexpr std::string_view BACKGROUND_HINT =
    "collect output with terminal_read offset=read_from; command may still be running";

/// One registered job.
struct BackgroundJob {
    std::string session{};
    std::string command{};
    std::optional<std::int32_t> exit_code{};
    std::uint64_t started_unix = 0;
    bool done = false;
};

/// The job registry, by job id.
struct JobRegistry {
    std::mutex mutex;
    std::map<std::string, BackgroundJob, std::less<>> jobs;
};
using SharedJobs = std::shared_ptr<JobRegistry>;

/// What terminal_execute hands over with a command it typed in the background.
struct BackgroundStart {
    std::string session_id;
    std::string command;
    /// The end of the session's output right after the command was typed.
    std::uint64_t read_from = 0;
    std::chrono::milliseconds quiet{200};
    bool marker_mode = false;
    /// The marker nonce of a marker-mode session (empty: any end marker).
    std::string nonce{};
    /// The claim the call holds on the session; the watcher gives it back.
    std::uint64_t claim_token = 0;
};

/// "{session}#{read_from}".
std::string background_job_id(std::string_view session_id, std::uint64_t read_from);

/// Adds `job` under `id` (replacing a job of that id) after removing, while more than
/// JOBS_KEPT jobs are registered, the finished jobs whose ids sort first.
void register_job(JobRegistry& registry, const std::string& id, BackgroundJob job);

/// Records "backgrounded" in the session's audit file, registers the job, starts its watcher
/// on a strand of its own beside the caller and answers {hint, job_id, kind "session",
/// read_from, status "running"}. The watcher inherits the caller's claim on the session.
boost::asio::awaitable<nlohmann::json> start_background_job(SessionLog session_log,
                                                            SessionManager sessions,
                                                            SharedOutput output, SharedJobs jobs,
                                                            BackgroundStart start, WaitClock clock);

/// Follows the job's session from `start.read_from` until the job is over (see the file
/// comment), marks it done and gives the claim back.
boost::asio::awaitable<void> background_job_watcher(SessionManager sessions, SharedOutput output,
                                                    SharedJobs jobs, std::string job_id,
                                                    BackgroundStart start, WaitClock clock);

/// The route of terminal_jobs over the context's registry.
ToolRoute terminal_jobs_route(const TerminalToolContext& context,
                              WaitClock clock = real_wait_clock());

}  // namespace tarnwick::terminal
