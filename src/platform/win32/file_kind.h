// What a Windows path names before it is opened: the device namespace (\\.\pipe\..., \\.\COM1)
// and the reserved DOS device names (NUL, CON, COM1...) are devices and pipes, which the file
// layer never opens as files. Shared by the directory listing and the file opens.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>

#include "platform/dir_listing.h"

namespace tarnwick::platform::win32 {

/// The kind of device or pipe `path` names by its spelling alone; none for a path that names
/// an ordinary file or folder.
std::optional<EntryKind> device_kind_by_name(const std::filesystem::path& path);

/// The kind an open handle's GetFileType reports: none for a disk file (FILE_TYPE_DISK), a
/// pipe or a character device otherwise.
std::optional<EntryKind> device_kind_of_handle(HANDLE handle);

}  // namespace tarnwick::platform::win32
