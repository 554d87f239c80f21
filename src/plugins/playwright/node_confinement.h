// What every node the agent starts for the browser tools (the browser server, the MCP bridge's
// browser child, browser scripts) may load: it starts in the evidence folder, which holds the
// agent's own package manifest, so that node's upward search for a package.json ends there; the
// agent's preload module, loaded first, confines module lookups to the component's own
// node_modules folder; and before a start the agent checks the code node would run by the one
// rule for code (platform/code_trust.h).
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
/// The agent's package manifest in the evidence folder, and its text: CommonJS modules, no
/// name and no exports. node reads the nearest package.json above a module (and above its
/// working folder for what it loads first) to tell a module's kind and to resolve a request
/// through the package's own name; with this one nearest, no manifest above the evidence
/// folder redirects a request or makes a script an ES module.
inline constexpr std::string_view NODE_PACKAGE_FILE = "package.json";
inline constexpr std::string_view NODE_PACKAGE_TEXT = "{\"type\":\"commonjs\"}\n";
/// The environment variable of node's global module folder list, never passed on.
inline constexpr std::string_view NODE_PATH_VAR = "NODE_PATH";
/// The environment variables that name the browsers the component starts: the folder of
/// browser builds Playwright launches from ("0": inside playwright-core, part of the
/// component) and the browser program of the Playwright MCP server.
inline constexpr std::string_view BROWSERS_PATH_VAR = "PLAYWRIGHT_BROWSERS_PATH";
inline constexpr std::string_view BROWSER_PROGRAM_VAR = "PLAYWRIGHT_MCP_EXECUTABLE_PATH";

/// The preload module's text for the component modules folder `modules`: node finds packages
/// (CommonJS and ES modules alike) only in `modules` (and where it really lies, when it is a
/// link), and only for modules inside it; no node_modules folder above it, no global folder.
/// Its pure rules are exported for tests: insideRoots(paths, roots, file),
/// confinedLookupPaths(paths, roots, folders) and namesPackage(paths, request), where `paths`
/// is path.posix or path.win32.
std::string node_preload_source(const std::filesystem::path& modules);

/// The judgement of the component's node before anything starts it, the same on every road to
/// it (the browser tools' node children through confine_node_child, terminal_env's version
/// query): by the rule for code (platform::check_code), `node` itself (wherever it lies) and
/// the Playwright folder of `components` as a whole (node, node_modules, a bundled browser).
/// Fails, with nothing started, with a text that names what was refused and why ("node is not
/// started: the code it would run is refused: ..."), logged once until a check passes again.
/// Blocking file work.
Result<void> check_component_node(const std::filesystem::path& node,
                                  const std::filesystem::path& components);

/// What a node child of the browser tools runs and where it comes from.
struct NodeChildCode {
    /// The components folder (the agent's own when empty).
    std::filesystem::path components;
    /// The evidence folder: the child's working folder, where the agent's own modules and its
    /// package manifest are written.
    std::filesystem::path evidence;
    /// Files the agent hands node besides the component (the gate module, the helper module, a
    /// script).
    std::vector<std::filesystem::path> handed{};
};

/// Makes `options` (node and its arguments) a confined node child of the browser tools: checks
/// by the rule for code (platform::check_code) the node program (wherever it lies), the handed
/// files, the preload module and the package manifest, the evidence folder where node looks
/// entries up, and as wholes the Playwright folder of the components (node, node_modules, a
/// bundled browser) and the browsers folder and browser program the child's environment names
/// (a refusal is logged once until a check passes again); then writes the package manifest and
/// the preload module into the evidence folder (owner-only), has node start there and load the
/// preload first, and passes no NODE_PATH on. Fails, starting nothing, with a text that names
/// what was refused and why. Blocking file work.
Result<void> confine_node_child(platform::SpawnOptions& options, const NodeChildCode& code);

}  // namespace tarnwick
