// The records that describe terminal sessions: SessionEntry, the live record the session
// manager keeps per open session; SessionInfo, the snapshot that tools and the web API
// report; PendingApproval, the reported form of a command waiting for the operator; and
// ClosedSessionRecord, a session the manager closed on its own (cap or idle sweep).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/terminal/backend.h"

namespace tarnwick::terminal {

/// The clock of session instants (last activity, opening, approvals).
using SessionClock = std::chrono::steady_clock;
using SessionInstant = SessionClock::time_point;

/// How long a pending approval is shown, counted from when it was asked.
inline constexpr std::chrono::milliseconds APPROVAL_TTL{900'000};

/// The operator's answer to a pending approval.
enum class ApprovalDecision { Undecided, Approved, Denied };

/// A command that waits for the operator, as the entry keeps it.
struct PendingApprovalState {
    /// "ap-{}-{}", made by the execute tool.
    std::string id;
    std::string command;
    SessionInstant asked_at;
    /// The asking call has stopped waiting for the answer: a new question may take this one's
    /// place while it is undecided, and an approval turns into a permit.
    bool asker_gone = false;
    ApprovalDecision decision = ApprovalDecision::Undecided;
};

/// One open session. Owned by the session manager's table and changed only under its lock.
struct SessionEntry {
    std::string id;
    /// The kind as requested: "pty", "ssh", "serial" or a pseudo-console alias.
    std::string kind;
    /// Human-readable name ("PowerShell", a shell file name, "user@host", "serial:COM3").
    std::string label;
    /// shell_label of the kind and target.
    std::string shell;
    std::vector<std::string> approval_grants;
    /// (approval id, command) pairs, each permitting one run of a command the operator
    /// approved after its asking call had stopped waiting.
    std::vector<std::pair<std::string, std::string>> approval_permits;
    std::vector<std::string> plan;
    std::optional<PendingApprovalState> pending_approval;
    std::optional<std::string> goal;
    std::optional<std::int32_t> last_exit_code;
    /// The last time a client acted on the session; output does not count.
    SessionInstant last_activity;
    /// When the entry was made; breaks ties in the cap eviction.
    SessionInstant opened_at;
    std::shared_ptr<TerminalBackend> backend;
    /// Completion of commands may be told by shell-integration markers.
    bool marker_enabled = false;
    /// The nonce of the shell's end-of-command markers (TerminalBackend::marker_nonce).
    std::string marker_nonce;
    bool command_running = false;
    /// Which call holds the command claim while command_running is set (0: none), so that a
    /// cancelled call releases only its own claim.
    std::uint64_t claim_token = 0;
    bool held_by_human = false;
    bool approval_required = false;
    /// A command of the session was cut (at its deadline or by its cancellation) where no
    /// shell-integration marker tells when the shell is back at its prompt: the next command
    /// first waits for the session's output to go quiet.
    bool quiet_after_cut = false;
};

/// The reported form of a pending approval.
struct PendingApproval {
    std::string id;
    std::string command;
    /// APPROVAL_TTL minus the approval's age, between 1 and 900000.
    std::int64_t expires_in_ms = 0;

    bool operator==(const PendingApproval&) const = default;
};

/// A snapshot of one entry.
struct SessionInfo {
    std::string id;
    std::string kind;
    std::string label;
    std::string shell;
    bool held_by_human = false;
    std::int64_t idle_ms = 0;
    bool command_running = false;
    bool approval_required = false;
    std::optional<PendingApproval> pending_approval;
    std::vector<std::string> approval_grants;
    std::optional<std::string> goal;
    std::vector<std::string> plan;
    std::optional<std::int32_t> last_exit_code;

    bool operator==(const SessionInfo&) const = default;
};

/// A session the cap or the idle sweeper closed.
struct ClosedSessionRecord {
    std::string id;
    std::string label;
    std::string kind;
    /// Milliseconds since its last activity, taken when it was removed.
    std::int64_t idle_ms = 0;
    /// "session cap (16) reached" or "silent for {}s (idle TTL)".
    std::string reason;

    bool operator==(const ClosedSessionRecord&) const = default;
};

/// Whole milliseconds from `from` to `now`; 0 when `now` is earlier.
std::int64_t elapsed_ms(SessionInstant from, SessionInstant now);

/// The snapshot of `entry` at `now`: the pending approval only while it is undecided and
/// younger than APPROVAL_TTL.
SessionInfo snapshot_session_info(const SessionEntry& entry, SessionInstant now);

/// snapshot_session_info of every entry, in the same order.
std::vector<SessionInfo> snapshot_session_infos(const std::vector<SessionEntry>& entries,
                                                SessionInstant now);

/// The records serialised field by field, keys in declared order, optional keys left out
/// when absent.
nlohmann::ordered_json to_ordered_json(const PendingApproval& approval);
nlohmann::ordered_json to_ordered_json(const SessionInfo& info);
nlohmann::ordered_json to_ordered_json(const ClosedSessionRecord& record);

/// The records as JSON values (keys in sorted order, optional keys left out when absent).
void to_json(nlohmann::json& j, const PendingApproval& approval);
void to_json(nlohmann::json& j, const SessionInfo& info);
void to_json(nlohmann::json& j, const ClosedSessionRecord& record);

}  // namespace tarnwick::terminal
