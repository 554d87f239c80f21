// The agent's own helper children (the Playwright server, the node of browser scripts, the MCP
// bridge's stdio child, and the browsers they start): they run with the private file-creation
// mask and a private temporary folder in the data folder, so that every socket and file they
// make, the browser's control socket included, is the owner's alone; and that folder is
// emptied, through handles, of what earlier runs left there when the agent starts. A data
// folder too deep for the paths of local sockets gets a stand-in folder made fresh at each
// start in a shared temporary folder (fresh_temp_folder.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command-core/result.h"
#include "platform/process.h"

namespace tarnwick {

/// Most entries one clearing of the helpers' temporary folder looks at; the rest waits for the
/// next start.
inline constexpr std::size_t HELPER_TEMP_CLEAR_MAX_ENTRIES = 20'000;
/// Folders nested deeper than this below it are not gone into.
inline constexpr unsigned HELPER_TEMP_CLEAR_MAX_DEPTH = 16;

/// The longest temporary folder whose local sockets' paths fit (POSIX): browsers make their
/// control sockets some 45 bytes deep below it, and a socket's whole path holds about 100.
inline constexpr std::size_t HELPER_TEMP_SOCKET_FOLDER_MAX = 56;

/// The folder the helpers use for `folder` in this run: `folder` itself, or where local sockets
/// are files and `folder` is too deep for their paths, its stand-in: a private folder made
/// fresh with a random name on the first call of the run, in the temporary folder the
/// environment names or, when that is too deep or lets other accounts replace what is in it,
/// in the system's (`folder` itself when neither will do). The stand-ins of earlier runs, named
/// in a record beside `folder`, are removed first. Later calls give the same folder while it is
/// still the one that was made; once it is not (removed by a temporary-files cleaner, its name
/// taken since; check_helper_temp), a new one under a new name, recorded as the first.
std::filesystem::path usable_helper_temp(const std::filesystem::path& folder);

/// The record of the stand-ins made for `folder`, beside it ("<folder>.stand-in.json",
/// replaced by atomic_write).
std::filesystem::path helper_stand_in_record(const std::filesystem::path& folder);

/// The temporary folder the agent's own helpers get in this run: usable_helper_temp of
/// helper_temp_dir().
std::filesystem::path this_start_helper_temp();

/// Makes `options` start one of the agent's own helpers: the private mask, `folder` (as
/// usable_helper_temp gives it: a stand-in as it was made, checked just now; any other created
/// owner-only when missing, restricted to the owner when not) as its TMPDIR, TEMP and TMP, and
/// no XDG_RUNTIME_DIR. Fails, changing nothing, when the folder cannot be made private: a
/// link, not a folder, another account's. Blocking file work.
Result<void> make_helper_child_private(platform::SpawnOptions& options,
                                       const std::filesystem::path& folder);

/// The same with the agent's own helper temporary folder (helper_temp_dir()).
Result<void> make_helper_child_private(platform::SpawnOptions& options);

/// The temporary folder make_helper_child_private gave the helper that `options` start; none
/// when it gave none.
std::optional<std::filesystem::path> helper_temp_given(const platform::SpawnOptions& options);

/// Whether `folder` is a stand-in this run made (one that can be lost while helpers use it).
bool is_helper_stand_in(const std::filesystem::path& folder);

/// Whether `folder`, as given to a helper, is still the folder it was: for a stand-in this run
/// made, whether its path still leads to the very folder the agent holds (compared by device
/// and number through the held handle), the agent's own and private; else why not (gone, a
/// link, another folder or another account's), and the stand-in is given up for good (the next
/// helper gets a new one under a new name). Any other folder passes. Blocking file work.
Result<void> check_helper_temp(const std::filesystem::path& folder);

/// What one clearing of the helpers' temporary folder did.
struct HelperTempClearing {
    /// Entries removed.
    std::size_t removed = 0;
    /// The entry limit was reached before the folder was empty.
    bool limit_reached = false;
    /// Why the folder could not be made private, when it could not: nothing was removed then.
    std::optional<std::string> refused;
};

/// Makes `folder` private as make_helper_child_private does and removes what it holds: the
/// sockets, profiles and files that helpers of earlier runs left behind. The removal goes
/// through handles of the folders themselves (platform/tree_removal.h): a link is removed as a
/// link, never followed; at most `max_entries` entries are looked at. For the start, before
/// any helper runs. Blocking file work.
HelperTempClearing clear_helper_temp_folder(
    const std::filesystem::path& folder, std::size_t max_entries = HELPER_TEMP_CLEAR_MAX_ENTRIES);

/// The start's work on the agent's own helper folder, as lines for the start-up log (none when
/// there was nothing to say): clear_helper_temp_folder of helper_temp_dir(), or where that
/// needs a stand-in, this run's fresh stand-in made and those of earlier runs removed.
std::vector<std::string> clear_helper_temp_at_start();

/// Removes this run's stand-in folders (and earlier ones not wholly gone yet) through handles,
/// as the graceful stop does once the helpers have ended; lines for the log. Blocking file
/// work.
std::vector<std::string> remove_helper_stand_ins();

}  // namespace tarnwick
