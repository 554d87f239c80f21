// The blocking pool: file, process, libssh and libcurl work runs here so that the worker
// threads of the async runtime never block. `run_blocking` hops to the pool, runs the
// function and hops back to the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace tarnwick {

/// The process-wide blocking pool (created on first use).
boost::asio::thread_pool& blocking_pool();

/// Runs `fn` on the blocking pool and returns its result on the caller's executor. An
/// exception thrown by `fn` is rethrown in the caller.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    auto home = co_await boost::asio::this_coro::executor;
    // The completion must be bound to the pool: a plain post would resume the coroutine on
    // its own executor again, and `fn` would run there.
    co_await boost::asio::post(
        boost::asio::bind_executor(blocking_pool().get_executor(), boost::asio::use_awaitable));
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        co_await boost::asio::post(home, boost::asio::use_awaitable);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> result;
        try {
            result.emplace(fn());
        } catch (...) {
            error = std::current_exception();
        }
        co_await boost::asio::post(home, boost::asio::use_awaitable);
        if (error) std::rethrow_exception(error);
        co_return std::move(*result);
    }
}

}  // namespace tarnwick
