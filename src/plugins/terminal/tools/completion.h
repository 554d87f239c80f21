// The completion wait of a command typed into a session: it follows the session's output from
// an absolute cursor and decides when the command is over (an end-of-command marker, silence,
// the deadline, or the session gone), capturing at most 1 MiB of its output as text. It looks
// at the output whenever some arrives, and at least once per poll interval. Also the small
// helpers the background-job watcher shares: the read from a cursor, the OSC 133 end marker
// scanner and the capped text append.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "plugins/terminal/output.h"
#include "tools/terminal/mod.h"

namespace tarnwick::terminal {

/// Longest time between two looks at the session's output; new output brings the next look
/// forward.
inline constexpr std::chrono::milliseconds COMPLETION_POLL_INTERVAL{50};
/// Output still captured after an end marker (the shell's next prompt). The wait ends before
/// the grace is over once the next prompt is complete (OSC 633 B in marker mode, OSC 133 B
/// outside it).
inline constexpr std::chrono::milliseconds MARKER_GRACE{300};
/// The session's last activity is refreshed every this many polls.
inline constexpr unsigned TOUCH_EVERY_POLLS = 20;
/// Bytes held back between polls so that a marker split over two reads is found whole.
inline constexpr std::size_t PENDING_KEEP_BYTES = 64;
/// Most bytes of captured text (give or take one character).
inline constexpr std::size_t CAPTURE_TEXT_CAP = 0x100000;

/// What the wait is asked to follow.
struct WaitRequest {
    std::string session_id{};
    /// Absolute offset from which the command's output is read.
    std::uint64_t cursor = 0;
    /// Silence that counts as quiet.
    std::chrono::milliseconds quiet{200};
    /// When the wait gives up.
    std::chrono::steady_clock::time_point deadline{};
    /// Silence after the first quiet stretch that ends a wait outside marker mode.
    std::chrono::milliseconds idle_window{1000};
    /// The shell reports command ends with shell-integration markers; silence alone never
    /// ends the wait.
    bool marker_mode = false;
    /// In marker mode, the nonce an end marker must carry to count (empty: any end marker).
    std::string nonce{};
};

/// How the wait ended.
struct WaitOutcome {
    /// "marker", "idle", "timeout" or "closed".
    std::string wait_reason;
    std::optional<std::int32_t> exit_code;
    /// Captured output, escape sequences still in it.
    std::string text;
    /// Output was lost to the caller (left memory before it was read, or cut by the cap).
    bool truncated = false;
    bool timed_out = false;
    /// Absolute offset just past the last byte consumed.
    std::uint64_t cursor = 0;
};

/// The clock and sleeps of a wait; the defaults are the steady clock, an asio timer and the
/// watch's own sleep.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
    /// Sleeps at most the duration, ending early once the watched output ends past the offset.
    std::function<boost::asio::awaitable<void>(OutputWatch&, std::uint64_t,
                                               std::chrono::milliseconds)>
        sleep_or_output;
};

/// The real clock: steady_clock::now, a timer on the current executor and OutputWatch::sleep.
WaitClock real_wait_clock();

/// Sleeps on `clock` at most `limit`, ending early once the output `watch` follows ends past
/// `offset`; a plain sleep for a clock without sleep_or_output.
boost::asio::awaitable<void> sleep_or_output(const WaitClock& clock, OutputWatch& watch,
                                             std::uint64_t offset, std::chrono::milliseconds limit);

/// Follows the session's output until the command is over.
boost::asio::awaitable<WaitOutcome> wait_for_completion(SessionManager sessions,
                                                        SharedOutput output, WaitRequest request,
                                                        WaitClock clock = real_wait_clock());

/// How a command ends whose typing its deadline stopped: like a wait at its deadline, it
/// takes in what the session printed from `request.cursor` on, with `wait_reason` "timeout"
/// and no exit code, whatever markers the typed part produced. The caller has stopped the
/// command already.
WaitOutcome typing_cut_outcome(OutputStore& output, const WaitRequest& request);

/// Asks the session's backend to stop its command (Ctrl+C); a session gone meanwhile is left
/// alone.
void interrupt_session(const SessionManager& sessions, std::string_view session_id);

/// A copy of the session's output from `cursor` on: its live buffer, else its history
/// entry's (a session at its end moves there before it leaves the table); nothing without
/// either. A cursor below the buffer's memory moves up to it and sets `*gap` when given. The
/// cursor is not advanced past the returned bytes.
std::string read_output_since(OutputStore& output, std::string_view session_id,
                              std::uint64_t& cursor, bool* gap);

/// Notes that the session's shell has been seen ready for a command (its live buffer's
/// prompt_ready); nothing without a live buffer.
void set_prompt_ready(OutputStore& output, std::string_view session_id);

/// An OSC 133 end marker: ESC ] 133 ; D ; digits BEL.
struct Osc133Done {
    /// Index of its ESC and just past its BEL.
    std::size_t start = 0;
    std::size_t end = 0;
    std::int32_t code = 0;

    bool operator==(const Osc133Done&) const = default;
};

/// The first OSC 133 end marker in `bytes`, if any.
std::optional<Osc133Done> scan_osc133_done(std::string_view bytes);

/// Appends `piece` (already text) to `text` keeping it within CAPTURE_TEXT_CAP: the oldest
/// text, or the front of an oversized piece, goes first and `truncated` is set.
void push_capped_text(std::string& text, bool& truncated, std::string_view piece);

}  // namespace tarnwick::terminal
