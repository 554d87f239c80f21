// Awaiting a bounded channel's receiver from an Asio coroutine. Kept apart from
// bounded_channel.h so that only the code that waits pulls in Asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>

#include "async/bounded_channel.h"

namespace tarnwick::async {

/// Returns once a receive from `rx` would not wait: a value is queued or the channel has
/// ended. Takes nothing, so that it can lose a race (an awaitable operator's `||`) without a
/// value going with it; the caller then takes the value with try_recv. Cancellation through
/// the coroutine's cancellation slot ends the wait with an exception. `rx` must outlive the
/// wait.
template <class T>
boost::asio::awaitable<void> async_wait_ready(ChannelReceiver<T>& rx) {
    // A one-slot channel is the wake-up signal: its try_send is safe from any thread and its
    // receive honours cancellation.
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct WakerGuard {
        ChannelReceiver<T>& rx;
        ~WakerGuard() { rx.clear_waker(); }
    };

    auto signal = std::make_shared<Signal>(co_await boost::asio::this_coro::executor, 1);
    WakerGuard guard{rx};
    // The waker holds the signal weakly: once this wait is over, a late call does nothing.
    rx.set_waker([weak = std::weak_ptr<Signal>(signal)] {
        if (auto s = weak.lock()) s->try_send(boost::system::error_code{});
    });
    co_await signal->async_receive(boost::asio::use_awaitable);
}

/// The next value of `rx`, or none once the channel has ended. Waits without blocking a
/// thread; cancellation through the coroutine's cancellation slot ends the wait with an
/// exception. `rx` must outlive the wait. Raced against another wait, it may have taken a
/// value when the race drops its result: race async_wait_ready instead.
template <class T>
boost::asio::awaitable<std::optional<T>> async_recv(ChannelReceiver<T>& rx) {
    for (;;) {
        T value;
        switch (rx.try_recv(value)) {
            case ChannelStatus::Value:
                co_return std::optional<T>(std::move(value));
            case ChannelStatus::Closed:
                co_return std::nullopt;
            case ChannelStatus::Empty:
                break;
        }
        co_await async_wait_ready(rx);
    }
}

}  // namespace tarnwick::async
