// Removing what a folder of the agent's own holds through handles of the folders themselves,
// never by path: each folder below is opened through the one holding it, without following a
// link (a reparse point on Windows), so a folder that is renamed, or replaced by a link, while
// the removal runs leads it nowhere else. A link is removed as a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "command-core/result.h"
#include "platform/temp_folder.h"

namespace tarnwick::platform {

/// How much one removal, or several in a row, may still do.
struct RemovalBudget {
    /// Entries that may still be looked at; each listed entry takes one.
    std::size_t entries = 0;
    /// Folders nested deeper than this below the one being cleared are not gone into (they
    /// stay, with what they hold).
    unsigned max_depth = 0;
};

/// What one removal did.
struct TreeRemoval {
    /// Entries removed.
    std::size_t removed = 0;
    /// The budget ran out before everything was looked at.
    bool limit_reached = false;
    /// The folder itself is gone (remove_fresh_folder).
    bool gone = false;
};

/// The `code` of the error of a removal that found something else than the folder it was to
/// clear at its path: a link, not a folder, another account's folder, one open to other
/// accounts, another folder than the one that was made. Nothing was removed then.
inline constexpr std::string_view REMOVAL_REFUSED = "removal-refused";

/// Removes everything the folder `path` holds. The folder is opened itself and must be the
/// agent's own and closed to other accounts already (POSIX: owner-only; Windows: no other
/// account may change what it holds); everything below is removed through that handle.
/// NotFound when nothing is at `path`.
Result<TreeRemoval> clear_private_folder(const std::filesystem::path& path, RemovalBudget& budget);

/// Removes everything the folder open as `folder` holds (a descriptor on POSIX, a HANDLE on
/// Windows, opened by the caller as the folder itself, for listing and, on Windows, as
/// clear_private_folder opens one), through that handle as clear_private_folder does. For a
/// folder the caller has checked its own way.
TreeRemoval clear_held_folder(std::intptr_t folder, RemovalBudget& budget);

/// Removes the folder `path` with everything it holds, as clear_private_folder clears one,
/// when it is still the folder `id` that make_fresh_private_folder made (the agent's own and
/// closed to other accounts); then the folder itself, once it is empty and its name still
/// leads to it (on Windows it goes through the handle that was checked). NotFound when nothing
/// is at `path`.
Result<TreeRemoval> remove_fresh_folder(const std::filesystem::path& path, const FolderId& id,
                                        RemovalBudget& budget);

/// What remove_entry_aside did.
struct AsideRemoval {
    /// The fresh name the entry was given beside its old one.
    std::filesystem::path aside;
    /// It is gone with all it held; otherwise what is left stays under `aside`.
    bool gone = false;
};

/// Takes the entry at `path` out of the agent's way as itself, whoever made it: a file, a link
/// (never what it leads to), anything else, or a folder with all it holds. It is renamed to a
/// fresh name in the same folder ("<name>.removed-<16 hex digits>", never replacing anything),
/// so that its name is free at once, then removed through handles of the folders themselves
/// (at most `budget`). What cannot be removed stays under the fresh name, out of the way. For
/// an entry in a folder no other account may change. NotFound when nothing is at `path`; an
/// error when it could not be renamed (it is still in the way then).
Result<AsideRemoval> remove_entry_aside(const std::filesystem::path& path, RemovalBudget& budget);

/// Whether `path` still leads to the folder `id` that make_fresh_private_folder made, the
/// agent's own and closed to other accounts, checked through a handle of what is there now and
/// never following a link: NotFound when nothing is at `path`; a REMOVAL_REFUSED error saying
/// what is there instead (a link, another account's folder, another folder).
Result<void> check_fresh_folder(const std::filesystem::path& path, const FolderId& id);

}  // namespace tarnwick::platform
