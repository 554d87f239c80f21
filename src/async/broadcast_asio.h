// Awaiting a broadcast receiver from an Asio coroutine. Kept apart from broadcast.h so that
// only the code that waits pulls in Asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

#include "async/broadcast.h"

namespace tarnwick::async {

/// The next receive result of `rx` that is not Empty: a value, a lag report or Closed. Waits
/// without blocking a thread. Cancellation through the coroutine's cancellation slot ends the
/// wait with an exception. `rx` must outlive the wait.
template <class T>
boost::asio::awaitable<RecvResult<T>> async_recv(BroadcastReceiver<T>& rx) {
    // A one-slot channel is the wake-up signal: its try_send is safe from any thread and its
    // receive honours cancellation, so no timer has to be touched from the sending thread.
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct WakerGuard {
        BroadcastReceiver<T>& rx;
        ~WakerGuard() { rx.clear_waker(); }
    };

    for (;;) {
        auto result = rx.try_recv();
        if (result.status != RecvStatus::Empty) co_return result;

        auto signal = std::make_shared<Signal>(co_await boost::asio::this_coro::executor, 1);
        WakerGuard guard{rx};
        // The waker holds the signal weakly: once this wait is over, a late call does nothing.
        rx.set_waker([weak = std::weak_ptr<Signal>(signal)] {
            if (auto s = weak.lock()) s->try_send(boost::system::error_code{});
        });
        co_await signal->async_receive(boost::asio::use_awaitable);
    }
}

}  // namespace tarnwick::async
