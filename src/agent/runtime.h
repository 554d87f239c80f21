// The agent's multi-threaded async runtime, shared by the console run and the service run.
#pragma once

#include <filesystem>

#include "command-core/result.h"

namespace tarnwick {

/// Worker threads of the async runtime on a machine with `hardware_threads` hardware threads:
/// half of them, at least 2 and at most 4. Handlers never block, so a few workers keep the
/// cores the agent can use busy; every further idle worker only adds a thread wake-up to each
/// handler that is posted, which costs more CPU time per request than the request itself.
unsigned runtime_worker_count(unsigned hardware_threads);

/// Builds the multi-threaded async runtime (runtime_worker_count workers) and runs the
/// async main body with `config_path` on it until the body returns; then stops the runtime,
/// leaving what still waits in it untouched until the process ends, and flushes the access
/// log. An error when the runtime cannot be built. An exception of the body is rethrown on
/// the calling thread.
Result<void> run_async_main(const std::filesystem::path& config_path);

}  // namespace tarnwick
