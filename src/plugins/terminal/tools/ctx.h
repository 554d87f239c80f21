// What the terminal tools answer for a session id that is not open: the not-found error that
// lists the open sessions and says what became of the session: closed, evicted or ended in
// this run (as the session manager remembers it), or opened before the last restart of the
// agent, which the pre-restart registry recognises.
//
// The registry is kept in sessions-pre-restart.json in the sessions folder, read once at its
// first use and rewritten after every recorded open. The terminal plugin builds the one
// registry of a run and hands it to the tools through their context. It sits behind one
// blocking mutex that is never held together with the session table's lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command-core/command_error.h"

namespace tarnwick::terminal {

class SessionManager;
struct SessionEnd;

/// File name of the registry in the sessions folder.
inline constexpr std::string_view PRE_RESTART_FILE_NAME = "sessions-pre-restart.json";
/// A registry holding more entries than this is emptied before the next one is recorded.
inline constexpr std::size_t PRE_RESTART_MAX_ENTRIES = 128;
/// Added to the not-found text for an id of the previous run.
inline constexpr std::string_view PRE_RESTART_NOTICE =
    " This session existed before the last agent restart - PTYs cannot survive restarts.";
/// The open-session list of the not-found text when no session is open.
inline constexpr std::string_view NO_OPEN_SESSIONS =
    "(none \u2014 agent restarted? re-open with terminal_open)";

/// Recorded sessions by id; values are kept as the file holds them and never inspected.
using PreRestartEntries = std::map<std::string, nlohmann::json>;

/// The entries of the registry file at `file`; empty when it is missing, unreadable, not JSON
/// or not an object. Never fails and logs nothing.
PreRestartEntries load_pre_restart_registry(const std::filesystem::path& file);

/// Writes `entries` to `file` as compact JSON, in place (created or truncated). Reports
/// nothing: a failure leaves the file as the failed write left it.
void save_pre_restart_sessions(const std::filesystem::path& file, const PreRestartEntries& entries);

/// The ids of sessions opened with terminal_open, over one registry file.
class PreRestartRegistry {
  public:
    explicit PreRestartRegistry(std::filesystem::path file) : file_(std::move(file)) {}
    PreRestartRegistry(const PreRestartRegistry&) = delete;
    PreRestartRegistry& operator=(const PreRestartRegistry&) = delete;

    /// Records a session that has just opened ({"kind","opened_unix","target"}, replacing an
    /// entry with the same id) and rewrites the file; a registry above
    /// PRE_RESTART_MAX_ENTRIES is emptied first. Never fails.
    void remember_opened_session(std::string_view session_id, std::string_view kind,
                                 std::string_view target);

    /// PRE_RESTART_NOTICE when `session_id` is one the file held when it was loaded and that
    /// this registry has not recorded since (exact, case-sensitive match), else the empty
    /// text.
    std::string pre_restart_notice(std::string_view session_id);

    const std::filesystem::path& file() const { return file_; }

  private:
    /// Loads the file on first use; the caller holds mu_.
    PreRestartEntries& entries_locked();

    std::filesystem::path file_;
    std::mutex mu_;
    std::optional<PreRestartEntries> entries_;
    /// The ids the file held when it was loaded, less those recorded since.
    std::set<std::string, std::less<>> previous_run_;
};

/// The sentence of the not-found text for a session of this run that ended as `end`, with a
/// leading space.
std::string session_end_notice(const SessionEnd& end);

/// The note added to a command's result when the wait for it ended because the cap or the
/// idle sweep evicted its session; empty for any other end of the session.
std::string evicted_command_note(const SessionManager& sessions, std::string_view session_id);

/// The not-found error for `session_id`: InvalidParams with "Session not found: {id}.{notice}
/// Open sessions: [{ids}]. Re-open with terminal_open(kind,target) then retry.", the open ids
/// in table order. The notice is the session's session_end_notice when it ended in this run,
/// else its pre-restart notice. Takes the table lock and then the registry's, one after the
/// other.
CommandError session_not_found_message(const SessionManager& sessions, PreRestartRegistry& registry,
                                       std::string_view session_id);

/// Nothing when `session_id` is open, else its not-found error.
std::optional<CommandError> session_not_found_error(const SessionManager& sessions,
                                                    PreRestartRegistry& registry,
                                                    std::string_view session_id);

}  // namespace tarnwick::terminal
