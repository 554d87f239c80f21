// The small records that keep an update orderly: the machine-wide busy marker, the staged
// leftovers of an update and their clearing, the record of the last hand-over to the swap
// script, and the process-wide cache of the last update check.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command-core/command_error.h"

namespace tarnwick::update {

/// A busy marker older than this (in whole seconds) is abandoned and may be taken over.
inline constexpr std::chrono::seconds BUSY_MARKER_MAX_AGE{600};
/// The record of the last hand-over, in the logs folder.
inline constexpr std::string_view UPDATE_ATTEMPT_FILE = "update-attempt.json";

/// `$ProgramData` (else the platform's program-data folder), then TarnwickAgent/update-busy.
std::filesystem::path update_busy_marker_path();

/// Makes the busy marker `marker`'s folder ready at start, before any update asks for it: the
/// folder made the agent's own as acquire_update_busy makes it, else a private folder of the
/// agent's in its stead. The lines for the start-up log: none when the folder itself is in
/// place.
std::vector<std::string> prepare_update_busy_folder(const std::filesystem::path& marker);

/// Creates the busy marker exclusively and gives the path it was made at; an abandoned one
/// (older than BUSY_MARKER_MAX_AGE) is removed and the creation tried once more, as is one
/// dated in the future. The marker's folder is made the agent's own when missing, and the
/// marker is made, judged and removed only through that folder's handle
/// (platform::MachineFolder). When that folder cannot be had (another account's folder held
/// open there, a file in its place), the marker goes to a private folder of the agent's beside
/// it (MachineFolder::find_private, else make_private), logged once for each reason. A live
/// marker in any other folder of the agent's beside it keeps the update from starting too.
/// Fails with Internal "another update is already in progress" or "update busy marker: {}"
/// ({} names the folder and why it cannot be used, or the system's error).
std::expected<std::filesystem::path, CommandError> acquire_update_busy(
    const std::filesystem::path& marker,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// Removes the busy marker at the path acquire_update_busy gave, through its folder's handle,
/// when the folder passes the same check as it is; best effort.
void release_update_busy(const std::filesystem::path& marker);

/// When the busy marker at the path acquire_update_busy gave was taken (its last-modification
/// time, read through its folder's handle as release_update_busy reaches it); none when it is
/// not there.
std::optional<std::chrono::system_clock::time_point> update_busy_taken_at(
    const std::filesystem::path& marker);

/// release_update_busy of `marker` only while it is the marker taken at `taken_at`
/// (update_busy_taken_at), so that one another update took since stays; best effort.
void release_update_busy_taken_at(const std::filesystem::path& marker,
                                  std::chrono::system_clock::time_point taken_at);

/// True when the busy marker exists (whatever its age) in its folder or in a private folder
/// of the agent's beside it, each passing the check as it is.
bool update_busy(const std::filesystem::path& marker);

/// True when the busy marker exists, in one of the folders update_busy looks in, and is not
/// abandoned: at most BUSY_MARKER_MAX_AGE old at
/// `now` and not dated after it (or its time cannot be read). An update holding it may still
/// need its staged files.
bool update_busy_fresh(
    const std::filesystem::path& marker,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// What an update may leave in the install directory `base`, in clearing order: the staged
/// executable, the staged Playwright and cloudflared downloads, the staging folder.
std::vector<std::filesystem::path> staged_update_paths(const std::filesystem::path& base);

/// Removes every staged leftover in `base`, each taken away as itself, a folder with all it
/// holds through handles of its folders, never following a link (platform::remove_entry_aside);
/// best effort.
void clear_staged_update(const std::filesystem::path& base);

/// Writes {at_ms, from, launched, to} to update-attempt.json in `logs` through a file of a
/// fresh name renamed into place (atomic_write_fresh: whatever is at that name is replaced,
/// never written through); creates no folder; a failure is logged. The record's `at_ms` when
/// it was written.
std::optional<std::uint64_t> record_update_attempt(const std::filesystem::path& logs,
                                                   std::string_view from, std::string_view to,
                                                   bool launched);

/// Marks the hand-over record written at `at_ms` as one whose swap did not happen (the swap
/// script ended while the agent still ran): the member `swapped` set to false, the others kept,
/// written as record_update_attempt writes. A record of another hand-over, or none, is left as
/// it is; a failure is logged.
void record_update_not_swapped(const std::filesystem::path& logs, std::uint64_t at_ms);

/// The stored attempt when it parses and its `at_ms` is a positive integer; else nothing.
std::optional<nlohmann::json> read_update_attempt(const std::filesystem::path& logs);

/// When the swap script was last handed the agent (Unix milliseconds): the stored attempt's
/// `at_ms` when it says the script was launched and not that the swap did not happen; else
/// nothing.
std::optional<std::uint64_t> update_handover_ms(const std::filesystem::path& logs);

/// One completed update check: the newest release offered, or what went wrong.
struct UpdateCheckCache {
    std::string latest;
    std::string error;
    /// Unix seconds of the check.
    std::uint64_t checked_at = 0;
};

/// The slot holding the last completed check; copies go in and out under its mutex.
class UpdateCheckSlot {
  public:
    /// Stores a copy of `record` and returns it.
    UpdateCheckCache remember(UpdateCheckCache record);
    /// A copy of the stored record, if any.
    std::optional<UpdateCheckCache> last() const;

  private:
    mutable std::mutex mutex_;
    std::optional<UpdateCheckCache> record_;
};

/// The process-wide check slot.
UpdateCheckSlot& update_check_slot();

/// Stores `record` in the process-wide slot and returns it.
UpdateCheckCache remember_update_check(UpdateCheckCache record);

}  // namespace tarnwick::update
