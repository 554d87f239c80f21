// The approval gate: permits, grants, the question and the wait for the operator's answer.
#include "plugins/terminal/tools/approval.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "text/text.h"

namespace tarnwick::terminal {

namespace {

using nlohmann::json;

std::atomic<std::uint64_t> g_approval_seq{0};

// Takes the permit (approval_id, command) when the session holds it; whether it did.
bool take_permit(const SessionManager& sessions, std::string_view session_id,
                 std::string_view approval_id, std::string_view command) {
    bool taken = false;
    sessions.with_entry(session_id, [&](SessionEntry& entry) {
        auto& permits = entry.approval_permits;
        const auto it = std::find_if(permits.begin(), permits.end(), [&](const auto& permit) {
            return permit.first == approval_id && permit.second == command;
        });
        if (it == permits.end()) return;
        permits.erase(it);
        taken = true;
    });
    return taken;
}

// What storing a new question found.
enum class Asking { Asked, GrantCovers, Busy, Gone };

// Stores the question unless a grant covers the command or another call waits for its own;
// `superseded` receives the command of an undecided question whose asker had gone.
Asking ask(const SessionManager& sessions, std::string_view session_id,
           PendingApprovalState question, std::optional<std::string>& superseded) {
    Asking result = Asking::Gone;
    sessions.with_entry(session_id, [&](SessionEntry& entry) {
        const auto& grants = entry.approval_grants;
        if (std::any_of(grants.begin(), grants.end(), [&](const std::string& grant) {
                return same_program_word(grant, question.command);
            })) {
            result = Asking::GrantCovers;
            return;
        }
        if (auto& pending = entry.pending_approval;
            pending && pending->decision == ApprovalDecision::Undecided) {
            if (!pending->asker_gone) {
                result = Asking::Busy;
                return;
            }
            superseded = pending->command;
        }
        entry.pending_approval = std::move(question);
        result = Asking::Asked;
    });
    return result;
}

// What the asker's look at its question found.
enum class Look { Waiting, Approved, Refused, GaveUp };

// Looks for the operator's answer to question `approval_id`, collecting (removing) a decided
// one. With `give_up` an undecided question is left to the operator instead, and
// `expires_in_ms` receives how long it stays answerable (0 when it is gone). One hold of the
// lock, so an answer that comes at the last moment is collected, not lost.
Look look(const SessionManager& sessions, std::string_view session_id, std::string_view approval_id,
          bool give_up, std::int64_t& expires_in_ms) {
    Look result = give_up ? Look::GaveUp : Look::Waiting;
    expires_in_ms = 0;
    const auto now = sessions.now();
    sessions.with_entry(session_id, [&](SessionEntry& entry) {
        auto& pending = entry.pending_approval;
        if (!pending || pending->id != approval_id) return;
        if (pending->decision != ApprovalDecision::Undecided) {
            result = pending->decision == ApprovalDecision::Denied ? Look::Refused : Look::Approved;
            pending.reset();
            return;
        }
        if (!give_up) return;
        pending->asker_gone = true;
        expires_in_ms =
            std::max<std::int64_t>(0, APPROVAL_TTL.count() - elapsed_ms(pending->asked_at, now));
    });
    return result;
}

// Removes a cancellation callback when the gate ends, however it ends.
class CancelWatch {
  public:
    CancelWatch(CancellationToken cancel, std::function<void()> callback)
        : cancel_(std::move(cancel)), id_(cancel_.on_cancel(std::move(callback))) {}
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;
    ~CancelWatch() { cancel_.remove_callback(id_); }

  private:
    CancellationToken cancel_;
    std::uint64_t id_;
};

}  // namespace

std::string next_approval_id() {
    const std::uint64_t seq = g_approval_seq.fetch_add(1);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return fmt::format("ap-{}-{:x}", seq, nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0);
}

boost::asio::awaitable<std::expected<GateOutcome, CommandError>> approval_gate(
    const ApprovalGateParts& parts, std::string session_id, std::string command,
    std::optional<std::string> approval_id, std::uint64_t claim_token, CancellationToken cancel) {
    if (approval_id && take_permit(parts.sessions, session_id, *approval_id, command))
        co_return GateOutcome{};

    parts.events->publish_notification(json{{"ev", "sessions-changed"}});
    const std::string id = next_approval_id();
    std::optional<std::string> superseded;
    const auto asking = ask(
        parts.sessions, session_id,
        PendingApprovalState{id, command, parts.sessions.now(), false, ApprovalDecision::Undecided},
        superseded);
    if (asking == Asking::Gone)
        co_return std::unexpected(CommandError(CommandError::SessionNotFound{session_id}));
    if (asking == Asking::Busy)
        co_return std::unexpected(CommandError(CommandError::SessionBusy{session_id}));
    if (asking == Asking::GrantCovers) co_return GateOutcome{};

    if (superseded) record_approval(parts.session_log, session_id, "expired", *superseded);
    record_approval(parts.session_log, session_id, "asked", command);

    // A client that stops waiting leaves its question to the operator, as a time-out does, and
    // gives the session back at once: nothing was typed, so nothing is interrupted. Marking
    // the question and releasing the claim in one step keeps the next command from finding
    // the question still waited for.
    const CancelWatch watch(cancel, [sessions = parts.sessions, session_id, id, claim_token] {
        sessions.with_entry(session_id, [&](SessionEntry& entry) {
            if (auto& pending = entry.pending_approval;
                pending && pending->id == id && pending->decision == ApprovalDecision::Undecided)
                pending->asker_gone = true;
            if (entry.command_running && entry.claim_token == claim_token) {
                entry.command_running = false;
                entry.claim_token = 0;
            }
        });
    });

    const auto deadline = parts.clock.now() + APPROVAL_WAIT;
    std::int64_t expires_in_ms = 0;
    for (;;) {
        const bool give_up = cancel.is_cancelled() || parts.clock.now() >= deadline;
        const Look seen = look(parts.sessions, session_id, id, give_up, expires_in_ms);
        if (seen == Look::Refused)
            co_return std::unexpected(CommandError(CommandError::ApprovalDenied{session_id}));
        if (seen == Look::Approved) co_return GateOutcome{};
        if (seen == Look::GaveUp) break;
        co_await parts.clock.sleep(APPROVAL_POLL);
    }
    co_return GateOutcome{AwaitingApproval{id, expires_in_ms}};
}

json awaiting_approval_result(std::string_view session_id, const AwaitingApproval& awaiting) {
    json approval = json::object();
    approval["expires_in_ms"] = awaiting.expires_in_ms;
    approval["id"] = awaiting.approval_id;
    json result = json::object();
    result["approval"] = std::move(approval);
    result["kind"] = "session";
    result["note"] = AWAITING_APPROVAL_NOTE;
    result["ran"] = false;
    result["session_id"] = session_id;
    result["state"] = "awaiting_approval";
    result["text"] = "";
    return result;
}

ApprovalAnswerResult answer_approval(SessionEntry& entry, std::string_view approval_id,
                                     bool approve, SessionInstant now) {
    auto& pending = entry.pending_approval;
    if (!pending || pending->id != approval_id || pending->decision != ApprovalDecision::Undecided)
        return {};
    ApprovalAnswerResult result{ApprovalAnswer::Decided, pending->command};
    if (elapsed_ms(pending->asked_at, now) >= APPROVAL_TTL.count()) {
        result.answer = ApprovalAnswer::Expired;
        pending.reset();
    } else if (pending->asker_gone) {
        if (approve) entry.approval_permits.emplace_back(pending->id, pending->command);
        pending.reset();
    } else {
        pending->decision = approve ? ApprovalDecision::Approved : ApprovalDecision::Denied;
    }
    return result;
}

}  // namespace tarnwick::terminal
