// The approval gate of terminal_execute: a command typed into a session under approval runs
// when a standing grant covers its program word or when the client presents a one-shot permit;
// otherwise the gate asks the operator, waits up to a minute for the answer and, when none
// comes, leaves the question for the operator and tells the client how to re-issue the
// command. Also the operator's side of a question, which the web API calls under the session
// table's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/cancellation.h"
#include "command-core/command_error.h"
#include "command-core/events.h"
#include "files/session_log.h"
#include "plugins/terminal/tools/completion.h"
#include "tools/terminal/mod.h"

namespace tarnwick::terminal {

/// How long the asking call waits for the operator's answer.
inline constexpr std::chrono::milliseconds APPROVAL_WAIT{60'000};
/// How often the asking call looks for the answer.
inline constexpr std::chrono::milliseconds APPROVAL_POLL{200};

/// The note of the awaiting-approval result.
inline constexpr std::string_view AWAITING_APPROVAL_NOTE =
    "The approval gate is armed and nobody has answered yet. The command did NOT run. Ask the "
    "operator to decide, then re-issue the SAME command with approval_id set to this id.";

/// What the gate works with.
struct ApprovalGateParts {
    SessionLog session_log;
    SessionManager sessions;
    std::shared_ptr<EventHub> events;
    /// Drives the wait for the answer; question ages are read from the session manager.
    WaitClock clock;
};

/// A question the operator has not answered yet; the command did not run.
struct AwaitingApproval {
    std::string approval_id;
    /// How much longer the operator can answer it; 0 when the question is gone.
    std::int64_t expires_in_ms = 0;
};

/// What the gate lets a command do: run (no `awaiting`), or wait for the operator.
struct GateOutcome {
    std::optional<AwaitingApproval> awaiting;
};

/// A new approval id, "ap-{counter}-{wall-clock nanoseconds in hex}". The counter is
/// process-wide, starts at 0 and rises by one per call.
std::string next_approval_id();

/// Passes `command` through the gate of session `session_id`, which the calling
/// terminal_execute holds with the claim `claim_token`. `approval_id` is the client's permit,
/// if any. Fails with "Session not found: {}", "Session busy (another execute in progress):
/// {}" while another call waits for its own question, or "The operator denied this command
/// in session {}".
///
/// When `cancel` fires while the call waits for the answer, its question is marked as left by
/// its asker (so the next command takes its place) and the claim is released at once; nothing
/// is interrupted, and the gate answers awaiting.
boost::asio::awaitable<std::expected<GateOutcome, CommandError>> approval_gate(
    const ApprovalGateParts& parts, std::string session_id, std::string command,
    std::optional<std::string> approval_id, std::uint64_t claim_token, CancellationToken cancel);

/// terminal_execute's result for a command that waits for the operator.
nlohmann::json awaiting_approval_result(std::string_view session_id,
                                        const AwaitingApproval& awaiting);

/// How the operator's answer to a question went.
enum class ApprovalAnswer {
    /// The answer reached the question: the waiting call runs or refuses the command, or, when
    /// its asker has gone, an approval became a permit and the question was removed.
    Decided,
    /// The question had aged past APPROVAL_TTL and was removed unanswered.
    Expired,
    /// No undecided question with that id: nothing changed.
    NotPending,
};

/// What answer_approval did, and the command of the question it found.
struct ApprovalAnswerResult {
    ApprovalAnswer answer = ApprovalAnswer::NotPending;
    std::string command;
};

/// The operator approves (`approve`) or refuses the question `approval_id` of `entry` at
/// `now`. Runs under the session table's lock (SessionManager::with_entry). While the asker
/// waits the decision is left for it to collect; after it has gone an approval adds the permit
/// (approval id, command) and the question is removed either way.
ApprovalAnswerResult answer_approval(SessionEntry& entry, std::string_view approval_id,
                                     bool approve, SessionInstant now);

}  // namespace tarnwick::terminal
