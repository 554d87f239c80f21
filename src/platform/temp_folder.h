// The system's folder for temporary files and the private folders the agent keeps in it.
#pragma once

#include <filesystem>

#include "command-core/result.h"

namespace tarnwick::platform {

/// The folder the system names for temporary files (on Windows what GetTempPathW reports; on
/// POSIX $TMPDIR, else /tmp).
std::filesystem::path temp_folder();

/// Makes `path` a folder that only the agent's own account can use: creates it with owner-only
/// access when it is missing (its parent must exist), and restricts an existing one of the
/// agent's own to owner-only access. Fails, changing nothing, when the path is a link (a
/// reparse point on Windows), is not a folder, or belongs to another account.
Result<void> ensure_private_folder(const std::filesystem::path& path);

}  // namespace tarnwick::platform
