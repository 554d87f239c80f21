// The blocking pool: bounded file and system work runs here so that the worker threads of the
// async runtime never block. `run_blocking` runs a function there as a coroutine of its own
// while the awaiting coroutine stays suspended, and resumes that coroutine on its own executor
// with the result. Work that waits on an outside party without a short bound (a child process
// run to its end, a request to another host, a download) takes a thread of its own instead:
// `run_on_own_thread`, so that the pool always has room for the owner's calls and the stop.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

namespace tarnwick {

/// The process-wide blocking pool (created on first use).
boost::asio::thread_pool& blocking_pool();

namespace detail {

// The work as a coroutine of its own. A value travels in an optional: the result of a
// spawned coroutine must be default-constructible, the work's need not be.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> blocking_value(F fn) {
    co_return fn();
}

template <class F>
boost::asio::awaitable<void> blocking_call(F fn) {
    fn();
    co_return;
}

}  // namespace detail

/// Runs `fn` on the blocking pool and returns its result on the caller's executor. An
/// exception thrown by `fn` is rethrown in the caller.
///
/// The caller is never resumed on a pool thread, so its cancellation state is only ever
/// touched from its own executor. The work gets no cancellation slot: it cannot be stopped
/// once started, and its result always reaches the caller.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    auto completion = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                          boost::asio::use_awaitable);
    if constexpr (std::is_void_v<R>) {
        auto work = detail::blocking_call(std::move(fn));
        co_await boost::asio::co_spawn(blocking_pool(), std::move(work), completion);
    } else {
        auto work = detail::blocking_value(std::move(fn));
        std::optional<R> result =
            co_await boost::asio::co_spawn(blocking_pool(), std::move(work), completion);
        co_return std::move(*result);
    }
}

/// Runs `fn` on a thread started for it alone and returns its result on the caller's
/// executor: for work that may wait long on an outside party, which must not hold a thread of
/// the blocking pool. An exception thrown by `fn` is rethrown in the caller. Like run_blocking,
/// the work cannot be stopped once started.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_own_thread(F fn) {
    using R = std::invoke_result_t<F>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto initiate = [fn = std::move(fn)](auto handler) mutable {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        std::thread([fn = std::move(fn), handler = std::move(handler),
                     work = std::move(work)]() mutable {
            std::exception_ptr error;
            std::optional<Value> value;
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    value.emplace();
                } else {
                    value.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
            boost::asio::post(work.get_executor(), [handler = std::move(handler), error,
                                                    value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
            });
        }).detach();
    };
    auto completion = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                          boost::asio::use_awaitable);
    std::optional<Value> value =
        co_await boost::asio::async_initiate<decltype(completion),
                                             void(std::exception_ptr, std::optional<Value>)>(
            std::move(initiate), completion);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace tarnwick
