// Cost of the rule for code on what a browser start checks: the Playwright component of the
// portable install (scripts/playwright-component, a few hundred entries) and the test peers'
// whole node_modules folder (thousands), each walked as one tree from the filesystem's root, as
// every start of the browser server, the MCP bridge's child and each browser script does.
// Figures on this machine are in the report of the change that added the rule.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/code_trust.h"

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = TARNWICK_SOURCE_DIR;

void check_tree(benchmark::State& state, const fs::path& tree) {
    if (!fs::exists(tree)) {
        state.SkipWithError("the npm packages are not installed: run scripts/setup.sh");
        return;
    }
    for (auto _ : state) {
        auto checked = tarnwick::platform::check_code({{}, {}, {tree}});
        if (!checked) {
            state.SkipWithError(checked.error().text().c_str());
            return;
        }
    }
}

void BM_ComponentTree(benchmark::State& state) {
    check_tree(state, SOURCE / "scripts" / "playwright-component" / "node_modules");
}
BENCHMARK(BM_ComponentTree)->Unit(benchmark::kMillisecond);

void BM_PeersTree(benchmark::State& state) {
    check_tree(state, SOURCE / "tests" / "peers" / "node_modules");
}
BENCHMARK(BM_PeersTree)->Unit(benchmark::kMillisecond);

}  // namespace
