// The agent's data kept to the device's owner: what the agent creates is private to its own
// account from the start (POSIX), and the data folder's own folders and files are closed to
// everyone else (POSIX: no group or other access, so folders 0700 and files 0600; Windows: a
// protected access list of SYSTEM, the administrators and, when neither covers it, the
// agent's own account), also where an older build or another program left them open. A folder
// is closed in place, since its access is checked at every lookup through it; a file others
// could open is never closed in place, where a handle opened before would go on reading what
// is written after, but replaced by a new private file holding its content.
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
/// it so when it is missing and `missing` says to. POSIX: the folder and every folder of the
/// agent's account below it lose group and other access; Windows: every folder of the owner's
/// below it whose own entries let another account in gets the owner's access list, and then
/// the folder itself, whose list what it holds inherits. Every regular file of the agent's
/// account below it that another account could open (POSIX: any group or other access;
/// Windows: its list, as it stands before the folders above it are closed, lets another account
/// in) is replaced by a private copy (replace_if_open_to_others); anything else of the
/// agent's loses the others' access in place, never opened, and so does the file `held`, which
/// the agent holds open itself and never writes (its lock): it holds nothing to keep from
/// anyone. Links are never followed: a link at `path` is refused, one below is left as it is;
/// so is whatever belongs to another account. Returns how many entries it closed or replaced;
/// the first failure is an error naming the entry.
Result<std::size_t> make_data_folder_private(const std::filesystem::path& path,
                                             MissingFolder missing,
                                             const std::filesystem::path& held = {});

/// Replaces the agent's own file `path` in the data folder by a private copy when another
/// account could open it, as make_data_folder_private does a file. Nothing there is no error; a
/// link, a folder or another account's file is left as it is. Returns 1 when it replaced the
/// file, else 0.
Result<std::size_t> make_data_file_private(const std::filesystem::path& path);

/// Gives the regular file `path` a new private file in its place when another account could
/// open it (POSIX: any group or other access; Windows: an access list letting an account in
/// besides SYSTEM, the administrators and the agent's own): its content, streamed, its times
/// and (POSIX) its owner's permissions go into a new file of a fresh name beside it
/// ("<name>.tmp-<16 hex digits>"), created exclusively and only its owner's from its creation
/// (File::create_new_private), synced, then renamed over it. A handle opened on the old file
/// before keeps only that file, which nothing is written to after. A link at `path` is refused,
/// never followed, and so is anything but a regular file, never opened (no FIFO or device is
/// waited on). Returns true when it replaced the file, false when no other account could open
/// it. Blocking file work.
Result<bool> replace_if_open_to_others(const std::filesystem::path& path);

}  // namespace tarnwick::platform
