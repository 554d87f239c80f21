// terminal_execute: runs one command in an open session under the one-command claim, waits
// for the shell to be ready and then for the command to finish, audits its start and end, and
// answers with the output, the exit code and the offset from which terminal_read continues.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/mod.h"
#include "plugins/terminal/mod.h"
#include "plugins/terminal/tools/completion.h"

namespace tarnwick::terminal {

/// Default and largest deadline of a command, in seconds.
inline constexpr std::uint64_t EXEC_DEFAULT_TIMEOUT_SECS = 30;
inline constexpr std::uint64_t EXEC_MAX_TIMEOUT_SECS = 3600;
/// Default quiet period, in milliseconds.
inline constexpr std::uint64_t EXEC_DEFAULT_QUIET_MS = 200;
/// How long a call waits for another call's command to release the session.
inline constexpr std::chrono::milliseconds CLAIM_WAIT{30'000};
inline constexpr std::chrono::milliseconds CLAIM_POLL{250};
/// How long the first command of a marker-mode session waits for the shell's prompt.
inline constexpr std::chrono::milliseconds PROMPT_WAIT{12'000};
/// Bytes of recent output the prompt wait looks at.
inline constexpr std::size_t PROMPT_WINDOW_BYTES = 64;
/// Longest settle step before typing: the output must stop growing for one poll.
inline constexpr std::chrono::milliseconds SETTLE_LIMIT{600};
/// Longest a background start spends on the prompt wait, the settle step and the typing,
/// whatever `timeout_secs` says: it is to answer at once, and a session that does not take
/// the command within this is not going to run it in the background.
inline constexpr std::chrono::milliseconds BACKGROUND_START_LIMIT{30'000};
/// A command is typed in slices of this many bytes, so that its deadline can stop the typing.
inline constexpr std::size_t TYPING_SLICE_BYTES = 4096;
/// Longest wait, after typing was cut at the deadline, for a marker-mode shell to come back to
/// a fresh prompt. The shell first works through what was typed ahead of the interrupt.
inline constexpr std::chrono::milliseconds PROMPT_RESTORE_LIMIT{15'000};
/// Silence after a fresh prompt that shows the shell has nothing of the cut command left; and
/// silence without one after which the shell is interrupted again.
inline constexpr std::chrono::milliseconds PROMPT_RESTORE_QUIET{500};
/// Shortest time between two of those interrupts.
inline constexpr std::chrono::milliseconds PROMPT_RESTORE_RETRY{1'000};
/// Silence of a session without shell-integration markers after which the command that
/// follows a cut one is typed: the shell may still be working through input it took in
/// before the interrupt, and the next command must not land inside the cut one.
inline constexpr std::chrono::milliseconds CUT_QUIET{500};
/// Longest that wait, and never past the next command's own deadline.
inline constexpr std::chrono::milliseconds CUT_QUIET_LIMIT{15'000};

/// The note appended to the text of a command that went quiet without finishing.
inline constexpr std::string_view IDLE_NOTE =
    "\n[note: the command is still running (wait_reason=idle; the shell produced no output for "
    "the quiet window). Read the rest with terminal_read(session_id, offset=read_from). Do NOT "
    "re-run the command and do NOT open a new session — its output will arrive in this "
    "session's buffer.]";

/// The string elements of a JSON array, in order; anything else gives an empty list.
std::vector<std::string> json_string_items(const nlohmann::json& value);

/// The bytes typed for a command: the command as given when it already ends in CR or LF,
/// else the command followed by one CR.
std::string command_bytes(std::string_view command);

/// The idle window of the completion wait for a session kind.
std::chrono::milliseconds idle_window_for_kind(std::string_view kind);

/// Whether `output` ends in a complete shell-integration prompt: its last ESC ] 633 ; B (ended
/// by BEL or ESC \) is followed by nothing but escape sequences and white space.
bool ends_in_fresh_prompt(std::string_view output);

/// The route of terminal_execute. `clock` drives every wait of the call (tests pass their own).
/// The call's deadline (`timeout_secs`) runs from the moment it holds the session's claim and
/// covers the prompt wait, the settle step, the typing and the completion wait. A command
/// whose typing the deadline cut is interrupted; in marker mode the call then waits (at most
/// PROMPT_RESTORE_LIMIT) until the shell shows a fresh prompt, so that the next command finds
/// it ready. Outside marker mode a command cut at its deadline or by its cancellation leaves
/// the next command to wait first until the session has been quiet for CUT_QUIET.
ToolRoute terminal_execute_route(const TerminalToolContext& context,
                                 WaitClock clock = real_wait_clock());

}  // namespace tarnwick::terminal
