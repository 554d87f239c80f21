// What a POSIX file is, from its status and from the file system that holds it: shared by
// the directory listing and the file opens of the POSIX platform layer.
#pragma once

#include <sys/stat.h>

#include "platform/dir_listing.h"

namespace tarnwick::platform::posix {

/// The kind of a file from its mode; a regular file on a kernel pseudo file system is Special.
EntryKind kind_of_mode(mode_t mode, bool on_pseudo_fs);

/// Whether the open file `fd` lies on a kernel pseudo file system (proc, sysfs, debugfs...).
bool fd_on_pseudo_fs(int fd);

/// Whether `path` lies on a kernel pseudo file system; false when that cannot be told.
bool path_on_pseudo_fs(const char* path);

/// The kind of the file whose status is `st` at `path`: the pseudo file system is asked
/// only about regular files.
EntryKind kind_at(const char* path, const struct stat& st);

}  // namespace tarnwick::platform::posix
