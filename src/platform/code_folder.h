// Whether a program or module the agent is about to run may have been changed by another
// account: the file's folder and every folder above it up to the install folder.
#pragma once

#include <filesystem>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Ok when no account but the agent's own and the system's (root; on Windows LocalSystem,
/// Administrators, TrustedInstaller) may change the folder of `file` or any folder above it,
/// up to and including `root`; otherwise an Error whose text names the first such folder and
/// why.
Result<void> check_code_path(const std::filesystem::path& file, const std::filesystem::path& root);

}  // namespace tarnwick::platform
