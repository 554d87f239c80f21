// The preload module that confines the module lookups of the browser tools' node children to
// the component, and the check that no other account may change what they run.
#include "plugins/playwright/node_confinement.h"

#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "files/atomic.h"
#include "files/logging.h"
#include "files/paths.h"
#include "platform/code_folder.h"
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

// A module file in a folder: check_code_path looks at the folders of a file only, so the
// name stands for whatever may lie there.
constexpr std::string_view ANY_MODULE = "index.js";

// One writer of the preload module at a time: the writes go through one temporary name.
std::mutex g_preload_write_mutex;

// The refusals logged since the last check that passed: each once.
std::mutex g_logged_mutex;
std::set<std::string> g_logged;

void note_outcome(const Result<void>& checked) {
    bool first = false;
    {
        std::lock_guard lock(g_logged_mutex);
        if (checked)
            g_logged.clear();
        else
            first = g_logged.insert(checked.error().text()).second;
    }
    if (first) component_logger("playwright")->warn("{}", checked.error().text());
}

// Whether `file` lies in `folder` or below it, by their texts.
bool lies_in(const fs::path& file, const fs::path& folder) {
    const fs::path below = file.lexically_normal().lexically_relative(folder.lexically_normal());
    return !below.empty() && *below.begin() != "..";
}

// The folder a file of the agent's is checked up to: the install folder or the data folder,
// none for a file outside both (not run from there).
std::optional<fs::path> checked_up_to(const fs::path& file, const NodeChildCode& code) {
    for (const fs::path& root : {code.components.parent_path(), code.evidence.parent_path()})
        if (!root.empty() && lies_in(file, root)) return root;
    return std::nullopt;
}

Result<void> check_file(const fs::path& file, const NodeChildCode& code) {
    if (auto root = checked_up_to(file, code)) return platform::check_code_path(file, *root);
    return {};
}

// Every folder of the component's module tree, links to folders followed as node follows them.
Result<void> check_component(const NodeChildCode& code) {
    const fs::path install = code.components.parent_path();
    const fs::path modules = playwright_dir(code.components) / "node_modules";
    std::error_code ec;
    // No modules: only where they would be made counts.
    if (!fs::exists(modules, ec)) return platform::check_code_path(modules, install);
    if (auto checked = platform::check_code_path(modules / ANY_MODULE, install); !checked)
        return checked;
    std::size_t folders = 0;
    fs::recursive_directory_iterator it(modules, fs::directory_options::follow_directory_symlink,
                                        ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code kind_error;
        if (!it->is_directory(kind_error)) continue;
        if (++folders > NODE_CODE_MAX_FOLDERS)
            return fail(fmt::format("{}: more than {} folders to check", modules.string(),
                                    NODE_CODE_MAX_FOLDERS));
        if (it.depth() >= NODE_CODE_MAX_DEPTH) it.disable_recursion_pending();
        if (auto checked = platform::check_code_path(it->path() / ANY_MODULE, install); !checked)
            return checked;
    }
    if (ec) return fail(fmt::format("{}: {}", modules.string(), ec.message()));
    return {};
}

Result<void> check_all(const fs::path& program, const NodeChildCode& code) {
    if (auto checked = check_file(program, code); !checked) return checked;
    if (auto checked = check_component(code); !checked) return checked;
    if (auto checked = check_file(code.evidence / NODE_PRELOAD_FILE, code); !checked)
        return checked;
    for (const fs::path& file : code.handed)
        if (auto checked = check_file(file, code); !checked) return checked;
    return {};
}

}  // namespace

std::string node_preload_source(const fs::path& modules) {
    return fmt::format("{}const MODULE_ROOT = {};\n{}", PRELOAD_HEAD,
                       nlohmann::json(modules.lexically_normal().string()).dump(), PRELOAD_BODY);
}

Result<void> check_node_child_code(const fs::path& program, const NodeChildCode& given) {
    NodeChildCode code = given;
    if (code.components.empty()) code.components = components_dir();
    Result<void> checked = check_all(program, code);
    if (!checked)
        checked = fail(checked.error().with_text(
            fmt::format("node is not started: another account may change the code it would run: {}",
                        checked.error().text())));
    note_outcome(checked);
    return checked;
}

Result<void> confine_node_child(platform::SpawnOptions& options, const NodeChildCode& code) {
    if (auto checked = check_node_child_code(options.program, code); !checked) return checked;
    const fs::path preload = code.evidence / NODE_PRELOAD_FILE;
    const fs::path modules = playwright_dir(code.components) / "node_modules";
    {
        const std::lock_guard lock(g_preload_write_mutex);
        if (auto written = atomic_write_private(preload, node_preload_source(modules)); !written)
            return fail(written.error().with_text(
                fmt::format("node preload {}: {}", preload.string(), written.error().text())));
    }
    options.args.insert(options.args.begin(), {"--require", preload.string()});
    options.remove_env(std::string(NODE_PATH_VAR));
    return {};
}

}  // namespace tarnwick
