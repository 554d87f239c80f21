// Restricting a sensitive file to the system account and administrators, and the error of a
// file that could not be made restricted.
#pragma once

#include <filesystem>
#include <string_view>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Error code of a File::create_private that could not have its restriction set (nothing was
/// made), as opposed to a creation that failed as any would.
inline constexpr std::string_view NOT_PRIVATE = "not_private";

/// Restricts one file: on Windows `icacls` with icacls_hardening_args ("icacls rejected" on a
/// non-zero exit); on POSIX mode 0600, readable and writable by its owner only.
Result<void> harden_file_access(const std::filesystem::path& path);

}  // namespace tarnwick::platform
