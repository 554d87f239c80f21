// The agent's data kept to the device's owner: what the agent creates is private to its own
// account from the start (POSIX), and the data folder's own folders and files are closed to
// everyone else (POSIX: no group or other access, so folders 0700 and files 0600; Windows: a
// protected access list of SYSTEM, the administrators and, when neither covers it, the
// agent's own account), also where an older build or another program left them open.
#pragma once

#include <cstddef>
#include <filesystem>

#include "command-core/result.h"

namespace tarnwick::platform {

/// From now on, what the agent creates is its own account's alone: on POSIX the process's
/// file-creation mask becomes 077, while the mask it had stays the users' one, which the
/// children it starts get back and which the files and folders it creates at users' paths
/// are made with. On Windows nothing changes: a new file takes the access list of its folder.
/// Call once at start, before any thread.
void make_new_files_private();

/// What make_data_folder_private does when the folder is missing.
enum class MissingFolder { Create, Skip };

/// Closes the folder `path` of the agent's data to everyone but the device's owner, creating
/// it so when it is missing and `missing` says to. POSIX: the folder and every folder and file
/// of the agent's account below it lose group and other access; Windows: the folder gets the
/// owner's access list, which what it holds inherits, and every folder and file of the owner's
/// below it whose own entries let another account in gets the owner's list too. Links are
/// never followed: a link at `path` is refused, one below is left as it is; so is whatever
/// belongs to another account. Returns how many entries it closed.
Result<std::size_t> make_data_folder_private(const std::filesystem::path& path,
                                             MissingFolder missing);

/// Closes the agent's own file `path` in the data folder to everyone but the device's owner,
/// as make_data_folder_private does a file (on Windows a file whose access list is protected
/// already, set on purpose, keeps it). Nothing there is no error; a link, a folder or another
/// account's file is left as it is. Returns 1 when it closed the file, else 0.
Result<std::size_t> make_data_file_private(const std::filesystem::path& path);

}  // namespace tarnwick::platform
