// terminal_execute without a session: the command runs on the device itself under the
// platform's command interpreter, with no input, its output collected from two pipes on the
// async runtime, ended with its whole process tree when it outlives its time-out or when its
// call is abandoned, and audited under the "device" pseudo-session. No session claim and no
// approval gate apply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.h"
#include "command-core/events.h"
#include "files/session_log.h"
#include "plugins/mod.h"

namespace tarnwick::terminal {

/// Most bytes of output a local command keeps (the newest).
inline constexpr std::size_t LOCAL_OUTPUT_CAP = 0x100000;
/// Output still taken in after the command ended, for processes it left holding its pipes.
inline constexpr std::chrono::milliseconds LOCAL_LATE_OUTPUT_WAIT{50};
/// After a time-out: how long the tree has to end when asked, and then when killed by force.
inline constexpr std::chrono::seconds LOCAL_KILL_GRACE{3};
inline constexpr std::chrono::seconds LOCAL_FORCED_KILL_WAIT{5};

/// The added lines of a report.
inline constexpr std::string_view LOCAL_TIMEOUT_LINE =
    "\nTIMEOUT: killed after {}s \u2014 output above is partial";
inline constexpr std::string_view LOCAL_TRUNCATED_LINE = "\n[output truncated \u2014 tail only]";

/// What a local command is asked to do.
struct LocalRequest {
    std::string command;
    std::uint64_t timeout_secs = 30;
    std::optional<std::string> intent{};
    std::vector<std::string> considered{};
    std::optional<std::uint32_t> plan_step{};
    std::optional<std::string> run_id{};
};

/// Appends `chunk` to `buffer`, which holds at most `cap` bytes: when it would overflow, the
/// buffer first drops to its newest half of `cap`, then whatever is still too much goes from
/// the front; `truncated` is set whenever bytes are dropped. Cuts are by byte.
void push_capped_bytes(std::string& buffer, bool& truncated, std::string_view chunk,
                       std::size_t cap);

/// The report text of a local command, escape sequences removed: "Exit: {code}\nOutput:\n"
/// and the output (invalid UTF-8 replaced), then the time-out and truncation lines as they
/// apply.
std::string local_report_text(int exit_code, std::string_view output, bool timed_out,
                              std::uint64_t timeout_secs, bool truncated);

/// Runs the command and answers {"kind":"local","text","truncated"}; fails with "Internal
/// error: spawn failed: {}" when it cannot be started. The exit code is -1 when the command
/// had not ended when the call gave up on it. The "device" audit file gets a command/start
/// before the start and a command/end (status "local", or "local-error" when the start
/// failed) with the exit code when known and the duration. A call abandoned by its client
/// (`cancel` fired or its coroutine cancelled) ends the command's whole tree at once, answers
/// the cancellation's error (tool_call_cancelled_error: the client's, or the agent's stop)
/// and records nothing more.
boost::asio::awaitable<ToolOutcome> run_local_command(SessionLog session_log,
                                                      std::shared_ptr<EventHub> events,
                                                      LocalRequest request,
                                                      CancellationToken cancel);

}  // namespace tarnwick::terminal
