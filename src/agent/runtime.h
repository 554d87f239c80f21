// The agent's multi-threaded async runtime, shared by the console run and the service run:
// built first, so that what start-up binds before its slow steps is bound on the context that
// serves it, and run once those steps are done.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "command-core/result.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarnwick {

/// Worker threads of the async runtime on a machine with `hardware_threads` hardware threads:
/// half of them, at least 2 and at most 4. Handlers never block, so a few workers keep the
/// cores the agent can use busy; every further idle worker only adds a thread wake-up to each
/// handler that is posted, which costs more CPU time per request than the request itself.
unsigned runtime_worker_count(unsigned hardware_threads);

/// The runtime: its context, built but not running until run().
class AsyncRuntime {
  public:
    /// Builds the runtime (runtime_worker_count workers); an error when it cannot be built.
    static Result<AsyncRuntime> create();
    AsyncRuntime(AsyncRuntime&&) noexcept;
    AsyncRuntime& operator=(AsyncRuntime&&) noexcept;
    ~AsyncRuntime();

    /// The context that run() runs.
    boost::asio::io_context& context();

    /// Runs `body` on the runtime's workers until it returns; then stops the runtime, leaving
    /// what still waits in it untouched until the process ends, and flushes the access log. An
    /// error when the worker threads cannot be started. An exception of the body is rethrown
    /// on the calling thread.
    Result<void> run(boost::asio::awaitable<void> body);

  private:
    explicit AsyncRuntime(std::unique_ptr<boost::asio::io_context> io);
    std::unique_ptr<boost::asio::io_context> io_;
};

}  // namespace tarnwick
