// The idle sweeper, which closes sessions no client has touched for 15 minutes, and the one
// routine that reports every session the manager closed on its own (idle sweep or session
// cap): a log line per session, a "session-evicted" notification to every sink of the
// process-wide sink list, and the process-wide closed-session list that the open tool takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tools/terminal/mod.h"
#include "tools/terminal/session.h"

namespace tarnwick::terminal {

/// A session is idle once more than this has passed since its last activity.
inline constexpr std::chrono::seconds IDLE_TTL{900};
/// Time between two sweeps; the first runs at once.
inline constexpr std::chrono::seconds IDLE_SWEEP_PERIOD{60};
/// The limit reported with sessions closed by the sweeper.
inline constexpr std::uint64_t IDLE_LIMIT_SECONDS = 900;

/// An idle time as the log shows it: "{}h{}m" from an hour on, "{}m" from a minute on,
/// else "{}s".
std::string format_idle_time(std::int64_t idle_ms);

/// Reports sessions the manager closed: one info line each, one {"ev":"session-evicted",
/// "cause", "limit", "sessions"} notification to every sink of the process-wide list, and the
/// records appended to the closed-session list. `cause` is "cap" (limit 16) or "idle"
/// (limit 900).
void log_closed_sessions(const std::vector<ClosedSessionRecord>& records, std::uint64_t limit,
                         std::string_view cause);

/// Takes every record of the closed-session list, leaving it empty.
std::vector<ClosedSessionRecord> take_closed_sessions();

/// One sweep: removes, under one hold of the table lock, every session idle for more than
/// `ttl`, then closes their backends one after another on the blocking pool and reports them
/// (in reverse table order). Returns how many it closed.
boost::asio::awaitable<std::size_t> sweep_idle_sessions(SessionManager manager,
                                                        std::chrono::milliseconds ttl);

/// The sweep loop: a sweep at once, then one every `period`. Never returns normally.
boost::asio::awaitable<void> idle_sweeper_task(
    SessionManager manager, std::chrono::milliseconds ttl = IDLE_TTL,
    std::chrono::milliseconds period = IDLE_SWEEP_PERIOD);

/// Starts idle_sweeper_task on `executor`, detached, and logs a warning once should it
/// ever end.
void spawn_idle_sweeper(const boost::asio::any_io_executor& executor, SessionManager manager);

}  // namespace tarnwick::terminal
