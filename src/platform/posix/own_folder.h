// Opening a folder by its path, never what a link there leads to: shared by the private
// folders and the data folder's own; and which folder on the way to a temporary folder lets
// another account replace what is below it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "command-core/result.h"
#include "platform/unique_fd.h"

namespace tarnwick::platform::posix {

/// Opens the folder `path` itself for reading. Refuses a symbolic link there ("the folder is
/// a symbolic link") and anything but a folder ("not a folder"); other failures are the
/// system's (NotFound when nothing is there).
Result<unique_fd> open_folder_itself(const std::filesystem::path& path);

/// Why a folder on the way to a temporary folder (or that folder), as fstat or lstat gives it,
/// lets another account rename or replace what is below it, none when it does not: anything
/// but a folder, an owner other than root and the agent's account, and a folder that others
/// may write without the sticky bit.
std::optional<std::string> temp_way_refusal(const struct stat& st);

}  // namespace tarnwick::platform::posix
