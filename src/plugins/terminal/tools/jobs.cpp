// Background jobs: registration, the watcher and terminal_jobs.
#include "plugins/terminal/tools/jobs.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "files/session_log.h"
#include "plugins/results.h"
#include "plugins/terminal/catalog.h"
#include "tools/terminal/shell_integration.h"

namespace tarnwick::terminal {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Whole seconds since the Unix epoch. A clock set before 1970 gives a negative count, which the
// cast to unsigned would turn into a huge number, so it is answered as 0.
std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0
                             : static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Marks the job done, with `code` when one is given; nothing once it has been trimmed.
void finish_job(JobRegistry& registry, std::string_view id,
                std::optional<std::optional<std::int32_t>> code) {
    // The two levels of `code` mean different things: an empty outer optional keeps the exit code
    // already recorded, while a set outer with an empty inner overwrites it with "unknown".
    std::lock_guard lock(registry.mutex);
    const auto it = registry.jobs.find(id);
    if (it == registry.jobs.end()) return;
    it->second.done = true;
    if (code) it->second.exit_code = *code;
}

// Gives the session back, when the claim is still the one the job inherited.
void release_job_claim(const SessionManager& sessions, std::string_view id, std::uint64_t token) {
    // The token comparison protects a later command: if the session has been claimed again since,
    // its token differs from `token` and that claim stays untouched.
    sessions.with_entry(id, [&](SessionEntry& entry) {
        if (entry.command_running && entry.claim_token == token) {
            entry.command_running = false;
            entry.claim_token = 0;
        }
    });
}

// Lists running and finished jobs in the byte order of their ids, holding the lock throughout so
// that no watcher changes a record halfway. A null exit_code means that no code is known, which
// holds for a finished job too.
json job_listing(JobRegistry& registry) {
    json jobs = json::array();
    std::lock_guard lock(registry.mutex);
    for (const auto& [id, job] : registry.jobs) {
        json item = json::object();
        item["command"] = job.command;
        item["done"] = job.done;
        item["exit_code"] = job.exit_code ? json(*job.exit_code) : json(nullptr);
        item["job_id"] = id;
        item["session"] = job.session;
        item["started_unix"] = job.started_unix;
        jobs.push_back(std::move(item));
    }
    json result = json::object();
    result["jobs"] = std::move(jobs);
    return result;
}

}  // namespace

// The output offset tells jobs of one session apart: session "s1" read from 4096 gives "s1#4096".
std::string background_job_id(std::string_view session_id, std::uint64_t read_from) {
    return fmt::format("{}#{}", session_id, read_from);
}

// Trims finished jobs only, so running ones can keep the map above JOBS_KEPT. Trimming runs before
// the insertion and does not count the new job. The order is that of the id text, not of age:
// "s1#1000" goes before "s1#999".
void register_job(JobRegistry& registry, const std::string& id, BackgroundJob job) {
    std::lock_guard lock(registry.mutex);
    if (registry.jobs.size() > JOBS_KEPT) {
        std::size_t excess = registry.jobs.size() - JOBS_KEPT;
        // The map is in byte order of the ids already.
        for (auto it = registry.jobs.begin(); it != registry.jobs.end() && excess > 0;) {
            if (it->second.done) {
                it = registry.jobs.erase(it);
                --excess;
            } else {
                ++it;
            }
        }
    }
    // An id already present has its record replaced, along with any result it held.
    registry.jobs.insert_or_assign(id, std::move(job));
}

boost::asio::awaitable<json> start_background_job(SessionLog session_log, SessionManager sessions,
                                                  SharedOutput output, SharedJobs jobs,
                                                  BackgroundStart start, WaitClock clock) {
    record_status(session_log, start.session_id, "backgrounded");
    const std::string id = background_job_id(start.session_id, start.read_from);
    // Registered before the watcher is spawned, since finish_job ignores an id it cannot find and
    // an early result would be lost.
    register_job(
        *jobs, id,
        BackgroundJob{
            .session = start.session_id, .command = start.command, .started_unix = unix_now()});
    // The answer is filled in here because `start` is moved into the watcher below.
    json result = json::object();
    result["hint"] = BACKGROUND_HINT;
    result["job_id"] = id;
    result["kind"] = "session";
    result["read_from"] = start.read_from;
    result["status"] = "running";
    // Its own strand: the watcher's OutputWatch needs an executor that runs one handler at a
    // time, and the watcher outlives the call.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    boost::asio::co_spawn(
        strand,
        background_job_watcher(std::move(sessions), std::move(output), std::move(jobs), id,
                               std::move(start), std::move(clock)),
        boost::asio::detached);
    co_return result;
}

// Follows the session's output from `read_from` until the job counts as over, then gives the claim
// back. The parameters are taken by value because the coroutine runs detached and `id` refers into
// its own copy of `start`.
boost::asio::awaitable<void> background_job_watcher(SessionManager sessions, SharedOutput output,
                                                    SharedJobs jobs, std::string job_id,
                                                    BackgroundStart start, WaitClock clock) {
    const std::string& id = start.session_id;
    OutputWatch watch(output, id, co_await boost::asio::this_coro::executor);
    std::uint64_t cursor = start.read_from;
    std::string tail;
    std::optional<Clock::time_point> idle_since;
    std::optional<Clock::time_point> marker_at;
    // Outside marker mode: the code of the last OSC 133 end marker, recorded at the end.
    std::optional<std::int32_t> seen_code;
    for (;;) {
        co_await sleep_or_output(clock, watch, cursor, JOB_WATCH_POLL);
        if (!sessions.has_session(id)) {
            // No code is passed, so one recorded from an earlier marker survives the end of the
            // session.
            finish_job(*jobs, job_id, std::nullopt);
            break;
        }
        const std::string fresh = read_output_since(*output, id, cursor, nullptr);
        cursor += fresh.size();
        const auto now = clock.now();
        if (!fresh.empty()) {
            // Bytes are carried over between reads, so a marker split across two of them is still
            // found.
            tail += fresh;
            if (start.marker_mode) {
                while (const auto marker = find_exec_end_marker(tail, start.nonce)) {
                    tail.erase(0, marker->end);
                    marker_at = now;
                    // Waiting calls see the result at once, while the claim is held until
                    // JOB_MARKER_GRACE has passed. A further marker restarts that grace and its
                    // status replaces this one.
                    finish_job(*jobs, job_id, marker->exit_status);
                    sessions.set_last_exit_code(id, marker->exit_status);
                }
            } else {
                while (const auto marker = scan_osc133_done(tail)) {
                    tail.erase(0, marker->end);
                    marker_at = now;
                    seen_code = marker->code;
                }
            }
            // Cut only after the scan, so a complete marker in a large read is not lost.
            if (tail.size() > PENDING_KEEP_BYTES) tail.erase(0, tail.size() - PENDING_KEEP_BYTES);
            idle_since.reset();
            // Checked here as well, so that a session which keeps printing cannot prolong the
            // grace.
            if (marker_at && now - *marker_at >= JOB_MARKER_GRACE) break;
            continue;
        }
        if (!idle_since) idle_since = now;
        if (marker_at) {
            if (now - *marker_at >= JOB_MARKER_GRACE) break;
        } else if (!start.marker_mode && now - *idle_since >= start.quiet) {
            break;
        }
    }
    if (!start.marker_mode && sessions.has_session(id)) {
        // With no marker seen this marks the job done with an unknown code, and the session's last
        // exit code is left as it was.
        finish_job(*jobs, job_id, seen_code);
        if (seen_code) sessions.set_last_exit_code(id, seen_code);
    }
    release_job_claim(sessions, id, start.claim_token);
}

ToolRoute terminal_jobs_route(const TerminalToolContext& context, WaitClock clock) {
    ToolHandler handler = [jobs = context.jobs, clock = std::move(clock)](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        // A missing wait_secs becomes 0, which means one look at the job without sleeping.
        const auto wait_secs =
            std::min(non_negative_int_arg(args, "wait_secs").value_or(0), JOBS_MAX_WAIT_SECS);
        const auto job_id = str_arg(args, "job_id");
        if (!job_id) co_return job_listing(*jobs);
        const auto deadline = clock.now() + std::chrono::seconds(wait_secs);
        for (;;) {
            // The outer level says whether the job is done, the inner one whether its code is
            // known.
            std::optional<std::optional<std::int32_t>> finished;
            {
                // The lock is confined to this block: held across the sleep below, it would block
                // the watcher that has to mark the job done. The job is looked up afresh each
                // round because it may be trimmed meanwhile, which then answers "unknown job_id".
                std::lock_guard lock(jobs->mutex);
                const auto it = jobs->jobs.find(*job_id);
                if (it == jobs->jobs.end())
                    co_return std::unexpected(CommandError(
                        CommandError::InvalidParams{fmt::format("unknown job_id: {}", *job_id)}));
                if (it->second.done) finished = it->second.exit_code;
            }
            if (finished) {
                json result = json::object();
                result["exit_code"] = *finished ? json(**finished) : json(nullptr);
                result["job_id"] = *job_id;
                result["state"] = "done";
                co_return result;
            }
            // Tested after the job's state, so a job that finishes during the last sleep is still
            // reported as done. Sleeps are not shortened to fit, so the answer can come about one
            // JOBS_WAIT_POLL past the deadline.
            if (clock.now() >= deadline) co_return json{{"state", "running"}};
            co_await clock.sleep(JOBS_WAIT_POLL);
        }
    };
    return catalog_route("terminal_jobs", std::move(handler));
}

}  // namespace tarnwick::terminal
