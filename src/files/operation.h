// What the operator reads of the AI clients' work beyond the terminal audit files: the browser
// actions log (pwout/actions.jsonl) with its change notification, the retention of the
// evidence folder (screenshots, the scripts that made them, old action lines), the check of
// a requested screenshot name, and the operation timeline that merges every session's audit
// records with the browser actions by time.
//
// An action line that cannot be written is an error of the append, logged once, for the caller
// to report with what it did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command-core/events.h"
#include "command-core/result.h"

namespace tarnwick {

/// The actions log in the evidence folder.
inline constexpr std::string_view ACTIONS_LOG_FILE_NAME = "actions.jsonl";
/// Action lines the timeline considers, newest first.
inline constexpr std::size_t TIMELINE_ACTIONS_LIMIT = 500;

/// Appends `action` as one line, with the credentials in its strings redacted
/// (redact_credentials); an object gets `ts` and `ts_ms` set to `ts_ms`, any other value is
/// written as it is. The folder is not created. When the line cannot be written (the folder
/// missing included), logs one error line and returns the error, which names the file and the
/// system's reason.
Result<void> append_action(const std::filesystem::path& folder, std::uint64_t ts_ms,
                           const nlohmann::json& action);

/// The text a tool adds to its reply when the action it did could not be recorded.
std::string action_not_recorded_text(const Error& error);

/// Fills the slot notify_actions_changed publishes through; only the first fill counts.
void set_actions_notification_sink(EventSink sink);

/// Tells the panel that the actions changed: {"ev":"browser-actions-changed"} through the
/// sink, nothing while the slot is empty.
void notify_actions_changed();

/// The newest `limit` lines of the actions log that parse, newest first; a line that does not
/// parse still counts toward the limit. Reads from the end of the file (a regular file only,
/// opened without waiting).
std::vector<nlohmann::json> read_actions(const std::filesystem::path& folder, std::size_t limit);

/// True when `name` can only name a file directly inside a folder: not empty, made of ASCII
/// letters, digits, '.', '_' and '-', and without "..".
bool is_plain_file_name(std::string_view name);

/// What one evidence retention removed.
struct EvidencePruned {
    std::uint64_t screenshots = 0;
    std::uint64_t scripts = 0;
    std::uint64_t action_lines = 0;

    bool operator==(const EvidencePruned&) const = default;
};

/// Removes the screenshots ("*.png") and scripts ("pwai_*.js") directly in `folder` last
/// modified more than `days` days before `now_ms` (0 counts as 1, at most 36,500; a file
/// stamped at or before 1970 is kept), then the action lines with an older `ts_ms`.
EvidencePruned prune_evidence(const std::filesystem::path& folder, std::uint64_t days,
                              std::uint64_t now_ms);

/// The audit records of every session log in `sessions_folder` (goals, plans, control,
/// approvals, command starts and ends) and the newest 500 browser actions of
/// `evidence_folder`, each with a `ts_ms` of at least `since_ms`, oldest first; at most the
/// newest `limit` of them. Equal times keep terminal events before browser events. The logs
/// are read line by line, in memory bounded by `limit` whatever their size, which still takes
/// time in proportion to it: call it on the blocking pool.
std::vector<nlohmann::json> operation_timeline(const std::filesystem::path& sessions_folder,
                                               const std::filesystem::path& evidence_folder,
                                               std::uint64_t since_ms, std::size_t limit);

}  // namespace tarnwick
