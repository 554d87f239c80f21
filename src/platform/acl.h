// Restricting a sensitive file to the system account and administrators.
#pragma once

#include <filesystem>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Restricts one file: on Windows `icacls` with icacls_hardening_args ("icacls rejected" on a
/// non-zero exit); on POSIX mode 0600, readable and writable by its owner only.
Result<void> harden_file_access(const std::filesystem::path& path);

}  // namespace tarnwick::platform
