// Whether the agent may run or load code from a path: the one rule every program and module it
// starts or hands a child goes through (node and its component, the browser a component starts,
// cloudflared, the agent's own folders). A file counts only when no account but the agent's own
// and the system's may change it, nor anything on the way to it from the filesystem's root, nor
// anything on the way to what a link there leads to. Since no other account can then rename or
// replace anything on those ways, what passed stays what a later open by path finds: the check
// cannot be raced.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Most entries one check looks at in the trees it is given; a larger tree is refused.
inline constexpr std::size_t CODE_TREE_MAX_ENTRIES = 100'000;
/// Deepest folder looked at below a tree's top (links to folders count as one level); a deeper
/// tree is refused.
inline constexpr std::size_t CODE_TREE_MAX_DEPTH = 64;
/// Most links followed on the way to one entry; more is refused.
inline constexpr std::size_t CODE_MAX_LINKS = 40;

/// What a program or child is about to run or load.
struct CodeToRun {
    /// Programs and modules run or loaded by their paths.
    std::vector<std::filesystem::path> files;
    /// Folders a child looks entries up in by name (its working folder, the folder of the
    /// modules it is handed): besides the rule, no other account may add entries to them.
    std::vector<std::filesystem::path> folders;
    /// Folders that are code as a whole (a component with its modules, a browser build): every
    /// file, folder and link below them, links followed, as the `folders` are.
    std::vector<std::filesystem::path> trees;
};

/// Bounds of the walk of the trees of one check.
struct CodeTreeLimits {
    std::size_t max_entries = CODE_TREE_MAX_ENTRIES;
    std::size_t max_depth = CODE_TREE_MAX_DEPTH;
};

/// Ok when the agent may run or load `code`; otherwise an Error whose text names the first entry
/// refused and why ("<path>: <why>").
///
/// An entry passes when it belongs to root or the agent's account (Windows: SYSTEM, the
/// administrators, TrustedInstaller or the agent's account) and no other account may change
/// it: POSIX: no write for its group, for every account or for an account or group its access
/// list names; Windows: no access entry of another account with any of CHANGE_RIGHTS (for a
/// folder on the way only those of TAKE_ENTRIES_RIGHTS count). That holds for the file itself
/// and every folder from the filesystem's root (a drive's root) down to it; a folder on the way
/// may let others add entries (a sticky folder, as /tmp is; a drive's root), never rename or
/// remove them, and what lies below it must then pass as well. A link (a symbolic link; on
/// Windows a symbolic link or a junction) must pass itself and is followed as the system
/// follows it, and the way to what it leads to is checked in the same way, at most
/// CODE_MAX_LINKS links for one entry. A missing file or folder passes when no other account
/// may make it (the folder that would hold it lets no one else add entries). A tree larger or
/// deeper than `limits` is refused, never cut short. Blocking file work: some system calls
/// per entry.
Result<void> check_code(const CodeToRun& code, const CodeTreeLimits& limits = {});

/// check_code of the one program or module `file`.
Result<void> check_code_file(const std::filesystem::path& file);

}  // namespace tarnwick::platform
