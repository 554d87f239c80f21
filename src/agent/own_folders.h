// The agent's own folders judged once at start by the rule for code (platform/code_trust.h):
// the install folder, its scripts and components folders, and the data folder. One of them that
// the agent's account or the system's owns but others may change is closed to them and judged
// again; one that still fails is not trusted: no code is run from it, and a data folder that
// fails keeps the agent from starting, since another account could redirect every file it
// writes there. The decision is the same on every platform; the calls it makes are the
// platform's.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/own_trees.h"
#include "command-core/result.h"

namespace tarnwick {

/// Which of the agent's own folders is judged; it names the folder in the lines.
enum class OwnFolderRole { Install, Scripts, Components, Data };

/// The platform calls of the decision.
struct OwnFolderCalls {
    /// Whether code may come from the folder: platform::check_code of it as a folder (no other
    /// account may change it or add to it, nor anything on the way from the root).
    std::function<Result<void>(const std::filesystem::path&)> check;
    /// Closes the folder to other accounts when it is the agent's or the system's:
    /// platform::close_own_folder (true when closed, false when nothing was to close).
    std::function<Result<bool>(const std::filesystem::path&)> close;
};

/// The calls on real folders.
OwnFolderCalls platform_own_folder_calls();

/// What the start found of one folder.
struct OwnFolderVerdict {
    /// It passed, as it was or once closed: code may come from it.
    bool trusted = false;
    /// The line for the start-up and agent logs; empty when it passed as it was.
    std::string line;
};

/// Judges `folder`: checked; when refused, closed where the agent may, and checked again.
/// Lines: "<role> <folder>: closed to other accounts (<why it was open>)" once closed, and
/// "<role> <folder>: <why>; no code is run from it" when refused ("…; the agent does not start:
/// another account could redirect what it writes there" for the data folder). Blocking file
/// work.
OwnFolderVerdict judge_own_folder(const std::filesystem::path& folder, OwnFolderRole role,
                                  const OwnFolderCalls& calls);

/// The verdicts on the folders code comes from.
struct CodeFolders {
    bool install = false;
    bool scripts = false;
    bool components = false;
    /// What to say, once, in the start-up and agent logs.
    std::vector<std::string> lines;
    /// When the start stops: the line naming what failed in the install folder's trees.
    std::optional<std::string> stop;
    /// The stale temporary files found in the install folder's trees (OwnTreesVerdict::stale).
    std::vector<std::filesystem::path> stale;
};

/// judge_own_folder of the install folder and its scripts and components folders; those two are
/// refused with a refused install folder, which alone is named then.
CodeFolders judge_code_folders(const std::filesystem::path& install,
                               const std::filesystem::path& scripts,
                               const std::filesystem::path& components,
                               const OwnFolderCalls& calls = platform_own_folder_calls());

/// judge_code_folders of the install folder `install` and its scripts and components folders,
/// then, when the install folder passed, judge_own_trees of its trees (install_trees) and of
/// every other entry directly in it (install_top_trees; the data folder `data`, its trees and
/// the temporary folder left to their own rules), within one bound of entries: their lines
/// follow, and their stop is the folders' stop ("install folder <install>: it cannot be listed:
/// <why>; the agent does not start" when its entries cannot be read). Once it passed without a
/// stop, everything directly in the install folder has been judged.
CodeFolders judge_install_folder(const std::filesystem::path& install,
                                 const std::filesystem::path& data,
                                 const OwnFolderCalls& calls = platform_own_folder_calls(),
                                 const OwnTreeCalls& tree_calls = platform_own_tree_calls());

/// judge_own_trees of the install folder `install`'s trees (install_trees, for the scripts and
/// components folders that passed in `folders`) once more, after the layout migration moved
/// something: what it moved is judged where it landed before anything reads it. The lines and
/// stale temporaries are added to those of `folders`, and a stop becomes its stop. For an
/// install folder that passed without a stop.
void judge_install_trees_again(CodeFolders& folders, const std::filesystem::path& install,
                               const OwnTreeCalls& tree_calls = platform_own_tree_calls());

}  // namespace tarnwick
