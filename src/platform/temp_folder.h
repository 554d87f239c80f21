// The system's folder for temporary files and the private folders the agent keeps in it.
#pragma once

#include <filesystem>

#include "command-core/result.h"

namespace tarnwick::platform {

/// The folder the system names for temporary files (on Windows what GetTempPathW reports; on
/// POSIX $TMPDIR, else /tmp).
std::filesystem::path temp_folder();

/// The system's own temporary folder, whatever the environment names: /tmp on POSIX, a short
/// path every account has; temp_folder() on Windows.
std::filesystem::path system_temp_folder();

/// Whether the local sockets that programs make under their temporary folder are files there,
/// whose whole path the system holds to about 100 bytes (POSIX), rather than named pipes that
/// live elsewhere (Windows).
extern const bool LOCAL_SOCKETS_IN_TEMP_FOLDER;

/// What ensure_private_folder does with a folder of the agent's own that exists already.
enum class ExistingFolder {
    /// Restricts it to owner-only access.
    Restrict,
    /// Leaves it as it is: for a folder that holds a private one without being the agent's
    /// alone to restrict.
    Keep,
};

/// Makes `path` a folder that only the agent's own account can use: creates it with owner-only
/// access when it is missing (its parent must exist), and restricts an existing one of the
/// agent's own to owner-only access unless `existing` says to keep it. Fails, changing
/// nothing, when the path is a link (a reparse point on Windows), is not a folder, or belongs
/// to another account.
Result<void> ensure_private_folder(const std::filesystem::path& path,
                                   ExistingFolder existing = ExistingFolder::Restrict);

}  // namespace tarnwick::platform
