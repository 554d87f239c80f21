// What every node the agent starts for the browser tools (the browser server, the MCP bridge's
// browser child, browser scripts) may load: the agent's preload module, loaded first, confines
// module lookups to the component's own node_modules folder; and before a start the agent
// checks that no other account may change the code node would run from the install and data
// folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"
#include "platform/process.h"

namespace tarnwick {

/// File name of the preload module in the evidence folder.
inline constexpr std::string_view NODE_PRELOAD_FILE = "tarnwick-node-preload.cjs";
/// The environment variable of node's global module folder list, never passed on.
inline constexpr std::string_view NODE_PATH_VAR = "NODE_PATH";
/// Most folders of the component looked at by one check; a larger tree is refused.
inline constexpr std::size_t NODE_CODE_MAX_FOLDERS = 20'000;
/// Deepest folder of the component looked at, below its node_modules folder.
inline constexpr int NODE_CODE_MAX_DEPTH = 32;

/// The preload module's text for the component modules folder `modules`: node finds packages
/// (CommonJS and ES modules alike) only in `modules` (and where it really lies, when it is a
/// link), and only for modules inside it; no node_modules folder above it, no global folder.
/// Its pure rules are exported for tests: insideRoots(paths, roots, file),
/// confinedLookupPaths(paths, roots, folders) and namesPackage(paths, request), where `paths`
/// is path.posix or path.win32.
std::string node_preload_source(const std::filesystem::path& modules);

/// What a node child of the browser tools runs and where it comes from.
struct NodeChildCode {
    /// The components folder; its parent is the install folder.
    std::filesystem::path components;
    /// The evidence folder, where the agent's own modules are written; its parent is the data
    /// folder.
    std::filesystem::path evidence;
    /// Files the agent hands node besides the component (the gate module, the helper module, a
    /// script).
    std::vector<std::filesystem::path> handed{};
};

/// Ok when no other account may change what node would run from the install or data folder:
/// the node program (when it lies in the install folder), every folder of the component's
/// node_modules tree and the handed files and the preload module (platform/code_folder.h).
/// Otherwise an Error that names the first such folder and why; each such text is logged once
/// until a check passes again. Blocking file work.
Result<void> check_node_child_code(const std::filesystem::path& program, const NodeChildCode& code);

/// Makes `options` (node and its arguments) a confined node child of the browser tools: checks
/// its code (check_node_child_code, with options.program), writes the preload module into the
/// evidence folder afresh (owner-only) and has node load it first, and passes no NODE_PATH on.
/// Fails, starting nothing, with a text that says why. Blocking file work.
Result<void> confine_node_child(platform::SpawnOptions& options, const NodeChildCode& code);

}  // namespace tarnwick
