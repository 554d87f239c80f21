// The asynchronous mutex: a channel of one slot; taking the mutex fills the slot (waiting
// while it is full), releasing it empties the slot.
#include "async/async_mutex.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

namespace {
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

struct AsyncMutex::Impl {
    // Each waiter resumes on its own executor; the channel's own is only a carrier.
    Channel channel{boost::asio::system_executor(), 1};
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await impl_->channel.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    impl_->channel.try_receive([](boost::system::error_code) {});
}

}  // namespace tarnwick
