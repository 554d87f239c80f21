// Taking back the place of an entry of the agent's in a shared place that another account made
// first: the privileges that needs, enabled for one thread alone, and the two steps (a folder
// moved aside, a reparse point deleted), each through a handle opened on the entry itself (a
// reparse point as the reparse point) and checked to be the entry that was judged.
#pragma once

#include <windows.h>

#include <filesystem>

#include "command-core/result.h"
#include "platform/win32/access_list.h"

namespace tarnwick::platform::win32 {

/// The entry at `path` itself, opened for `access` and for reading its attributes and security
/// with the privileges to restore and back up enabled (SYSTEM and elevated administrators have
/// them), so whatever its access list says; an error when the agent's account has not got them
/// both.
Result<OpenedEntry> open_privileged(const std::filesystem::path& path, DWORD access);

/// Renames the folder `found`, which was opened at `path`, with everything it holds, to
/// `aside` (a full path in the same folder), through a handle opened with open_privileged on
/// the same folder, never on a reparse point or anything else put at `path` since. Fails when
/// an entry is at `aside`, and while another handle on the folder does not share deletion.
Result<void> move_folder_aside(const std::filesystem::path& path, const OpenedEntry& found,
                               const std::filesystem::path& aside);

/// Deletes the entry `found`, which was opened at `path`, itself (a reparse point, never what
/// it leads to), through a handle opened with open_privileged on the same entry; it goes once
/// every handle on it is closed.
Result<void> remove_entry_itself(const std::filesystem::path& path, const OpenedEntry& found);

}  // namespace tarnwick::platform::win32
