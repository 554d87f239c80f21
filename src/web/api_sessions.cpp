// The operator's steering of a terminal session: holder, approval gate and goal; answers to a
// pending approval; revoking granted program words. Each step takes the session table's lock
// for one change and lets go before the audit record is written.
#include <algorithm>

#include <fmt/format.h>

#include "files/session_log.h"
#include "plugins/mod.h"
#include "text/text.h"
#include "web/api.h"

namespace tarnwick::web {

using nlohmann::json;
using terminal::ApprovalDecision;
using terminal::SessionEntry;

namespace {

// Applied after trimming, so blanks around the goal do not use up the limit.
constexpr std::size_t GOAL_MAX_BYTES = 512;
constexpr std::string_view INVALID_JSON = "invalid JSON";

std::string not_found(const std::string& id) {
    return fmt::format("Session not found: {}", id);
}

SessionLog sessions_log(const WebState& state) {
    return session_log_open(state.data_dir / "sessions");
}

// The body as JSON; none for a body that does not parse (an empty one included).
std::optional<json> parse_body(std::string_view body) {
    // The false turns exceptions off: bad text comes back as a discarded value, which is tested
    // next.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Strict about type: 1 or "true" counts as no value, just like a missing key. Callers cannot tell
// the two cases apart.
std::optional<bool> bool_field(const json& body, std::string_view key) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Strictly less, so an approval exactly APPROVAL_TTL old has already expired.
bool live(const terminal::PendingApprovalState& pending, terminal::SessionInstant now) {
    return now - pending.asked_at < terminal::APPROVAL_TTL;
}

// An unknown session gives an empty array, so the reply keeps its shape if the session ends before
// this is read.
json grants_json(const WebState& state, const std::string& id) {
    auto grants = state.sessions.session_approval_grants(id);
    return grants ? json(*grants) : json::array();
}

}  // namespace

// All checks of the body come before the first change, so a refused body alters nothing. The
// changes then run in the order holder, approval gate, goal, each under its own lock and followed
// by its own record.
ApiReply api_session_control(const WebState& state, const std::string& id, std::string_view body) {
    const auto parsed = parse_body(body);
    if (!parsed) return invalid_params_reply(INVALID_JSON);
    const auto holder = json_str_field(*parsed, "holder");
    const auto approval_required = bool_field(*parsed, "approval_required");
    // Presence is tested apart from type, so that a goal of 5 or null gets its own refusal and is
    // not taken as absent.
    const bool goal_given = parsed->is_object() && parsed->contains("goal");
    if (!holder && !approval_required && !goal_given) {
        return invalid_params_reply(
            R"(provide holder ("human"|"ai"), approval_required (bool) and/or goal (string))");
    }
    if (goal_given && !(*parsed)["goal"].is_string())
        return invalid_params_reply("goal must be a string (empty clears it)");
    if (holder && *holder != "human" && *holder != "ai")
        return invalid_params_reply(
            fmt::format(R"(holder must be "human" or "ai", got {})", *holder));

    if (holder) {
        const bool human = *holder == "human";
        // with_entry returns false when the table has no such id; the change function has then not
        // run and nothing is recorded.
        if (!state.sessions.with_entry(id, [&](SessionEntry& e) { e.held_by_human = human; }))
            return invalid_params_reply(not_found(id));
        record_control(sessions_log(state), id, *holder);
    }
    bool was_required = false;
    // The old setting is needed below to tell a real change from a repeated one. The result is not
    // checked here, because the steps that make a change report an unknown id themselves.
    state.sessions.with_entry(id, [&](SessionEntry& e) { was_required = e.approval_required; });
    if (approval_required) {
        const bool armed = *approval_required;
        const bool found = state.sessions.with_entry(id, [&](SessionEntry& e) {
            e.approval_required = armed;
            // Arming leaves a pending question and the granted words as they are; only disarming
            // goes on to the lines below.
            if (armed) return;
            // An open question is answered with a denial, while one already decided keeps its
            // answer. The grants go too, so arming the gate again starts with no granted words.
            if (e.pending_approval && e.pending_approval->decision == ApprovalDecision::Undecided)
                e.pending_approval->decision = ApprovalDecision::Denied;
            e.approval_grants.clear();
        });
        if (!found) return invalid_params_reply(not_found(id));
        // Setting the gate to what it already was writes no record.
        if (armed != was_required)
            record_approval(sessions_log(state), id, armed ? "armed" : "disarmed", "");
    }
    std::optional<std::string> goal;
    if (goal_given) {
        // A view into the string held by `parsed`, which lives until the function returns; no copy
        // is made before the clipping.
        const std::string_view trimmed =
            trim_unicode((*parsed)["goal"].get_ref<const std::string&>());
        // A goal that is empty after trimming stays unset, and storing it clears the old one: "
        // build it  " becomes "build it", "   " clears.
        if (!trimmed.empty()) goal = clip_utf8(trimmed, GOAL_MAX_BYTES);
        if (!state.sessions.with_entry(id, [&](SessionEntry& e) { e.goal = goal; }))
            return invalid_params_reply(not_found(id));
        record_goal(sessions_log(state), id, goal.value_or(""));
    }
    json out = json::object();
    // The reply echoes what this request set, not the session's full state: null stands for a
    // field that was not given. For the goal, null also stands for one just cleared.
    out["approval_required"] = approval_required ? json(*approval_required) : json(nullptr);
    out["goal"] = goal ? json(*goal) : json(nullptr);
    out["held_by_human"] = holder ? json(*holder == "human") : json(nullptr);
    out["id"] = id;
    out["ok"] = true;
    return out;
}

// `id` names the session, while the "id" in the body names the question being answered. An answer
// that comes too late or fits no open question is not an error: the reply has ok true and decided
// false.
ApiReply api_session_approval(const WebState& state, const std::string& id, std::string_view body) {
    const auto parsed = parse_body(body);
    if (!parsed) return invalid_params_reply(INVALID_JSON);
    const auto approval_id = json_str_field(*parsed, "id");
    if (!approval_id) return invalid_params_reply("id is required");
    const auto approve = bool_field(*parsed, "approve");
    if (!approve) return invalid_params_reply("approve is required (true or false)");
    const bool grant = bool_field(*parsed, "grant").value_or(false);

    // Kept to find out afterwards which word this answer added.
    const auto grants_before =
        state.sessions.session_approval_grants(id).value_or(std::vector<std::string>{});
    // Taken once, so that both steps below judge expiry against the same instant.
    const auto now = state.sessions.now();
    std::string command;
    // Copies the command out for the audit record, since the next step may remove the question
    // that holds it.
    state.sessions.with_entry(id, [&](SessionEntry& e) {
        const auto& pending = e.pending_approval;
        if (pending && pending->decision == ApprovalDecision::Undecided && live(*pending, now) &&
            pending->id == *approval_id)
            command = pending->command;
    });

    bool decided = false;
    std::optional<std::string> expired_command;
    const bool found = state.sessions.with_entry(id, [&](SessionEntry& e) {
        auto& pending = e.pending_approval;
        // The id check keeps an answer meant for an earlier question from deciding a newer one.
        // Check and decision share one lock, so of two answers to the same question only the first
        // counts.
        if (!pending || pending->id != *approval_id ||
            pending->decision != ApprovalDecision::Undecided)
            return;
        if (!live(*pending, now)) {
            // Copied before reset destroys it; the expiry is recorded after the lock is released.
            expired_command = pending->command;
            pending.reset();
            return;
        }
        // A grant counts only together with an approval. The word is taken from the stored
        // command, not from the request, and is added only if it is not there yet.
        if (*approve && grant) {
            const auto word = program_word(pending->command);
            if (word && std::ranges::find(e.approval_grants, *word) == e.approval_grants.end())
                e.approval_grants.push_back(*word);
        }
        // With the asker gone, nobody is left to read a decision. An approval is therefore kept as
        // a permit tied to this id and command, and the question is removed. Otherwise the
        // decision stays in the question for the asker to find.
        if (pending->asker_gone) {
            if (*approve) e.approval_permits.emplace_back(*approval_id, pending->command);
            pending.reset();
        } else {
            pending->decision = *approve ? ApprovalDecision::Approved : ApprovalDecision::Denied;
        }
        decided = true;
    });
    if (!found) return invalid_params_reply(not_found(id));
    if (expired_command)
        record_approval_once(state.data_dir / "sessions", id, "expired", *expired_command);
    if (decided) {
        const SessionLog log = sessions_log(state);
        record_approval(log, id, *approve ? "approved" : "refused", command);
        if (*approve && grant) {
            const auto grants_after =
                state.sessions.session_approval_grants(id).value_or(std::vector<std::string>{});
            for (const auto& word : grants_after) {
                // One answer adds at most one word, so the search stops at the first new one. With
                // git before and git, make after, make is recorded; if the word was already
                // granted, nothing is.
                if (std::ranges::find(grants_before, word) != grants_before.end()) continue;
                record_approval(log, id, "granted", word);
                break;
            }
        }
    }
    json grants = grants_json(state, id);
    state.events->publish_notification(json{{"ev", "sessions-changed"}});
    return json{
        {"approval_grants", std::move(grants)}, {"decided", decided}, {"id", id}, {"ok", true}};
}

// When both are given, `all` wins over the single word. Revoking a word that is not granted
// succeeds, changes nothing and leaves no record.
ApiReply api_session_grants(const WebState& state, const std::string& id, std::string_view body) {
    const auto parsed = parse_body(body);
    if (!parsed) return invalid_params_reply(INVALID_JSON);
    const bool all = bool_field(*parsed, "all").value_or(false);
    const auto word = json_str_field(*parsed, "grant");
    if (!all && !word) return invalid_params_reply("provide grant (a word) or all (true)");
    std::size_t removed = 0;
    const bool found = state.sessions.with_entry(id, [&](SessionEntry& e) {
        const std::size_t before = e.approval_grants.size();
        if (all) {
            e.approval_grants.clear();
        } else {
            std::erase(e.approval_grants, *word);
        }
        // The difference in size serves both branches, and is 0 when nothing matched.
        removed = before - e.approval_grants.size();
    });
    if (!found) return invalid_params_reply(not_found(id));
    // An empty word in the record stands for revoking all of them.
    if (removed != 0) record_approval(sessions_log(state), id, "revoked", all ? "" : *word);
    return json{{"approval_grants", grants_json(state, id)}, {"id", id}, {"ok", true}};
}

}  // namespace tarnwick::web
