// Private folders the agent makes fresh at each start in a temporary folder that other accounts
// share (the helpers' stand-in folder, the terminal's spill folder): a random name, so that no
// other account can take it first; owner-only from its creation; and only in a folder where no
// other account can rename or replace what the agent makes (the data folder when no temporary
// folder is such). The folders of earlier starts are named in a record in the data folder, which
// is the owner's alone, and removed through handles, each only while it is still the very folder
// that was made.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temp_folder.h"

namespace tarnwick {

/// Most entries one making's removal of earlier folders looks at; the rest waits for the next.
inline constexpr std::size_t FRESH_TEMP_REMOVAL_MAX_ENTRIES = 20'000;
/// Folders nested deeper than this below an earlier folder are not gone into.
inline constexpr unsigned FRESH_TEMP_REMOVAL_MAX_DEPTH = 16;
/// Most folders a record names: the fresh one and earlier ones that are not wholly gone yet
/// (the oldest beyond are left out).
inline constexpr std::size_t FRESH_TEMP_RECORD_MAX = 16;

/// One folder a record names.
struct RecordedFolder {
    std::filesystem::path path;
    platform::FolderId id;

    bool operator==(const RecordedFolder&) const = default;
};

/// The text of a record naming `folders`.
std::string fresh_temp_record_text(const std::vector<RecordedFolder>& folders);

/// The folders a record's text names; none of a text that is no record (entries that are
/// not whole are left out).
std::vector<RecordedFolder> parse_fresh_temp_record(std::string_view text);

/// What to make.
struct FreshTempRequest {
    /// The record file, in the data folder.
    std::filesystem::path record;
    /// Where the folder may go, in order of preference; each only when
    /// platform::safe_temp_parent accepts it.
    std::vector<std::filesystem::path> parents;
    /// The start of its name, before the random part.
    std::string prefix;
    /// The longest path it may have; 0 for any.
    std::size_t max_path = 0;
    /// What it is, as the notes name it ("the helpers' stand-in folder").
    std::string what;
};

/// What one making did.
struct FreshTempFolder {
    /// The folder made; empty when none could be.
    std::filesystem::path folder;
    /// Which folder it is (platform::check_fresh_folder tells whether its path still leads
    /// to it).
    platform::FolderId id;
    /// Lines for the start-up log: what was removed of earlier folders, what was left as it is
    /// and why, which parent was passed over and why, why no folder could be made.
    std::vector<std::string> notes;
};

/// Removes the folders that `request.record` names (what earlier makings made) through
/// handles, then makes a fresh folder in the first of `request.parents` that takes one, and
/// records it with every earlier folder that is not wholly gone yet. Blocking file work.
FreshTempFolder make_fresh_temp_folder(const FreshTempRequest& request);

/// Removes the folders `record` names (what makings made) through handles, as a making does
/// first, and records those that are not wholly gone yet; for a graceful stop, which leaves
/// no fresh folder behind. Lines for the log, as a making's notes. Blocking file work.
std::vector<std::string> remove_fresh_temp_folders(const std::filesystem::path& record,
                                                   const std::string& what);

/// The temporary folders a fresh folder may go to, in order: the one the environment names,
/// then the system's own.
std::vector<std::filesystem::path> shared_temp_folders();

}  // namespace tarnwick
