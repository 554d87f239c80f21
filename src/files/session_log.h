// The per-session audit log: one JSON Lines file per terminal session in the sessions folder,
// a header line naming the session and then one sequenced record per event (command start and
// end, output, status, plan, goal, operator control, approval). Owns the record type and its
// constructors, the shared writer handle with its cap of open files and its fallbacks, the
// reader that loads a session's records in sequence order, the start-up housekeeping
// (retention and restart recovery), the compaction at a session's end, and the readers the
// web panel lists sessions with.
//
// Audit writing never fails towards its caller: problems go to the agent log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick {

/// Byte limit of an audited output or command text before the truncation mark.
inline constexpr std::size_t AUDIT_TEXT_MAX_BYTES = 4096;
/// Byte limit of a command's intent.
inline constexpr std::size_t AUDIT_INTENT_MAX_BYTES = 512;
/// Byte limit of an approval's detail.
inline constexpr std::size_t AUDIT_APPROVAL_DETAIL_MAX_BYTES = 512;
/// Byte limit of a run id.
inline constexpr std::size_t AUDIT_RUN_ID_MAX_BYTES = 200;
/// Most considered-alternative labels kept on a command start.
inline constexpr std::size_t AUDIT_CONSIDERED_MAX = 8;
/// Most open writers one log keeps.
inline constexpr std::size_t AUDIT_WRITER_CAP = 64;
/// Size of each writer's buffer.
inline constexpr std::size_t AUDIT_WRITER_BUFFER_BYTES = 8192;
/// Age limit of audit files at start-up, in days.
inline constexpr std::uint64_t AUDIT_RETENTION_DAYS = 30;
/// Longest line the line-by-line readers of audit files take: far above any record the agent
/// writes (its texts are capped, or come from requests of at most a megabyte, escaped). A
/// longer line is passed over as one that is not a record.
inline constexpr std::size_t AUDIT_LINE_MAX_BYTES = 16 * 1024 * 1024;

/// The pseudo-session under which commands run on the device itself are audited.
inline constexpr std::string_view DEVICE_SESSION_ID = "device";
inline constexpr std::string_view DEVICE_SESSION_KIND = "device";
inline constexpr std::string_view DEVICE_SESSION_LABEL = "console (no session)";

/// One audit record. Optional fields are left out of the line when absent.
struct SessionLogEntry {
    std::uint64_t seq = 0;
    std::uint64_t ts = 0;
    std::uint64_t ts_ms = 0;
    /// "command/start", "command/end", "output", "status", "plan", "goal", "control" or
    /// "approval".
    std::string kind;
    std::optional<std::string> command;
    std::optional<std::string> text;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> reason;
    std::optional<std::string> status;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> intent;
    std::optional<std::uint32_t> plan_step;
    std::optional<std::vector<std::string>> considered;
    std::optional<std::string> run_id;

    bool operator==(const SessionLogEntry&) const = default;
};

/// The record as it is written: members in declared order, absent ones left out.
nlohmann::ordered_json to_ordered_json(const SessionLogEntry& entry);

/// The record's line in the file: the compact text of to_ordered_json with a line feed,
/// written without building the JSON value (invalid UTF-8 replaced by U+FFFD).
std::string session_log_line(const SessionLogEntry& entry);

/// The sequence number of a line that is an "output" record exactly as session_log_line
/// writes one, {"seq":…,"ts":…,"ts_ms":…,"kind":"output","text":"…"} with nothing else, and
/// valid JSON (UTF-8 aside): readers learn all they need of such a line, the most frequent and
/// the longest, without parsing it. None for any other line, which a reader parses.
std::optional<std::uint64_t> output_record_seq(std::string_view line);

/// A shared handle on the audit writers of one folder; copies share one writer table. The
/// last copy's release flushes and closes every writer.
class SessionLog {
  public:
    /// The folder the log writes into.
    const std::filesystem::path& folder() const;

    struct Shared;
    explicit SessionLog(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    const std::shared_ptr<Shared>& shared() const { return shared_; }

  private:
    std::shared_ptr<Shared> shared_;
};

/// A log over `folder` with an empty writer table; creates the folder when missing (a failure
/// is ignored).
SessionLog session_log_open(const std::filesystem::path& folder);

/// Appends `entry` to the session's file with the next sequence number and the current time
/// stamps. Never fails towards the caller.
void session_log_append(const SessionLog& log, std::string_view session_id, SessionLogEntry entry);

/// Remembers kind and label for the header of the session's file, should this log create it.
void remember_session_meta(const SessionLog& log, std::string_view session_id,
                           std::string_view kind, std::string_view label);

/// Record constructors; `seq` is a placeholder (callers pass 0), the time stamps are now.
SessionLogEntry command_start_entry(
    std::uint64_t seq, std::string command, std::optional<std::string> intent = std::nullopt,
    std::optional<std::vector<std::string>> considered = std::nullopt,
    std::optional<std::uint32_t> plan_step = std::nullopt,
    std::optional<std::string> run_id = std::nullopt);
SessionLogEntry command_end_entry(std::uint64_t seq, std::optional<std::int32_t> exit_code,
                                  std::optional<std::string> reason);
SessionLogEntry session_status_entry(std::uint64_t seq, std::string text);
SessionLogEntry plan_entry(std::uint64_t seq, const std::vector<std::string>& steps);
SessionLogEntry goal_entry(std::uint64_t seq, std::string text);
SessionLogEntry control_entry(std::uint64_t seq, std::string text);
SessionLogEntry approval_entry(std::uint64_t seq, std::string state, std::string_view detail);

/// Wrappers that construct one record and append it through `log`.
void record_command_start(const SessionLog& log, std::string_view session_id,
                          std::string_view command,
                          std::optional<std::string> intent = std::nullopt,
                          std::optional<std::vector<std::string>> considered = std::nullopt,
                          std::optional<std::uint32_t> plan_step = std::nullopt,
                          std::optional<std::string> run_id = std::nullopt);
void record_output(const SessionLog& log, std::string_view session_id, std::string_view text);
void record_status(const SessionLog& log, std::string_view session_id, std::string text);
void record_plan(const SessionLog& log, std::string_view session_id,
                 const std::vector<std::string>& steps,
                 std::optional<std::string> run_id = std::nullopt);
void record_goal(const SessionLog& log, std::string_view session_id, std::string text);
void record_control(const SessionLog& log, std::string_view session_id, std::string text);
void record_approval(const SessionLog& log, std::string_view session_id, std::string state,
                     std::string_view detail);

/// Appends one approval record through a fresh log on the agent's sessions folder and
/// releases it; for callers that hold no shared log.
void record_approval_once(std::string_view session_id, std::string state, std::string_view detail);
/// Same, on the given folder.
void record_approval_once(const std::filesystem::path& folder, std::string_view session_id,
                          std::string state, std::string_view detail);

/// `text` unchanged up to 4096 bytes; longer, its first 4096 bytes (on a character boundary)
/// followed by "…[truncated {n} bytes]".
std::string cap_output_text(std::string_view text);

/// A session's records in sequence order and the highest sequence number among them.
struct SessionRecords {
    std::vector<nlohmann::json> records;
    std::uint64_t highest_seq = 0;
};

/// The session's records, header skipped, sorted by seq (unnumbered ones last, in file
/// order); none when the file cannot be read.
std::optional<SessionRecords> read_session_records(const std::filesystem::path& folder,
                                                   std::string_view session_id);

/// A session's records one at a time, in the order read_session_records gives them, read
/// through a fixed buffer: memory stays bounded by the longest record (and, for a file whose
/// records are not in sequence order, by an index of their places) whatever the file's size.
/// Records appended after the cursor was opened are not read.
class SessionRecordCursor {
  public:
    /// None when the session's file cannot be opened or read.
    static std::optional<SessionRecordCursor> open(const std::filesystem::path& folder,
                                                   std::string_view session_id);
    ~SessionRecordCursor();
    SessionRecordCursor(SessionRecordCursor&&) noexcept;
    SessionRecordCursor& operator=(SessionRecordCursor&&) noexcept;

    /// The next record; none after the last, or once the file can no longer be read.
    std::optional<nlohmann::json> next();
    /// The sequence number of the first record when it has one, else 0.
    std::uint64_t first_seq() const;

  private:
    struct State;
    explicit SessionRecordCursor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

/// The wall clock as a duration since 1970; injectable for tests.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

/// Deletes the audit files (and leftover compaction temporaries) older than `days` days
/// (0 counts as 1, at most 36500); returns how many were deleted.
std::uint64_t prune_stale(const SessionLog& log, std::uint64_t days, const WallClock& clock = {});

/// Closes out what a previous run left open: a command started and never ended, an approval
/// asked and never answered. Returns the ids it appended records for, in folder order; their
/// writers are closed again.
std::vector<std::string> recover_interrupted_sessions(const SessionLog& log);

/// Drops the session's writer and compacts its file to the header and the last command's
/// records (at most 2001 lines). Leaves the file alone when the log has no writer for it.
/// Records for the session appended through this log meanwhile wait until the file is
/// replaced; other sessions' records do not.
void close_session_log(const SessionLog& log, std::string_view session_id);

/// The ids of the folder's "*.jsonl" files, in listing order.
std::vector<std::string> list_session_ids(const std::filesystem::path& folder);

/// Kind and label from the session's header; none when the header has no string kind.
std::optional<std::pair<std::string, std::string>> session_kind_label(
    const std::filesystem::path& folder, std::string_view session_id);

/// A session described by its last record.
struct SessionSummary {
    std::optional<std::int64_t> exit_code;
    std::string kind;
    std::optional<std::string> reason;
    std::optional<std::string> status;
    std::uint64_t ts = 0;

    bool operator==(const SessionSummary&) const = default;
};

/// {"exit_code","kind","reason","status","ts"} with nulls for absent values.
void to_json(nlohmann::json& j, const SessionSummary& summary);

/// The summary of the session's last record (read from at most the last 64 KiB); none when
/// the file cannot be read or holds no record.
std::optional<SessionSummary> summarize_session(const std::filesystem::path& folder,
                                                std::string_view session_id);

/// Every listed session that has a summary, in listing order.
std::vector<std::pair<std::string, SessionSummary>> session_summaries(
    const std::filesystem::path& folder);

/// Writes what the log's writers still hold in their buffers to their files.
void session_log_flush(const SessionLog& log);

/// How many writers the log holds open; for tests and diagnostics.
std::size_t session_log_writer_count(const SessionLog& log);

/// Where the fallback chain writes when a session's file cannot be opened.
struct AuditFallbackPaths {
    std::filesystem::path null_device;
    std::filesystem::path temp_folder;
};

/// Test hook: replaces the null device and the temporary folder of the fallback chain for the
/// whole process; none restores the system's.
void set_audit_fallback_paths_for_test(std::optional<AuditFallbackPaths> paths);

}  // namespace tarnwick
