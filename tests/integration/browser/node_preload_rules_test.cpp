// The rules of the preload module that confines the browser tools' node processes, run under
// the real node with Windows paths (path.win32) as with POSIX ones: a module folder counts
// only inside the component's node_modules folder (never the drive's root, a folder above the
// component or a global folder, whatever the case of the letters), and only package names are
// looked up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "plugins/playwright/node_confinement.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using nlohmann::json;

// Runs each case through the preload's exported rules under node; their answers in order.
json run_rules(const json& cases) {
    // The source is written to a real file because the program requires it by path. The
    // node_modules path given to it here is not created, and the cases don't depend on it, since
    // each lookup case passes its own roots to the rules.
    test::TempDir dir;
    const auto preload = dir.path() / std::string(NODE_PRELOAD_FILE);
    test::write_file(preload,
                     node_preload_source(dir.path() / "components/playwright/node_modules"));
    // With -e there is no script file, so process.argv[1] is already the preload's path and
    // argv[2] the cases. A case with a lookups key is answered with an array of paths, one without
    // it by namesPackage alone. Node offers path.win32 and path.posix on every system, so the
    // Windows cases run on Linux too.
    const std::string program = R"js(
const rules = require(process.argv[1]);
const path = require('path');
const answers = JSON.parse(process.argv[2]).map((c) => {
  const paths = path[c.flavour];
  if (c.lookups) return rules.confinedLookupPaths(paths, c.roots, c.lookups);
  return rules.namesPackage(paths, c.request);
});
console.log(JSON.stringify(answers));
)js";
    const auto run = platform::run_capture("node", {"-e", program, preload.string(), cases.dump()},
                                           std::chrono::seconds(30));
    // EXPECT and not ASSERT, because ASSERT can only return from a void function.
    EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->output : run.error().text());
    if (!run) return json();
    // With exceptions off, output that is not JSON gives a discarded value, which equals no
    // expected array: the caller's comparison fails and nothing is thrown.
    return json::parse(run->output, nullptr, false);
}

// The kept folders must come back in the order of the lookups and spelled as they went in, because
// the answers are compared as whole JSON arrays.
TEST(NodePreloadRules, ModuleFoldersOnlyInsideTheComponent) {
    const std::string win = R"(C:\Program Files\Tarnwick\components\playwright\node_modules)";
    const std::string posix = "/opt/tarnwick/components/playwright/node_modules";
    struct Case {
        std::string flavour;
        std::string root;
        std::vector<std::string> lookups;
        std::vector<std::string> kept;
    };
    // Folders count by where they resolve to, not by how their text begins. The root with "2"
    // appended is a sibling, and the root followed by \..\..\node_modules resolves to
    // components\node_modules, so both are dropped, while C:\node_modules\..\Program Files\...
    // resolves to the root itself and is kept. COMPONENTS in capitals passes under win32, but
    // NODE_MODULES is another folder under posix.
    const std::vector<Case> cases = {
        {"win32",
         win,
         {win + R"(\playwright-core\lib\node_modules)", win + R"(\playwright-core\node_modules)",
          win, R"(C:\Program Files\Tarnwick\components\node_modules)",
          R"(C:\Program Files\Tarnwick\node_modules)", R"(C:\Program Files\node_modules)",
          R"(C:\node_modules)"},
         {win + R"(\playwright-core\lib\node_modules)", win + R"(\playwright-core\node_modules)",
          win}},
        {"win32",
         win,
         {R"(c:\program files\tarnwick\COMPONENTS\playwright\node_modules\ws\node_modules)",
          R"(D:\node_modules)", R"(\\server\share\node_modules)", R"(C:\Users\user\.node_modules)",
          R"(C:\Users\user\.node_libraries)", R"(C:\Program Files\nodejs\lib\node)", win + "2",
          win + R"(\..\..\node_modules)",
          R"(C:\node_modules\..\Program Files\Tarnwick\components\playwright\node_modules)"},
         {R"(c:\program files\tarnwick\COMPONENTS\playwright\node_modules\ws\node_modules)",
          R"(C:\node_modules\..\Program Files\Tarnwick\components\playwright\node_modules)"}},
        {"posix",
         posix,
         {posix + "/playwright-core/node_modules", posix, "/opt/tarnwick/components/node_modules",
          "/opt/tarnwick/node_modules", "/opt/node_modules", "/node_modules", "/root/.node_modules",
          "/root/.node_libraries", "/usr/lib/node",
          "/opt/tarnwick/components/playwright/NODE_MODULES", posix + "/../../node_modules"},
         {posix + "/playwright-core/node_modules", posix}},
    };
    json input = json::array();
    json expected = json::array();
    for (const auto& c : cases) {
        // The inner braces make roots an array of one, the form the rule takes.
        input.push_back({{"flavour", c.flavour}, {"roots", {c.root}}, {"lookups", c.lookups}});
        expected.push_back(c.kept);
    }
    EXPECT_EQ(run_rules(input), expected);
}

// A request that is a built-in module, a relative or absolute path, or a URL names no package.
// Backslash forms are tried under win32, where they are paths. ".hidden" still counts as a name,
// as no separator follows its dot.
TEST(NodePreloadRules, OnlyPackageNamesAreLookedUp) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"win32", "bufferutil", true},
        {"win32", "@scope/name/sub", true},
        {"win32", "#internal", true},
        {"win32", ".hidden", true},
        {"win32", "fs", false},
        {"win32", "node:fs", false},
        {"win32", R"(.\local.js)", false},
        {"win32", R"(..\up.js)", false},
        {"win32", "./local.js", false},
        {"win32", R"(C:\node_modules\bufferutil\index.js)", false},
        {"win32", R"(\\server\share\x.js)", false},
        {"win32", "file:///C:/node_modules/x.js", false},
        {"posix", "utf-8-validate", true},
        {"posix", "/node_modules/bufferutil", false},
        {"posix", "../x", false},
        {"posix", "data:text/javascript,1", false},
    };
    json input = json::array();
    json expected = json::array();
    for (const auto& [flavour, request, named] : cases) {
        // Leaving out lookups is what sends these cases to namesPackage.
        input.push_back({{"flavour", flavour}, {"request", request}});
        expected.push_back(named);
    }
    EXPECT_EQ(run_rules(input), expected);
}

}  // namespace
}  // namespace tarnwick
