// The runs log: runs.jsonl in the runs folder, one record per declared start and end of an AI
// run. Owns the record format, the run id, the appending writer and the lock it shares with
// the pruning, the readers, the close-out of runs a previous process left open, and the
// age-based pruning.
//
// A record that cannot be written is an error of the call that wanted it, named with the file
// and the system's reason and logged once; nothing is taken for written that is not in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command-core/result.h"
#include "files/session_log.h"

namespace tarnwick {

/// The file of the runs log in the runs folder.
inline constexpr std::string_view RUNS_LOG_FILE_NAME = "runs.jsonl";
/// Byte limit of a run's label, goal and outcome and of the run id of an end record.
inline constexpr std::size_t RUN_TEXT_MAX_BYTES = 200;
/// The outcome written for each run the previous process left open.
inline constexpr std::string_view RESTART_OUTCOME = "device restarted before the run ended";

/// "run-{ts_ms}-{six lowercase hex digits of the low 24 bits of `suffix`}".
std::string format_run_id(std::uint64_t ts_ms, std::uint64_t suffix);

/// Mints a run id and appends its begin record; `label` and `goal` are trimmed and cut, and
/// written as null when absent or blank. Returns the id, or runs_log_append's error when the
/// record could not be written (the id is then known nowhere).
Result<std::string> append_run_begin(const std::filesystem::path& dir,
                                     const std::optional<std::string>& label,
                                     const std::optional<std::string>& goal,
                                     const WallClock& clock = {});

/// Appends an end record for `run_id` (trimmed and cut, possibly empty) with `outcome`
/// (trimmed and cut, null when absent or blank); runs_log_append's error when it could not be
/// written.
Result<void> append_run_end(const std::filesystem::path& dir, std::string_view run_id,
                            const std::optional<std::string>& outcome, const WallClock& clock = {});

/// Appends one record as a line of compact JSON, creating the folder when missing and
/// starting a new line when the file's last one was torn. When the folder or the line cannot
/// be written, logs one error line and returns the error, which names the path and the
/// system's reason.
Result<void> runs_log_append(const std::filesystem::path& dir, const nlohmann::json& record);

/// True when a begin record carries exactly `run_id`.
bool run_id_known(const std::filesystem::path& dir, std::string_view run_id);

/// Appends an end record with `outcome` for every run begun and never ended, in the order of
/// their first begin records; returns how many end records were written.
std::uint64_t end_open_runs(const std::filesystem::path& dir, std::string_view outcome);

/// Removes the records older than `days` days before `now_ms` (0 counts as 1, at most
/// 36,500); returns how many went (0 when the file cannot be read or rewritten).
std::uint64_t prune_runs_log(const std::filesystem::path& dir, std::uint64_t days,
                             std::uint64_t now_ms);

/// The newest `limit` records that parse, oldest first.
std::vector<nlohmann::json> read_runs_log(const std::filesystem::path& dir, std::size_t limit);

}  // namespace tarnwick
