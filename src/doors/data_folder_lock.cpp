// One agent per data folder.
#include "doors/data_folder_lock.h"

#include <system_error>

#include <fmt/format.h>

namespace tarnwick {

namespace fs = std::filesystem;

fs::path data_folder_lock_path(const fs::path& data) {
    return data / "logs" / DATA_FOLDER_LOCK_FILE;
}

std::expected<DataFolderClaim, std::string> claim_data_folder(const fs::path& data) {
    const fs::path path = data_folder_lock_path(data);
    std::error_code ec;
    // On a new data folder the logs folder does not exist yet, and the lock file needs it. The
    // error code is not examined here; the outcome is decided by try_acquire.
    fs::create_directories(path.parent_path(), ec);
    // Three answers are told apart: an error (the lock file is unusable, start-up goes on without
    // a lock), an empty optional (another holder, refused) and the lock itself, moved into the
    // claim.
    auto lock = platform::InstanceLock::try_acquire(path);
    if (!lock) {
        return DataFolderClaim{
            std::nullopt,
            fmt::format("data folder lock {} unavailable — a second agent on this folder "
                        "is not kept out: {}",
                        path.string(), lock.error().message)};
    }
    if (!*lock) {
        return std::unexpected(fmt::format(
            "the data folder {} is in use by another tarnwick-agent (it holds {}) — stop that "
            "agent first, or give this one a data folder of its own",
            data.string(), path.string()));
    }
    return DataFolderClaim{std::move(*lock), std::nullopt};
}

}  // namespace tarnwick
