// The blocking pool: file, process, libssh and libcurl work runs here so that the worker
// threads of the async runtime never block. `run_blocking` runs a function there as a
// coroutine of its own while the awaiting coroutine stays suspended, and resumes that
// coroutine on its own executor with the result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>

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

}  // namespace tarnwick
