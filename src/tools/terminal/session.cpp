// Snapshots of session entries and the JSON forms of the reported session records.
#include "tools/terminal/session.h"

#include <nlohmann/json.hpp>

namespace tarnwick::terminal {

namespace {

// Both JSON forms are built member by member in declared order; the plain json type then
// sorts the keys by itself.
template <class Json>
Json approval_json(const PendingApproval& a) {
    // Nothing tells the compiler which Json is meant, since it appears only in the return type;
    // callers must name it, as approval_json<Json>(...) does.
    Json j = Json::object();
    j["id"] = a.id;
    j["command"] = a.command;
    j["expires_in_ms"] = a.expires_in_ms;
    return j;
}

template <class Json>
Json info_json(const SessionInfo& s) {
    Json j = Json::object();
    j["id"] = s.id;
    j["kind"] = s.kind;
    j["label"] = s.label;
    j["shell"] = s.shell;
    j["held_by_human"] = s.held_by_human;
    j["idle_ms"] = s.idle_ms;
    j["command_running"] = s.command_running;
    j["approval_required"] = s.approval_required;
    // The same Json type is passed down, so the nested object orders its keys as the outer one
    // does. An absent optional leaves its key out instead of writing null, while empty grants and
    // plan still appear as empty arrays.
    if (s.pending_approval) j["pending_approval"] = approval_json<Json>(*s.pending_approval);
    j["approval_grants"] = s.approval_grants;
    if (s.goal) j["goal"] = *s.goal;
    j["plan"] = s.plan;
    if (s.last_exit_code) j["last_exit_code"] = *s.last_exit_code;
    return j;
}

template <class Json>
Json closed_json(const ClosedSessionRecord& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["label"] = r.label;
    j["kind"] = r.kind;
    j["idle_ms"] = r.idle_ms;
    j["reason"] = r.reason;
    return j;
}

}  // namespace

std::int64_t elapsed_ms(SessionInstant from, SessionInstant now) {
    // Keeps negative spans out of idle_ms and of the approval's age, so the reported time left can
    // never exceed the full 900000 ms.
    if (now <= from) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count();
}

// Copies what is reported, so the snapshot stays valid after the entry changes or goes away; the
// caller must keep the entry unchanged during the call. A newly reported field has to be added
// here and in info_json.
SessionInfo snapshot_session_info(const SessionEntry& entry, SessionInstant now) {
    SessionInfo info;
    info.id = entry.id;
    info.kind = entry.kind;
    info.label = entry.label;
    info.shell = entry.shell;
    info.held_by_human = entry.held_by_human;
    info.idle_ms = elapsed_ms(entry.last_activity, now);
    info.command_running = entry.command_running;
    info.approval_required = entry.approval_required;
    if (const auto& pending = entry.pending_approval;
        pending && pending->decision == ApprovalDecision::Undecided) {
        std::int64_t age = elapsed_ms(pending->asked_at, now);
        // The strict comparison keeps the time left at 1 or more: an age of 60000 gives 840000,
        // 899999 gives 1, and 900000 drops the approval from the snapshot. The entry itself keeps
        // it.
        if (age < APPROVAL_TTL.count())
            info.pending_approval =
                PendingApproval{pending->id, pending->command, APPROVAL_TTL.count() - age};
    }
    info.approval_grants = entry.approval_grants;
    info.goal = entry.goal;
    info.plan = entry.plan;
    info.last_exit_code = entry.last_exit_code;
    return info;
}

std::vector<SessionInfo> snapshot_session_infos(const std::vector<SessionEntry>& entries,
                                                SessionInstant now) {
    std::vector<SessionInfo> infos;
    infos.reserve(entries.size());
    // One shared instant serves the whole list, so idle times can be compared with each other.
    for (const auto& e : entries) infos.push_back(snapshot_session_info(e, now));
    return infos;
}

nlohmann::ordered_json to_ordered_json(const PendingApproval& approval) {
    return approval_json<nlohmann::ordered_json>(approval);
}
nlohmann::ordered_json to_ordered_json(const SessionInfo& info) {
    return info_json<nlohmann::ordered_json>(info);
}
nlohmann::ordered_json to_ordered_json(const ClosedSessionRecord& record) {
    return closed_json<nlohmann::ordered_json>(record);
}

// The library finds these overloads by argument-dependent lookup when a record is converted to
// nlohmann::json.
void to_json(nlohmann::json& j, const PendingApproval& approval) {
    j = approval_json<nlohmann::json>(approval);
}
void to_json(nlohmann::json& j, const SessionInfo& info) {
    j = info_json<nlohmann::json>(info);
}
void to_json(nlohmann::json& j, const ClosedSessionRecord& record) {
    j = closed_json<nlohmann::json>(record);
}

}  // namespace tarnwick::terminal
