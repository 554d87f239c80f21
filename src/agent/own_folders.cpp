// The start's judgement of the agent's own folders.
#include "agent/own_folders.h"

#include <fmt/format.h>

#include "files/paths.h"
#include "platform/code_trust.h"
#include "platform/machine_folder.h"
#include "platform/temp_folder.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Without a default label, a compiler can warn when a new role is missing here; Data leaves the
// switch for the final return.
std::string_view role_name(OwnFolderRole role) {
    switch (role) {
        case OwnFolderRole::Install:
            return "install folder";
        case OwnFolderRole::Scripts:
            return "scripts folder";
        case OwnFolderRole::Components:
            return "components folder";
        case OwnFolderRole::Data:
            break;
    }
    return "data folder";
}

std::string_view refusal_end(OwnFolderRole role) {
    return role == OwnFolderRole::Data
               ? "the agent does not start: another account could redirect what it writes there"
               : "no code is run from it";
}

}  // namespace

// The folder goes into the second list of check_code, for single folders; a whole tree would go
// into the third, as platform_own_tree_calls does. What lies inside is therefore left to
// judge_own_trees.
OwnFolderCalls platform_own_folder_calls() {
    return {[](const fs::path& folder) {
                return platform::check_code({{}, {folder}, {}});
            },
            [](const fs::path& folder) { return platform::close_own_folder(folder); }};
}

OwnFolderVerdict judge_own_folder(const fs::path& folder, OwnFolderRole role,
                                  const OwnFolderCalls& calls) {
    const auto checked = calls.check(folder);
    if (checked) return {true, {}};
    const auto refused = [&](const Error& why) {
        return OwnFolderVerdict{false, fmt::format("{} {}: {}; {}", role_name(role),
                                                   folder.string(), why.text(), refusal_end(role))};
    };
    // Closing the folder itself is all the agent may do; what lies above is not its own.
    const auto closed = calls.close(folder);
    // The error is tested before the value is read. Whether closing failed or there was nothing to
    // close, the line gives the first check's reason.
    if (!closed || !*closed) return refused(checked.error());
    // Closing changes the folder alone, so a parent that others may change still fails here; the
    // reason is then the new one, as the first may be gone. When this passes, the line keeps the
    // first reason to say why it was open.
    if (auto again = calls.check(folder); !again) return refused(again.error());
    return {true, fmt::format("{} {}: closed to other accounts ({})", role_name(role),
                              folder.string(), checked.error().text())};
}

CodeFolders judge_code_folders(const fs::path& install, const fs::path& scripts,
                               const fs::path& components, const OwnFolderCalls& calls) {
    // All three verdicts start as false, so the early return below leaves scripts and components
    // refused.
    CodeFolders folders;
    const auto judge = [&](const fs::path& folder, OwnFolderRole role) {
        OwnFolderVerdict verdict = judge_own_folder(folder, role, calls);
        if (!verdict.line.empty()) folders.lines.push_back(std::move(verdict.line));
        return verdict.trusted;
    };
    folders.install = judge(install, OwnFolderRole::Install);
    // What lies in a refused install folder is refused with it, and said once.
    if (!folders.install) return folders;
    folders.scripts = judge(scripts, OwnFolderRole::Scripts);
    folders.components = judge(components, OwnFolderRole::Components);
    return folders;
}

// Works from the outside in: the folders first, then the trees in them. A caller must look at both
// install and stop, since a stop can come with install still true.
CodeFolders judge_install_folder(const fs::path& install, const fs::path& data,
                                 const OwnFolderCalls& calls, const OwnTreeCalls& tree_calls) {
    CodeFolders folders =
        judge_code_folders(install, scripts_dir(install), components_dir(install), calls);
    if (!folders.install) return folders;
    // A missing install folder (a registry value naming none) holds nothing to judge.
    auto names = tree_calls.list(install);
    // Only a missing folder gets past this test; it then counts as an empty list of names below,
    // while any other listing error stops the start.
    if (!names && names.error().kind != ErrorKind::NotFound) {
        folders.stop = fmt::format(
            "install folder {}: it cannot be listed: {}; the agent does not "
            "start",
            install.string(), names.error().text());
        return folders;
    }
    // A scripts or components folder that was refused gets no tree here, so its contents cannot
    // stop the start.
    std::vector<OwnTree> trees = install_trees(install, folders.scripts, folders.components);
    // Entries that are or hold one of these paths are skipped by install_top_trees. With the data
    // folder at install/data, for example, the entry "data" is left out here and judged by the
    // data folder's own rules.
    std::vector<fs::path> elsewhere = {data, platform::temp_folder()};
    for (const OwnTree& tree : data_trees(data)) elsewhere.push_back(tree.path);
    for (OwnTree& tree :
         install_top_trees(install, names.value_or(std::vector<fs::path>{}), elsewhere))
        trees.push_back(std::move(tree));
    // One call for both sets of trees, because the count of entries starts at zero in each call;
    // two calls would allow twice the bound.
    OwnTreesVerdict trees_verdict = judge_own_trees(trees, tree_calls);
    for (auto& line : trees_verdict.lines) folders.lines.push_back(std::move(line));
    folders.stop = std::move(trees_verdict.stop);
    folders.stale = std::move(trees_verdict.stale);
    return folders;
}

void judge_install_trees_again(CodeFolders& folders, const fs::path& install,
                               const OwnTreeCalls& tree_calls) {
    // Only the named trees are judged again, not the other entries directly in the install folder,
    // and the count of entries starts anew.
    OwnTreesVerdict verdict =
        judge_own_trees(install_trees(install, folders.scripts, folders.components), tree_calls);
    for (auto& line : verdict.lines) folders.lines.push_back(std::move(line));
    // A file found by both judgements is listed twice; remove_stale_temporaries drops the
    // duplicates.
    folders.stale.insert(folders.stale.end(), verdict.stale.begin(), verdict.stale.end());
    // Replaces the old value even when this judgement passes, so an earlier stop would be lost;
    // hence the condition that there was none.
    folders.stop = std::move(verdict.stop);
}

}  // namespace tarnwick
