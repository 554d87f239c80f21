// The idle sweeper and the report of sessions the manager closed on its own.
#include "tools/terminal/idle.h"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.h"
#include "files/logging.h"
#include "mcp/server.h"

namespace tarnwick::terminal {

namespace {

// Closes sessions that have been silent too long and reports the ones the manager closes by
// itself. The loop in idle_sweeper_task repeatedly awaits sweep_idle_sessions, which first takes
// the expired entries out of the table, then closes their backends, and only then passes the
// records to log_closed_sessions. That routine also serves the cap eviction in open_session. It
// ends by appending to a process-wide list, which take_closed_sessions hands over and empties.
std::shared_ptr<spdlog::logger> log() {
    return component_logger("terminal");
}

// Guards g_closed_sessions alone, and is held just for the append and the swap.
std::mutex g_closed_mutex;
std::vector<ClosedSessionRecord> g_closed_sessions;

// Rethrowing is how the text is reached; `error` must not be null, which the caller checks first.
std::string describe_exception(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Why the sweep closed a session that had been idle for `idle_ms`.
std::string idle_reason(std::int64_t idle_ms) {
    // Whole seconds, rounded down: 900,500 ms gives "silent for 900s (idle TTL)".
    return fmt::format("silent for {}s (idle TTL)", idle_ms / 1000);
}

}  // namespace

// Divisions round down, so 59,999 ms is "59s" and 3,599,999 ms is "59m". For 3,725,000 ms the
// hours are 1 and 3725 % 3600 / 60 is 2, giving "1h2m".
std::string format_idle_time(std::int64_t idle_ms) {
    if (idle_ms > 3'599'999)
        return fmt::format("{}h{}m", idle_ms / 3'600'000, (idle_ms / 1000) % 3600 / 60);
    if (idle_ms > 59'999) return fmt::format("{}m", idle_ms / 60'000);
    return fmt::format("{}s", idle_ms / 1000);
}

// An empty `records` would still send a notification, so both callers check for that first.
void log_closed_sessions(const std::vector<ClosedSessionRecord>& records, std::uint64_t limit,
                         std::string_view cause) {
    for (const auto& r : records)
        log()->info("terminal: closed {} ({}, {} since last output) — {}", r.id, r.label,
                    format_idle_time(r.idle_ms), r.reason);
    nlohmann::json notification = {
        {"ev", "session-evicted"},
        {"cause", cause},
        {"limit", limit},
        {"sessions", records},
    };
    for (const auto& sink : mcp::event_publishers()) sink(notification);
    // Locked only after the sinks have run, so a sink that calls take_closed_sessions does not
    // deadlock.
    std::lock_guard lock(g_closed_mutex);
    g_closed_sessions.insert(g_closed_sessions.end(), records.begin(), records.end());
}

std::vector<ClosedSessionRecord> take_closed_sessions() {
    std::lock_guard lock(g_closed_mutex);
    // Swapping under the lock gives each record to exactly one caller.
    return std::exchange(g_closed_sessions, {});
}

boost::asio::awaitable<std::size_t> sweep_idle_sessions(SessionManager manager,
                                                        std::chrono::milliseconds ttl) {
    // The choice runs with the table locked, so it must not call the manager's locking methods.
    std::vector<SessionEntry> removed = manager.remove_sessions_if(
        [ttl](const SessionEntry& entry, SessionInstant now) -> std::optional<SessionEnd> {
            // The first test keeps a session whose activity is not before `now`; the second keeps
            // one idle for exactly `ttl`.
            if (now <= entry.last_activity || now - entry.last_activity <= ttl) return std::nullopt;
            return SessionEnd{.cause = SessionEnd::Cause::EvictedIdle,
                              .reason = idle_reason(elapsed_ms(entry.last_activity, now))};
        });
    if (removed.empty()) co_return 0;

    std::vector<ClosedSessionRecord> records;
    for (auto& entry : removed) {
        // Measured again, so time spent closing earlier backends counts too.
        std::int64_t idle_ms = elapsed_ms(entry.last_activity, manager.now());
        records.push_back(
            ClosedSessionRecord{entry.id, entry.label, entry.kind, idle_ms, idle_reason(idle_ms)});
        // Named first: g++ 12 destroys a capturing lambda temporary inside co_await twice.
        auto close_backend = [backend = std::move(entry.backend)]() mutable {
            backend->close();
            // Dropped inside the task, so if this is the last reference the destructor also runs
            // on the blocking pool.
            backend.reset();
        };
        try {
            co_await run_blocking(std::move(close_backend));
        } catch (const std::exception&) {
            // The session is out of the table and is reported all the same.
        }
    }
    log_closed_sessions(records, IDLE_LIMIT_SECONDS, "idle");
    log()->info("terminal idle sweeper: reaped {} session(s)", records.size());
    co_return records.size();
}

boost::asio::awaitable<void> idle_sweeper_task(SessionManager manager,
                                               std::chrono::milliseconds ttl,
                                               std::chrono::milliseconds period) {
    log()->info("terminal idle sweeper: reaping sessions silent for more than {}s",
                std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        co_await sweep_idle_sessions(manager, ttl);
        // Counted from the previous deadline, not from now: a sweep taking 5 s of a 60 s period is
        // followed by a 55 s wait.
        next += period;
        timer.expires_at(next);
        // A failed or cancelled wait throws, which ends the loop and reaches the handler in
        // spawn_idle_sweeper.
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

void spawn_idle_sweeper(const boost::asio::any_io_executor& executor, SessionManager manager) {
    boost::asio::co_spawn(
        executor, idle_sweeper_task(std::move(manager)), [](std::exception_ptr error) {
            std::string what = error ? describe_exception(error) : "ended without a failure";
            log()->warn(
                "terminal idle sweeper STOPPED: {} — sessions will no longer "
                "be reaped",
                what);
        });
}

}  // namespace tarnwick::terminal
