// Taking back an entry of the agent's in a shared place that another account made first: the
// privileges that needs, enabled for one thread alone, and the two steps, each through a handle
// opened on the entry itself (a reparse point as the reparse point) and checked to be the entry
// that was judged.
#pragma once

#include <windows.h>

#include <filesystem>

#include "command-core/result.h"
#include "platform/win32/access_list.h"

namespace tarnwick::platform::win32 {

/// The entry at `path` itself, opened for `access` and for reading its attributes and security
/// with the privileges to take ownership, restore and back up enabled (SYSTEM and elevated
/// administrators have them), so whatever its access list says; an error when the agent's
/// account has not got them all.
Result<OpenedEntry> open_privileged(const std::filesystem::path& path, DWORD access);

/// Makes the folder `found`, which was opened at `path`, the agent's own: `owner` (the owner
/// the agent's new objects get) and the protected list of `wanted`, set through a handle opened
/// with open_privileged on the same folder, never on a reparse point or anything else put at
/// `path` since.
Result<void> take_over_folder(const std::filesystem::path& path, const OpenedEntry& found,
                              PSID owner, PSECURITY_DESCRIPTOR wanted);

/// Deletes the entry `found`, which was opened at `path`, itself (a reparse point, never what
/// it leads to), through a handle opened with open_privileged on the same entry; it goes once
/// every handle on it is closed.
Result<void> remove_entry_itself(const std::filesystem::path& path, const OpenedEntry& found);

}  // namespace tarnwick::platform::win32
