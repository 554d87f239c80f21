// The pre-restart registry and the not-found error of the terminal tools.
#include "plugins/terminal/tools/ctx.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/atomic.h"
#include "files/filelog.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/text_file.h"
#include "tools/terminal/mod.h"

namespace tarnwick::terminal {
namespace {

// The result goes between the brackets of the not-found text: two open sessions "a" and "b" give
// "a, b", and an empty table gives the NO_OPEN_SESSIONS hint, so the brackets are never blank.
std::string open_session_list(const SessionManager& sessions) {
    const auto infos = sessions.list_sessions();
    if (infos.empty()) return std::string(NO_OPEN_SESSIONS);
    std::string list;
    for (const auto& info : infos) {
        if (!list.empty()) list += ", ";
        list += info.id;
    }
    return list;
}

// What an eviction did, for a sentence that begins "This session was ".
std::string eviction_phrase(const SessionEnd& end) {
    // Every cause but EvictedIdle gets the "make room" wording, so callers must pass only the two
    // eviction causes; both callers here check that first.
    if (end.cause == SessionEnd::Cause::EvictedIdle)
        return fmt::format("evicted for being idle ({})", end.reason);
    return fmt::format("evicted to make room for a new session ({})", end.reason);
}

}  // namespace

// A file that cannot be used counts the same as a missing one, so the next recorded open writes a
// new registry over it.
PreRestartEntries load_pre_restart_registry(const std::filesystem::path& file) {
    auto text = read_utf8_file(file);
    if (!text) return {};
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a failed parse yields a discarded value, which is not an object either;
    // this one test covers bad JSON and a wrong top-level type.
    if (!parsed.is_object()) return {};
    return parsed.get<PreRestartEntries>();
}

void save_pre_restart_sessions(const std::filesystem::path& file,
                               const PreRestartEntries& entries) {
    std::string text;
    try {
        text = compact_json(nlohmann::json(entries));
    } catch (const std::exception&) {
        // Nothing has been written yet, so the file keeps its previous content.
        return;
    }
    // Replaced whole, so a crash mid-write leaves the previous registry readable.
    if (auto written = atomic_write(file, AclHardening::None, text); !written)
        component_logger("terminal")
            ->error("[tarnwick-agent] sessions to restore after a restart NOT saved: {}",
                    written.error().message);
}

// An engaged `entries_` marks the file as loaded, even when it held nothing, so the file is read
// once per registry.
PreRestartEntries& PreRestartRegistry::entries_locked() {
    if (!entries_) {
        entries_ = load_pre_restart_registry(file_);
        // The ids are copied only here, before this run records its own; filled any later,
        // sessions of this run would pass for ones from before the restart.
        for (const auto& [id, entry] : *entries_) previous_run_.insert(id);
    }
    return *entries_;
}

// The file is rewritten while `mu_` is held, so concurrent opens reach it in the order they were
// recorded.
void PreRestartRegistry::remember_opened_session(std::string_view session_id, std::string_view kind,
                                                 std::string_view target) {
    std::lock_guard lock(mu_);
    auto& entries = entries_locked();
    // The test comes before the insert: with 128 entries the new one still fits and makes 129, and
    // the open after that clears the map and leaves a single entry. `previous_run_` is untouched,
    // so older ids keep their notice for this run.
    if (entries.size() > PRE_RESTART_MAX_ENTRIES) entries.clear();
    nlohmann::json entry = nlohmann::json::object();
    entry["kind"] = std::string(kind);
    // A system clock set before 1970 is recorded as 0 rather than as a negative time.
    entry["opened_unix"] = std::max<std::int64_t>(0, system_unix_seconds());
    entry["target"] = std::string(target);
    entries.insert_or_assign(std::string(session_id), std::move(entry));
    // An id used again now belongs to this run and must no longer earn the pre-restart notice.
    if (auto it = previous_run_.find(session_id); it != previous_run_.end())
        previous_run_.erase(it);
    save_pre_restart_sessions(file_, entries);
}

std::string PreRestartRegistry::pre_restart_notice(std::string_view session_id) {
    std::lock_guard lock(mu_);
    // Called for its side effect: if no session has been opened yet, this loads the file and fills
    // `previous_run_`, which would otherwise be empty.
    entries_locked();
    if (!previous_run_.contains(session_id)) return {};
    return std::string(PRE_RESTART_NOTICE);
}

std::string session_end_notice(const SessionEnd& end) {
    switch (end.cause) {
        case SessionEnd::Cause::ClosedByClient:
            return " This session was closed by terminal_close.";
        case SessionEnd::Cause::AgentStopped:
            return " This session was closed when the agent stopped.";
        case SessionEnd::Cause::EvictedForRoom:
        case SessionEnd::Cause::EvictedIdle:
            return fmt::format(" This session was {}.", eviction_phrase(end));
        case SessionEnd::Cause::ShellEnded:
            // The exit code is optional; without one, the text below leaves open whether the shell
            // exited or the connection dropped.
            if (end.exit_code)
                return fmt::format(" This session's shell exited (exit code {}).", *end.exit_code);
            return " This session ended: its shell exited or its connection closed.";
    }
    return {};
}

// Starts with a newline because terminal_execute appends it directly to the command's output.
std::string evicted_command_note(const SessionManager& sessions, std::string_view session_id) {
    const auto end = sessions.session_end(session_id);
    if (!end || (end->cause != SessionEnd::Cause::EvictedForRoom &&
                 end->cause != SessionEnd::Cause::EvictedIdle))
        return {};
    return fmt::format("\n[note: this session was {}; the command was cut short.]",
                       eviction_phrase(*end));
}

CommandError session_not_found_message(const SessionManager& sessions, PreRestartRegistry& registry,
                                       std::string_view session_id) {
    // The table lock is taken and released inside list_sessions before the registry's lock.
    const std::string list = open_session_list(sessions);
    // An end remembered from this run wins, and the registry is then not consulted. When neither
    // knows the id, the notice is empty and the text runs straight on: "Session not found: x. Open
    // sessions: [...]".
    const auto end = sessions.session_end(session_id);
    const std::string notice =
        end ? session_end_notice(*end) : registry.pre_restart_notice(session_id);
    return CommandError::InvalidParams{fmt::format(
        "Session not found: {}.{} Open sessions: [{}]. Re-open with terminal_open(kind,target) "
        "then retry.",
        session_id, notice, list)};
}

std::optional<CommandError> session_not_found_error(const SessionManager& sessions,
                                                    PreRestartRegistry& registry,
                                                    std::string_view session_id) {
    if (sessions.session_info(session_id)) return std::nullopt;
    return session_not_found_message(sessions, registry, session_id);
}

}  // namespace tarnwick::terminal
