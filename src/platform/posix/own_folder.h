// Opening a folder by its path, never what a link there leads to: shared by the private
// folders and the data folder's own.
#pragma once

#include <filesystem>

#include "command-core/result.h"
#include "platform/unique_fd.h"

namespace tarnwick::platform::posix {

/// Opens the folder `path` itself for reading. Refuses a symbolic link there ("the folder is
/// a symbolic link") and anything but a folder ("not a folder"); other failures are the
/// system's (NotFound when nothing is there).
Result<unique_fd> open_folder_itself(const std::filesystem::path& path);

}  // namespace tarnwick::platform::posix
