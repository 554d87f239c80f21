// files/: the agent's own files and logs: the paths of the install and data folders, atomic
// replacement, small text and JSON files, JSON Lines appends and the rolling agent.log (this
// header), the logging facility with its rate-limited lines, the start-up log, the terminal
// sessions' audit logs, the browser actions log with the operation timeline, and the landing of
// a stream of bytes in a file. It includes text/, platform/, async/ and command-core/.
//
// Appending to the agent's own files: JSON Lines appends shared by the stores (a failed one
// leaves no fragment), their age-based pruning, the small logs in the logs folder (moved aside past
// 1,000,000 bytes), and the rolling writer behind agent.log (rolled by size or UTC day, three
// rolled files kept).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "command-core/result.h"
#include "platform/file.h"

namespace tarnwick {

/// A small log is moved aside when it has grown past this many bytes.
inline constexpr std::uint64_t SMALL_LOG_LIMIT = 1'000'000;
/// agent.log rolls before a write would take it past this many bytes.
inline constexpr std::uint64_t AGENT_LOG_LIMIT = 1'000'000;
/// How many rolled agent.log files are kept.
inline constexpr std::size_t AGENT_LOG_KEEP = 3;

/// Makes an open JSON Lines file ready for one more record: an empty file gets `header` as
/// its first line (none when `header` is null); a file whose last byte is not a line feed gets
/// one. `file` must be open for appending; `path` names the same file and is used to read its
/// last byte.
Result<void> append_jsonl_prepare(platform::File& file, const std::filesystem::path& path,
                                  const nlohmann::json& header);

/// Appends one record's line (`line` carries its line feed) to the open JSON Lines file at
/// `path`, after append_jsonl_prepare with `header`. An append that fails (a full disk, a
/// size limit) cuts the file back to the length it had before, so that no fragment of the
/// line stays behind for later reads to find without a record. The error of the failed step
/// (and of the cut, when that failed too). Appends to one file must not overlap: each store
/// holds its own lock around them.
Result<void> append_jsonl_record(platform::File& file, const std::filesystem::path& path,
                                 const nlohmann::json& header, std::string_view line);

/// Appends one line (`line` carries its line feed) to the JSON Lines file at `path`, a regular
/// file created when missing (not its folder), without a header: a non-empty file whose last
/// line was torn gets a line feed first; a failed append leaves the file as it was
/// (append_jsonl_record). The error of the open, the check or a write.
Result<void> append_jsonl_line(const std::filesystem::path& path, std::string_view line);

/// True when the file's last byte is not a line feed; false for an empty file.
Result<bool> last_byte_not_newline(const std::filesystem::path& path);

/// Largest age limit of the JSON Lines prunings, in days.
inline constexpr std::uint64_t JSONL_RETENTION_MAX_DAYS = 36'500;

/// Milliseconds since 1970-01-01 UTC of `t`; 0 for a time before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

/// The cut-off of an age limit: `now_ms` less `days` days (0 counts as 1, at most 36,500), or
/// 0 when that reaches back before 1970.
std::uint64_t retention_cutoff_ms(std::uint64_t days, std::uint64_t now_ms);

/// The record's `ts_ms` when the record is an object holding a non-negative integer there (a
/// number written with a fraction or an exponent is no integer).
std::optional<std::uint64_t> record_ts_ms(const nlohmann::json& record);

/// Rewrites a JSON Lines file, read lossily, without the records whose `ts_ms` is below
/// `cutoff_ms`, through atomic_write with no hardening; every other line (unparsable and empty
/// ones included) is kept as it stood, without its carriage return, followed by a line feed.
/// Leaves the file alone when no record goes. Returns how many records went: 0 when the file
/// cannot be read or its replacement fails.
std::uint64_t prune_jsonl_before(const std::filesystem::path& path, std::uint64_t cutoff_ms);

/// The moved-aside name of a small log: its last extension replaced by "log.old".
std::filesystem::path small_log_old_path(const std::filesystem::path& log);

/// Appends `line` and a line feed to `<logs_dir()>/<file_name>`. Never fails: errors drop
/// the line.
void append_log_line(std::string_view file_name, std::string_view line);

/// Same, in the given logs folder (created when missing).
void append_log_line(const std::filesystem::path& logs_folder, std::string_view file_name,
                     std::string_view line);

/// Unix time in whole seconds; injectable so that tests can move through UTC days.
using UnixClock = std::function<std::int64_t()>;

/// The system clock as Unix seconds.
std::int64_t system_unix_seconds();

/// The file writer behind agent.log. One shared object; every operation takes its mutex.
class RollingLogWriter {
  public:
    RollingLogWriter(const RollingLogWriter&) = delete;
    RollingLogWriter& operator=(const RollingLogWriter&) = delete;

    /// Bytes in the current file as far as this writer knows.
    std::uint64_t size() const;

  private:
    RollingLogWriter(std::filesystem::path path, platform::File file, std::uint64_t size,
                     std::uint64_t day, UnixClock clock);

    friend Result<std::shared_ptr<RollingLogWriter>> open_agent_log(const std::filesystem::path&,
                                                                    UnixClock);
    friend Result<std::size_t> rolling_log_write(RollingLogWriter&, std::string_view);

    Result<void> roll_locked();
    void prune_locked();

    mutable std::mutex mutex_;
    std::filesystem::path path_;
    platform::File file_;
    std::uint64_t size_;
    std::uint64_t day_;
    UnixClock clock_;
};

/// Opens `path` for appending (creating it, not its folder) and takes its length and today's
/// UTC day.
Result<std::shared_ptr<RollingLogWriter>> open_agent_log(const std::filesystem::path& path,
                                                         UnixClock clock = system_unix_seconds);

/// One write: rolls the file first when the bytes would take it past the limit or the UTC day
/// has changed, then makes one write call. Returns the bytes written.
Result<std::size_t> rolling_log_write(RollingLogWriter& writer, std::string_view bytes);

/// Writes every byte through rolling_log_write; a write of 0 bytes is an error.
Result<void> rolling_log_write_all(RollingLogWriter& writer, std::string_view bytes);

/// The name a roll at `unix_seconds` gives `path`: its extension replaced by
/// "log.<seconds>.old".
std::filesystem::path rolled_log_path(const std::filesystem::path& path,
                                      std::uint64_t unix_seconds);

}  // namespace tarnwick
