// The agent's multi-threaded async runtime, shared by the console run and the service run.
#pragma once

#include <filesystem>

#include "command-core/result.h"

namespace tarnwick {

/// Builds the multi-threaded async runtime (one worker per hardware thread) and runs the
/// async main body with `config_path` on it until the body returns; then shuts the runtime
/// down. An error when the runtime cannot be built. An exception of the body is rethrown on
/// the calling thread.
Result<void> run_async_main(const std::filesystem::path& config_path);

}  // namespace tarnwick
