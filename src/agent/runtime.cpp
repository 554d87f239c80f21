// The agent's multi-threaded async runtime.
#include "agent/runtime.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <thread>
#include <vector>

#include "files/rate_limited_log.h"
#include "web/mod.h"

namespace tarnwick {

namespace {

constexpr unsigned MIN_RUNTIME_WORKERS = 2;
constexpr unsigned MAX_RUNTIME_WORKERS = 4;

unsigned workers() {
    return runtime_worker_count(std::thread::hardware_concurrency());
}

}  // namespace

unsigned runtime_worker_count(unsigned hardware_threads) {
    return std::clamp(hardware_threads / 2, MIN_RUNTIME_WORKERS, MAX_RUNTIME_WORKERS);
}

AsyncRuntime::AsyncRuntime(std::unique_ptr<boost::asio::io_context> io) : io_(std::move(io)) {}
AsyncRuntime::AsyncRuntime(AsyncRuntime&&) noexcept = default;
AsyncRuntime& AsyncRuntime::operator=(AsyncRuntime&&) noexcept = default;

AsyncRuntime::~AsyncRuntime() {
    // Work still on the blocking pool or on a thread of its own may finish later and post its
    // completion: the stopped context stays in place, never run again, until the process ends.
    (void)io_.release();
}

Result<AsyncRuntime> AsyncRuntime::create() {
    try {
        return AsyncRuntime(std::make_unique<boost::asio::io_context>(static_cast<int>(workers())));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

boost::asio::io_context& AsyncRuntime::context() {
    return *io_;
}

Result<void> AsyncRuntime::run(boost::asio::awaitable<void> body) {
    boost::asio::io_context& io = *io_;
    std::vector<std::thread> threads;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
        failure = e;
        io.stop();
    });
    try {
        for (unsigned i = 1; i < workers(); ++i) threads.emplace_back([&] { io.run(); });
    } catch (const std::exception& e) {
        io.stop();
        for (auto& t : threads) t.join();
        return fail(e.what());
    }
    io.run();
    for (auto& t : threads) t.join();
    // The body has ended the sessions and connections, and with them the tasks that wait on
    // them. What still waits (timers, idle connections) is left as it is: destroying those
    // coroutines in whatever order the runtime's services go down would let one wake another
    // that is already gone.
    // No request runs any more: the counts of refusals not yet summarized, and what the
    // access log still holds, go to their files now.
    flush_refusal_log();
    web::access_log_flush();
    if (failure) std::rethrow_exception(failure);
    return {};
}

}  // namespace tarnwick
