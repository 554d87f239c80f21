// The preload module that confines the module lookups of the browser tools' node children to
// the component, the package manifest that ends node's search for one, and the check of what
// they run.
#include "plugins/playwright/node_confinement.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "files/atomic.h"
#include "files/logging.h"
#include "files/paths.h"
#include "platform/code_trust.h"
#include "plugins/mcp_client/browser_child.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The preload module's first lines; the line that names the component's modules folder
// follows them.
constexpr std::string_view PRELOAD_HEAD = R"js('use strict';
// Loaded first into every node the agent starts: modules are found only in the component's
// own node_modules folder (MODULE_ROOT, and where it really lies when it is a link) and by
// the paths the agent hands over. No lookup goes to a node_modules folder above the
// component or at a drive's root, nor to the global folders (HOME's .node_modules and
// .node_libraries, the prefix's lib/node, NODE_PATH), for CommonJS as for ES modules: a
// package found nowhere inside stays missing, as an optional one is meant to.
)js";

// Everything after the line that names the component's modules folder.
constexpr std::string_view PRELOAD_BODY = R"js(const Module = require('module');
const fs = require('fs');
const path = require('path');

// Whether `file` is `root` or lies below it, for the path flavour `paths` (path.posix or
// path.win32; Windows paths compare without case).
function within(paths, root, file) {
  const fold = paths === path.win32 ? (text) => text.toLowerCase() : (text) => text;
  const base = fold(paths.resolve(root));
  const target = fold(paths.resolve(file));
  if (target === base) return true;
  const prefix = base.endsWith(paths.sep) ? base : base + paths.sep;
  return target.startsWith(prefix);
}

// Whether `file` lies inside one of `roots`.
function insideRoots(paths, roots, file) {
  return roots.some((root) => within(paths, root, file));
}

// The folders of a module path list that may be searched: those inside `roots`.
function confinedLookupPaths(paths, roots, folders) {
  return folders.filter((folder) => typeof folder === 'string' && insideRoots(paths, roots, folder));
}

// Whether a request names a package to look up in node_modules folders (or a package's own
// "#" import): not a path, not a URL, not a built-in module.
function namesPackage(paths, request) {
  if (typeof request !== 'string' || request === '') return false;
  if (Module.isBuiltin(request)) return false;
  if (request === '.' || request === '..' || request.startsWith('./') || request.startsWith('../'))
    return false;
  if (paths === path.win32 && (request.startsWith('.\\') || request.startsWith('..\\')))
    return false;
  if (paths.isAbsolute(request)) return false;
  return !/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(request);
}

function moduleRoots(root) {
  const roots = [root];
  try {
    const real = fs.realpathSync(root);
    if (real !== root) roots.push(real);
  } catch (e) {
    // no component modules: nothing is found by name
  }
  return roots;
}

function notFound(request, from) {
  const error = new Error(`Cannot find module '${request}'` + (from ? `\nRequire stack:\n- ${from}` : ''));
  error.code = 'MODULE_NOT_FOUND';
  error.requireStack = from ? [from] : [];
  return error;
}

// The ES module resolve hook, run on node's loader thread: a package is resolved only for a
// module inside the roots and only when it is there inside them, so that nothing above is
// even read; what node resolves must lie inside as well.
const hookSource = `
import fs from 'node:fs';
import path from 'node:path';
import url from 'node:url';
import Module from 'node:module';
${within}
${insideRoots}
${namesPackage}
let roots = [];
export function initialize(data) { roots = data.roots; }
function notFound(specifier, parentURL) {
  const error = new Error("Cannot find package '" + specifier + "' imported from " + parentURL);
  error.code = 'ERR_MODULE_NOT_FOUND';
  return error;
}
function presentInside(specifier, parentFile) {
  if (specifier.startsWith('#')) return true;
  const parts = specifier.split('/');
  const name = specifier.startsWith('@') ? parts.slice(0, 2).join(path.sep) : parts[0];
  return Module._nodeModulePaths(path.dirname(parentFile)).some((folder) => {
    if (!insideRoots(path, roots, folder)) return false;
    try { return fs.statSync(path.join(folder, name)).isDirectory(); } catch (e) { return false; }
  });
}
export async function resolve(specifier, context, nextResolve) {
  if (!namesPackage(path, specifier)) return nextResolve(specifier, context);
  const parentURL = context.parentURL || '';
  const parentFile = parentURL.startsWith('file:') ? url.fileURLToPath(parentURL) : null;
  if (!parentFile || !insideRoots(path, roots, parentFile) || !presentInside(specifier, parentFile))
    throw notFound(specifier, parentURL);
  const resolved = await nextResolve(specifier, context);
  if (resolved.url.startsWith('file:') && !insideRoots(path, roots, url.fileURLToPath(resolved.url)))
    throw notFound(specifier, parentURL);
  return resolved;
}
`;

function confine(roots) {
  // Without the hooks of ES modules node could not be confined: it does not run at all.
  if (typeof Module.register !== 'function')
    throw new Error('node 20.6 or later is needed: this node cannot confine what ES modules import');
  const resolveFilename = Module._resolveFilename;
  Module._resolveFilename = function (request, parent, isMain, options) {
    // A package, or a package's own "#" import, only for a module inside the roots.
    if (namesPackage(path, request) && !(parent && parent.filename && insideRoots(path, roots, parent.filename)))
      throw notFound(request, parent && parent.filename);
    return resolveFilename.call(this, request, parent, isMain, options);
  };
  const findPath = Module._findPath;
  Module._findPath = function (request, folders, isMain) {
    const searched = namesPackage(path, request) ? confinedLookupPaths(path, roots, folders || []) : folders;
    return findPath.call(this, request, searched, isMain);
  };
  const nodeModulePaths = Module._nodeModulePaths;
  Module._nodeModulePaths = function (from) {
    return confinedLookupPaths(path, roots, nodeModulePaths.call(this, from));
  };
  Module.globalPaths.length = 0;
  for (const loaded of Object.values(require.cache))
    if (loaded && Array.isArray(loaded.paths)) loaded.paths = confinedLookupPaths(path, roots, loaded.paths);
  Module.register('data:text/javascript,' + encodeURIComponent(hookSource), { data: { roots } });
}

confine(moduleRoots(MODULE_ROOT));

module.exports = { confinedLookupPaths, insideRoots, namesPackage };
)js";

// One writer of the agent's files in the evidence folder at a time: the writes go through one
// temporary name each.
std::mutex g_preload_write_mutex;

// The refusals logged since the last check that passed.
RefusalLog g_refusals;

// Both roads to node, check_component_node and confine_node_child, report here through
// check_node_code and share one log state: a pass on either road lets a refusal be logged again on
// both. The same refusal twice, then a pass, then that refusal once more gives two warnings, not
// three.
void note_outcome(const Result<void>& checked) {
    if (checked) {
        g_refusals.passed();
        return;
    }
    // Only the warning is held back for a repeated text; check_node_code still returns the error
    // to its caller each time.
    if (g_refusals.first(checked.error().text()))
        component_logger("playwright")->warn("{}", checked.error().text());
}

// What the child's environment will hold for `name`: the last change `options` makes, else the
// agent's own value.
std::optional<std::string> child_env(const platform::SpawnOptions& options, std::string_view name) {
    // Walked from the back because the last change to a name wins: with a name set to "a" and
    // later to "b", the answer is "b". A match ends the search, so neither clear_env nor the
    // agent's own environment is asked.
    for (auto change = options.env.rbegin(); change != options.env.rend(); ++change)
        if (change->first == name) return change->second;
    // A cleared environment inherits nothing, so the agent's own value must not count. This stands
    // after the loop because the changes listed in `options` are looked at even then.
    if (options.clear_env) return std::nullopt;
    // The name is copied into a string because getenv needs a terminated text, which a string_view
    // does not promise. A variable that is set but empty comes back as an empty string, not as
    // nullopt, so node_child_code tests for both.
    if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
    return std::nullopt;
}

// The component's node `node` and what it belongs to, as platform::check_code takes it.
platform::CodeToRun component_node_code(const fs::path& node, const fs::path& components) {
    platform::CodeToRun code;
    // Named by itself as well as through the tree below, since `node` may lie outside the
    // Playwright folder.
    code.files = {node};
    // An empty `components` falls back to the agent's own folder. confine_node_child makes the
    // same choice for the modules folder; the two must stay alike, or the tree that is checked
    // would not be the one the preload confines node to.
    code.trees = {playwright_dir(components.empty() ? components_dir() : components)};
    return code;
}

// check_code of `code`, its refusal said as the refusal to start node and logged once.
Result<void> check_node_code(const platform::CodeToRun& code) {
    Result<void> checked = platform::check_code(code);
    if (!checked)
        checked = fail(checked.error().with_text(fmt::format(
            "node is not started: the code it would run is refused: {}", checked.error().text())));
    // Comes after the text is wrapped, so that the logged line and the error the caller gets read
    // the same.
    note_outcome(checked);
    return checked;
}

// What the node child `options` would run, as platform::check_code takes it.
platform::CodeToRun node_child_code(const platform::SpawnOptions& options,
                                    const NodeChildCode& given) {
    // Begins with the component's own files and tree. Browsers kept inside the component, which
    // the value "0" stands for, are thus covered already and get no entry of their own below.
    platform::CodeToRun code = component_node_code(fs::path(options.program), given.components);
    // At this point the two paths hold whatever an earlier start left there, because
    // confine_node_child writes them only after the check has passed.
    code.files.insert(code.files.end(),
                      {given.evidence / NODE_PRELOAD_FILE, given.evidence / NODE_PACKAGE_FILE});
    // The caller writes these before it asks for the confinement: browser_run_script puts the
    // helper and the script on disk first, so the check meets the files node will load.
    code.files.insert(code.files.end(), given.handed.begin(), given.handed.end());
    code.folders = {given.evidence};
    // A relative path is taken from the child's working folder, as node takes it.
    if (auto browsers = child_env(options, BROWSERS_PATH_VAR);
        browsers && !browsers->empty() && *browsers != "0")
        code.trees.push_back(given.evidence / *browsers);
    // One program, so it goes with the files and not the trees. Joining to the evidence folder
    // changes only a relative value: "b/chrome" becomes <evidence>/b/chrome, while an absolute
    // path replaces the left side and stays as it is.
    if (auto browser = child_env(options, BROWSER_PROGRAM_VAR); browser && !browser->empty())
        code.files.push_back(given.evidence / *browser);
    return code;
}

}  // namespace

// The root line must stand between the two parts, as the body's last statements read MODULE_ROOT.
// The finished module wraps node's CommonJS lookup functions and registers a resolve hook for ES
// modules. With the root /c/node_modules, a request for "x" from /e/run.js is refused because that
// file lies outside the root, whereas "./y" or an absolute path names no package and goes on to
// node. The browser helper relies on this and loads Playwright by its full path.
std::string node_preload_source(const fs::path& modules) {
    // The JSON dump yields a quoted JavaScript string with backslashes escaped, so C:\pw becomes
    // "C:\\pw". The path is normalised by its text alone, without touching the disk; links are
    // followed later by moduleRoots in the module itself. Braces in the JavaScript are harmless to
    // fmt because both parts are arguments, not the format.
    return fmt::format("{}const MODULE_ROOT = {};\n{}", PRELOAD_HEAD,
                       nlohmann::json(modules.lexically_normal().string()).dump(), PRELOAD_BODY);
}

Result<void> check_component_node(const fs::path& node, const fs::path& components) {
    return check_node_code(component_node_code(node, components));
}

// `options` must already hold the program and the environment changes, because the check reads
// both; a browser variable set after this call would go unchecked. Call it once for each child, as
// every call puts another --require pair in front. On failure `options` is left as it was.
Result<void> confine_node_child(platform::SpawnOptions& options, const NodeChildCode& code) {
    // Checked before anything is written, so a refusal leaves the evidence folder untouched.
    if (auto checked = check_node_code(node_child_code(options, code)); !checked) return checked;
    const fs::path preload = code.evidence / NODE_PRELOAD_FILE;
    const fs::path package = code.evidence / NODE_PACKAGE_FILE;
    const fs::path modules =
        playwright_dir(code.components.empty() ? components_dir() : code.components) /
        "node_modules";
    {
        // Held across both files and released before `options` is changed, which belongs to this
        // call alone.
        const std::lock_guard lock(g_preload_write_mutex);
        // Both files are written anew at each start, so neither keeps an older text or modules
        // folder. The manifest goes first, and the first failure ends the loop, so a failed
        // manifest leaves the preload unwritten. The manifest text is made a std::string so that
        // both pairs have one type, which the braced list needs.
        for (const auto& [file, text] : {std::pair{package, std::string(NODE_PACKAGE_TEXT)},
                                         std::pair{preload, node_preload_source(modules)}})
            if (auto written = atomic_write_private(file, text); !written)
                return fail(written.error().with_text(
                    fmt::format("node: {}: {}", file.string(), written.error().text())));
    }
    // Put at the front because node reads its own options only ahead of the script name; anything
    // after it would go to the script. The arguments [run.js] become [--require, preload, run.js].
    options.args.insert(options.args.begin(), {"--require", preload.string()});
    // The preload also empties node's global folder list, so this variable is stopped both in the
    // environment and inside node.
    options.remove_env(std::string(NODE_PATH_VAR));
    // Replaces any working folder the caller chose. node_child_code resolved relative browser
    // paths against this folder, so a different one would make node use paths other than those
    // checked.
    options.cwd = code.evidence;
    return {};
}

}  // namespace tarnwick
