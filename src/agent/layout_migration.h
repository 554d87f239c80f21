// One-time move of an installed agent's files from the old flat install folder to layout v2
// (etc, components, scripts in the install directory; logs and evidence in the data
// directory). A marker file ends the migration for good, once nothing is left at an old place;
// until then the pass repeats at every start and names what stays. Runs once the start has
// judged the install and data folders, before logging exists, so it reports through returned
// lines. Every entry is looked at as itself, never through a link, and only one of the agent's
// own or the system's that no other account may change, and where the agent writes what lands
// no file with a second name (a hard link), is moved, into a folder of the same kind: what fails
// stays where it is and is named.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"
#include "files/paths.h"

namespace tarnwick {

/// Content of the marker `<install>/etc/.layout-v2`; only its existence matters.
inline constexpr std::string_view LAYOUT_V2_MARKER_TEXT =
    "migrated by tarnwick-agent boot backstop\n";

/// One entry of the old layout and its new place.
struct LayoutMove {
    std::filesystem::path old_path;
    std::filesystem::path new_path;
    /// The agent writes what lands there (all but the components, which it only runs): a file
    /// with a second name is not moved.
    bool written = true;
};

/// The marker file that ends the migration.
std::filesystem::path layout_v2_marker_path(const std::filesystem::path& install);

/// The 24 moves, in the order they run, for install directory `install` and data directory
/// `data`.
std::vector<LayoutMove> legacy_layout_moves(const std::filesystem::path& install,
                                            const std::filesystem::path& data);

/// What move_path did once something reached the new place.
struct MovedEntry {
    /// Empty when the old path is gone; else what stays of the old entry after a copy to
    /// another volume, and where ("what could not be removed of <old> stays at <aside>", or
    /// "<old> could not be removed: <why>").
    std::string left;
};

/// Moves the entry `old_path` as itself to `new_path`, where nothing may be: a rename that
/// never follows a link and never replaces anything, else (another volume) copy_into_place and
/// the removal of the old entry as itself, through handles of its folders. An error, with
/// nothing at `new_path`, when nothing was moved. For an entry that passed the migration's
/// rule, between folders no other account may change.
Result<MovedEntry> move_path(const std::filesystem::path& old_path,
                             const std::filesystem::path& new_path);

/// Copies a file, or a folder with everything in it, to `new_path` as private entries of the
/// agent's own (created exclusively; a file's content synced), never following a link: a link,
/// anything but a file or folder, and an entry another account owns or may change are refused,
/// since a copy elsewhere could not be what was judged here. Stops at the first failure and
/// returns it.
Result<void> copy_tree(const std::filesystem::path& old_path,
                       const std::filesystem::path& new_path);

/// copy_tree into a fresh name beside `new_path` ("<name>.layout-v2-partial-<16 hex digits>",
/// made exclusively), renamed to `new_path` once complete, never replacing anything there. On
/// failure nothing is left at `new_path` or the fresh name.
Result<void> copy_into_place(const std::filesystem::path& old_path,
                             const std::filesystem::path& new_path);

/// True when listing the folder yields no first entry; a listing error counts as not empty.
bool dir_is_empty(const std::filesystem::path& folder);

/// What one migration did.
struct LayoutMigrationReport {
    /// The report lines, as migrate_layout_v2 says.
    std::vector<std::string> lines;
    /// Something reached its new place, to be judged there before anything reads it.
    bool moved = false;
};

/// Migrates the running agent's install and data directories when the registry says it is
/// installed. `install_judged` says that the install folder and everything directly in it
/// passed the start's judgement (judge_install_folder, without stopping the start); without
/// it nothing is moved or made in the install folder. The report lines: "migrated <old> ->
/// <new>" once nothing is left at the old place (for a folder merged into one at the new place
/// that kept some of its entries, a line for each entry moved); "<old>: <why>; left where it
/// is" for an entry that fails the rule, cannot be moved or finds its name taken at the new
/// place ("<new> exists already"); "copied <old> -> <new>; <what stays of the old one>" for a
/// copy whose old entry is not gone; the marker's lines, and the INCOMPLETE line instead of the
/// marker while anything is left at an old place. Never fails.
LayoutMigrationReport migrate_layout_v2(bool install_judged);

/// Same, with the registry lookup and both directories given: the report lines.
std::vector<std::string> migrate_layout_v2(const RegistryLookup& registry,
                                           const std::filesystem::path& install,
                                           const std::filesystem::path& data,
                                           bool install_judged = true);

}  // namespace tarnwick
