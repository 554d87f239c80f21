// The agent's shared state for tests, with every file its plugins keep in a temporary folder
// of the test.
#pragma once

#include <memory>
#include <utility>

#include "plugins/mod.h"
#include "support/temp_dir.h"

namespace tarnwick::test {

/// build_plugin_registry with `dir` as the data directory and the spill files in its "spill";
/// `dir` must outlive the state.
inline std::shared_ptr<ServerState> build_state_in(const TempDir& dir, Config config = {}) {
    return build_plugin_registry(std::move(config), {.data = dir.path(), .spill = dir / "spill"});
}

}  // namespace tarnwick::test
