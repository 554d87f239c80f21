// The boot history: logs/boot-history.jsonl, one JSON record per start of the agent with the
// run journal's verdict on the previous run, trimmed to the newest records after each
// append; and its readers for the web API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "files/filelog.h"
#include "life/run_journal.h"

namespace tarnwick {

inline constexpr std::string_view BOOT_HISTORY_FILE = "boot-history.jsonl";
/// How many records the file keeps.
inline constexpr std::size_t BOOT_HISTORY_KEEP = 200;

/// The boot history file in `data_dir`.
std::filesystem::path boot_history_path(const std::filesystem::path& data_dir);

/// The record of one start at `now` (Unix seconds): "ts_ms", "kind", "detail", and
/// "uptime_secs" and "gap_secs" when a previous state is given, and "release" when
/// `release` is not blank.
nlohmann::json boot_record(BootKind kind, std::string_view verdict,
                           const std::optional<RunState>& previous, std::uint64_t now,
                           const std::optional<std::string>& release);

/// The record in one line of the file, or none: a JSON object whose "ts_ms" is a
/// non-negative integer (the header line is not a record).
std::optional<nlohmann::json> parse_history_line(std::string_view line);

/// Appends the record of this start (naming the release in `release_marker` when it can be
/// read), then rewrites the file with only its records, the newest BOOT_HISTORY_KEEP of them.
/// Every failure stops quietly.
void append_boot_history(const std::filesystem::path& data_dir, BootKind kind,
                         std::string_view verdict, const std::optional<RunState>& previous,
                         std::uint64_t now, const std::filesystem::path& release_marker);

/// At most `limit` records, newest first; empty when the file is missing or unreadable.
std::vector<nlohmann::json> boot_history_recent(const std::filesystem::path& data_dir,
                                                std::size_t limit);

/// {"boots", "crashes", "window_secs"} over the records that began in the last
/// `window_secs` seconds (all of them when the clock reads before 1970).
nlohmann::json boot_history_summary(const std::vector<nlohmann::json>& records,
                                    std::uint64_t window_secs,
                                    const UnixClock& clock = system_unix_seconds);

}  // namespace tarnwick
