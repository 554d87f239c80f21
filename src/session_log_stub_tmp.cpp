// TEMPORARY stand-in for the session log's implementation, which is built in another branch:
// just the functions the terminal output store and its tests call, doing nothing. Dropped
// when the real session_log.cpp is merged.
#include "session_log.h"

namespace tarnwick {

SessionLog session_log_open(const std::filesystem::path&) {
    return SessionLog(nullptr);
}

void session_log_append(const SessionLog&, std::string_view, SessionLogEntry) {}

SessionLogEntry session_status_entry(std::uint64_t seq, std::string text) {
    SessionLogEntry entry;
    entry.seq = seq;
    entry.kind = "status";
    entry.status = std::move(text);
    return entry;
}

void record_output(const SessionLog&, std::string_view, std::string_view) {}

void close_session_log(const SessionLog&, std::string_view) {}

std::optional<SessionRecords> read_session_records(const std::filesystem::path&, std::string_view) {
    return std::nullopt;
}

}  // namespace tarnwick
