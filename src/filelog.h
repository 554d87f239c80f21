// Appending to the agent's own files: JSON Lines preparation shared by the stores, the small
// logs in the logs folder (moved aside past 1,000,000 bytes), and the rolling writer behind
// agent.log (rolled by size or UTC day, three rolled files kept).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
/// its first line; a file whose last byte is not a line feed gets one. `file` must be open
/// for appending; `path` names the same file and is used to read its last byte.
Result<void> append_jsonl_prepare(platform::File& file, const std::filesystem::path& path,
                                  const nlohmann::json& header);

/// True when the file's last byte is not a line feed; false for an empty file.
Result<bool> last_byte_not_newline(const std::filesystem::path& path);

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
