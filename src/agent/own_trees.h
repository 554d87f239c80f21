// The agent's own trees inside its install and data folders, judged whole at every start before
// anything in them is used. A folder of the agent's (or the system's) that other accounts may
// change is closed to them, and what it holds is judged in turn. An entry that another account
// owns or may change, anything but a file or a folder that another account made, a file with a
// second name elsewhere (a hard link) where the agent writes, moves or reads it as its own, and
// in the data folder any link (in the helpers' temporary folder, where the agent's own helpers
// make links, one of another account's), is taken out of the way as itself when the agent makes
// it itself (its logs, temporary and staged files, its scripts, its records), to be made anew
// when it is next used; anything else (configuration, the owner's data, components) stops the
// start with the entry named, so that the owner decides. The install folder's trees then pass
// the rule for code as a whole, links followed. The temporary files of the agent's own
// replacements that a stop cut short are found on the way and removed once the data folder is
// this process's. The decision is the same on every platform; the calls it makes are the
// platform's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"
#include "platform/code_rule.h"
#include "platform/tree_removal.h"

namespace tarnwick {

/// What becomes of one of the agent's entries that fails its rule.
enum class OwnEntryFate {
    /// The agent makes it itself: taken out of the way as itself, and made anew when used.
    Remake,
    /// The owner's (configuration, data, components): the start stops and names it.
    Keep,
};

/// What the judgement does with a link met in a tree (one the agent makes itself is taken away
/// whatever the tree says).
enum class OwnLinks {
    /// Left to the rule for code, which follows it and judges the way to where it leads: the
    /// install folder's trees, checked by that rule as a whole once judged.
    Followed,
    /// Taken away as itself: the data folder's trees.
    Removed,
    /// Judged as itself, never followed: it stands when it is of the agent's account or the
    /// system's. The other entries at the install folder's top, which the agent neither runs nor
    /// reads (a browser profile's links to its sockets stand).
    Kept,
    /// Judged as itself, never followed, even where the agent makes every entry itself: one of
    /// the agent's account or the system's stands, since the agent's own helper children make
    /// such links (a browser profile's lock, cookie and socket) and the folder's clearing
    /// removes them as an earlier run's; another account's is taken away and named as such.
    /// The helpers' temporary folder.
    HelpersMade,
};

/// One of the agent's trees: a folder with all it holds, or a single file.
struct OwnTree {
    std::filesystem::path path;
    /// Names it in the lines ("memory folder").
    std::string role;
    /// What becomes of it, and of all it holds but the `remade` entries, when it fails.
    OwnEntryFate fate = OwnEntryFate::Keep;
    /// Names of entries directly in it that the agent makes itself, whole.
    std::vector<std::string> remade = {};
    /// What becomes of a link met anywhere in it.
    OwnLinks links = OwnLinks::Followed;
    /// The agent writes or appends to the files in it: a file with a second name (a hard
    /// link) counts as another account's, since writing it would change what that name leads
    /// to elsewhere.
    bool written = false;
    /// The top itself, when a file, is the agent's under one name only (it writes, moves or
    /// reads it as its own): with a second name it counts as another account's, whatever
    /// `written` says of what a folder there holds.
    bool top_written = false;
    /// Every name in it is of the agent's choosing: a file of its own there under a temporary
    /// name (is_temporary_name) is what a write cut short left (OwnTreesVerdict::stale).
    bool own_names = false;
};

/// Whether the name is one of the temporary files the agent writes a replacement through
/// ("<name>.tmp", "<name>.tmp-<hex>").
bool is_temporary_name(std::string_view name);

/// Whether the agent makes an entry of this name itself wherever it lies in its trees: the
/// temporary files of its replacements (is_temporary_name) and what an earlier start moved
/// aside to remove ("<name>.removed-<hex>").
bool is_remade_name(std::string_view name);

/// The platform calls of the judgement.
struct OwnTreeCalls {
    /// What the rule reads of the entry itself (a link as the link); NotFound when none.
    std::function<Result<platform::CodeEntry>(const std::filesystem::path&)> read;
    /// The names of a folder's entries.
    std::function<Result<std::vector<std::filesystem::path>>(const std::filesystem::path&)> list;
    /// Closes a folder of the agent's or the system's that others may change
    /// (platform::close_own_folder).
    std::function<Result<bool>(const std::filesystem::path&)> close;
    /// Takes the entry out of the way as itself (platform::remove_entry_aside): whether it is
    /// gone, and where what was left of it stays otherwise.
    std::function<Result<platform::AsideRemoval>(const std::filesystem::path&)> remove;
    /// The rule for code over a whole tree, links followed (platform::check_code).
    std::function<Result<void>(const std::filesystem::path&)> check_tree;
};

/// The calls on real entries.
OwnTreeCalls platform_own_tree_calls();

/// Most entries one judgement of the data folder's trees looks at; a larger set is refused.
inline constexpr std::size_t DATA_TREES_MAX_ENTRIES = 1'000'000;

/// What the judgement of a set of trees found.
struct OwnTreesVerdict {
    /// For the start-up and agent logs: what was closed and what was taken away.
    std::vector<std::string> lines;
    /// When the start stops: the line naming the first entry that failed.
    std::optional<std::string> stop;
    /// The files of the agent's own under temporary names in the trees of its own names, left
    /// by writes a stop cut short (remove_stale_temporaries).
    std::vector<std::filesystem::path> stale;
};

/// Judges `trees` in order, as the file comment says, until one stops the start. `limits`
/// bound the entries looked at over all trees and the depth below each (a folder deeper than
/// `max_depth` below a tree's top); more is refused, never cut short. Lines:
/// "<role> <tree>: closed to other accounts (<entry>: <why>)[ and N more]";
/// "<role> <tree>: <entry>: <why>; taken away as itself and made anew when used[ (and N more)]"
/// ("<entry> was a link, not the agent's; …" for a link); when a removal left something,
/// "<role> <tree>: what could not be removed of <entry> stays at <aside>[ (and N more …)]";
/// and the stop "<role> <tree>: <entry>: <why>; the agent does not start: another account made
/// it or may change it (remove it, or make it the agent's own and closed to others)", for a
/// file with a second name "…: the file has another name elsewhere (a hard link, N names); the
/// agent does not start: …", and for a bound "<role> <tree>: more than N entries to judge; the
/// agent does not start: …" or "…: <folder>: more than N folders deep; …". For a file taken
/// as the agent's own at the top of a tree that is not written the second name's stop ends
/// "…; the agent does not start: the file is also what that other name leads to, …". Blocking
/// file work; the stale temporaries it finds stay for remove_stale_temporaries.
OwnTreesVerdict judge_own_trees(const std::vector<OwnTree>& trees, const OwnTreeCalls& calls,
                                const platform::CodeTreeLimits& limits = {});

/// Removes the stale temporary files a judgement found (OwnTreesVerdict::stale), each as itself,
/// for a start that holds the data folder, with no write of its own begun. Lines for the
/// start-up log: "<file>: a temporary file a write cut short left; removed[ (and N more)]" and
/// "<file>: a temporary file a write cut short left could not be removed: <why>". Blocking file
/// work.
std::vector<std::string> remove_stale_temporaries(const std::vector<std::filesystem::path>& stale,
                                                  const OwnTreeCalls& calls);

/// The agent's trees in the data folder `data`: logs, the helpers' temporary folder and the
/// records of the fresh folders the agent makes in shared temporary folders (remade), sessions,
/// runs, pwout, memory, downloads, the credential entries and the stores directly in it (kept);
/// links in them are taken away (in the helpers' folder those of other accounts), and their
/// files are written. All but the helpers' temporary folder, the evidence and the downloads
/// hold names of the agent's choosing only.
std::vector<OwnTree> data_trees(const std::filesystem::path& data);

/// The agent's trees in the install folder `install` that the start judges once the folder
/// itself passed: the staged files of an update (remade) and the configuration folder, and
/// the scripts and components folders when `scripts` and `components` say they passed
/// (their own scripts and staged files remade). All but the components, whose files the agent
/// only runs, are written.
std::vector<OwnTree> install_trees(const std::filesystem::path& install, bool scripts,
                                   bool components);

/// The entries directly in the install folder `install` (of the `names` it holds) that no other
/// judgement covers, each a tree of its own ("install folder"): left out are the trees of
/// install_trees (the configuration, scripts and components folders, whatever became of them,
/// and the staged files of an update) and every entry that is, or holds, one of `elsewhere`
/// (the data folder and its trees, the temporary folder), which are judged by their own rules.
/// The agent's old flat logs are remade; anything else is the owner's, so that what another
/// account made there (a `.local` folder beside the program) stops the start. Links in them are
/// judged as themselves, never followed.
std::vector<OwnTree> install_top_trees(const std::filesystem::path& install,
                                       const std::vector<std::filesystem::path>& names,
                                       const std::vector<std::filesystem::path>& elsewhere);

}  // namespace tarnwick
