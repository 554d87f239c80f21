// One-time move of an installed agent's files from the old flat install folder to layout v2
// (etc, components, scripts in the install directory; logs and evidence in the data
// directory). A marker file ends the migration for good; an incomplete pass repeats at the
// next start. Runs before logging exists, so it reports through returned lines.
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
};

/// The marker file that ends the migration.
std::filesystem::path layout_v2_marker_path(const std::filesystem::path& install);

/// The 24 moves, in the order they run, for install directory `install` and data directory
/// `data`.
std::vector<LayoutMove> legacy_layout_moves(const std::filesystem::path& install,
                                            const std::filesystem::path& data);

/// Moves a file or folder: a rename, else (across volumes) a copy that becomes `new_path`
/// only once complete, then removal of `old_path`. False when nothing was moved; `new_path`
/// existing beforehand counts as a failure.
bool move_path(const std::filesystem::path& old_path, const std::filesystem::path& new_path);

/// Copies a file, or a folder with everything in it, to `new_path`; links are copied as the
/// files they point at. Stops at the first failure and returns it.
Result<void> copy_tree(const std::filesystem::path& old_path,
                       const std::filesystem::path& new_path);

/// copy_tree into a temporary name beside `new_path`, renamed to `new_path` once complete.
/// On failure nothing is left at `new_path` or the temporary name.
Result<void> copy_into_place(const std::filesystem::path& old_path,
                             const std::filesystem::path& new_path);

/// True when listing the folder yields no first entry; a listing error counts as not empty.
bool dir_is_empty(const std::filesystem::path& folder);

/// Migrates the running agent's install and data directories when the registry says it is
/// installed. Returns the report lines; never fails.
std::vector<std::string> migrate_layout_v2();

/// Same, with the registry lookup and both directories given.
std::vector<std::string> migrate_layout_v2(const RegistryLookup& registry,
                                           const std::filesystem::path& install,
                                           const std::filesystem::path& data);

}  // namespace tarnwick
