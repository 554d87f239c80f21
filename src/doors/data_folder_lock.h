// One agent per data folder: a lock file beside the run journal that one process holds at a
// time, taken at start before any store is read or written and kept until the process ends.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/instance_lock.h"

namespace tarnwick {

/// The lock file's name in the logs folder of the data folder.
inline constexpr std::string_view DATA_FOLDER_LOCK_FILE = "agent.lock";

/// `<data>/logs/agent.lock`.
std::filesystem::path data_folder_lock_path(const std::filesystem::path& data);

/// What claiming the data folder gave.
struct DataFolderClaim {
    /// The lock, which the caller keeps for as long as it works on the folder; none when the
    /// lock file cannot be used at all.
    std::optional<platform::InstanceLock> lock;
    /// Then the line for the start-up log: why, and that a second agent is not kept out.
    std::optional<std::string> unusable;
};

/// Takes the data folder `data`: the lock, or the refusal text when another process holds it.
/// When the lock file cannot be used at all the answer is no lock, with the line saying why,
/// and start-up goes on, as it did before the folder had a lock. Writes no log itself, so
/// that it can run before the logs are made private.
std::expected<DataFolderClaim, std::string> claim_data_folder(const std::filesystem::path& data);

}  // namespace tarnwick
