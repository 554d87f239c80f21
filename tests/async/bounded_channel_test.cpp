// The bounded channel: order, the bound that makes a sender wait, the end for the receiver
// when the senders are gone, the end for the senders when the receiver is gone, and the
// awaitable receive and the awaitable wait for a value that takes none.
#include "async/bounded_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "async/bounded_channel_asio.h"

namespace tarnwick::async {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, KeepsOrderAndEndsAfterLastSender) {
    auto [tx, rx] = bounded_channel<int>(4);
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx2.try_send(2));
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), ChannelStatus::Value);
    EXPECT_EQ(v, 1);
    tx.reset();
    EXPECT_EQ(rx.try_recv(v), ChannelStatus::Value);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(rx.try_recv(v), ChannelStatus::Empty);
    EXPECT_EQ(rx.recv_for(v, 1ms), ChannelStatus::Empty);
    tx2.reset();
    EXPECT_EQ(rx.try_recv(v), ChannelStatus::Closed);
    EXPECT_EQ(rx.recv_for(v, 1s), ChannelStatus::Closed);
}

TEST(BoundedChannel, SenderWaitsWhileFull) {
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
    std::atomic<bool> sent{false};
    std::thread sender([&, tx = tx]() mutable { sent = tx.send(3); });
    int v = 0;
    EXPECT_EQ(rx.recv_for(v, 1s), ChannelStatus::Value);
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(rx.recv_for(v, 1s), ChannelStatus::Value);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(rx.recv_for(v, 1s), ChannelStatus::Value);
    EXPECT_EQ(v, 3);
}

TEST(BoundedChannel, DroppedReceiverReleasesWaitingSender) {
    auto [tx, rx] = bounded_channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    std::atomic<int> result{-1};
    std::thread sender([&, tx = tx]() mutable { result = tx.send(2) ? 1 : 0; });
    { auto gone = std::move(rx); }
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(3));
}

TEST(BoundedChannel, DeferredWakesComeWithWakeFullChannelOrEnd) {
    auto [tx, rx] = bounded_channel<int>(2);
    std::atomic<int> wakes{0};
    auto count = [&] { ++wakes; };

    rx.set_waker(count);
    EXPECT_TRUE(tx.send(1, false));
    EXPECT_EQ(wakes, 0);
    tx.wake();
    EXPECT_EQ(wakes, 1);
    tx.wake();  // nothing deferred any more
    EXPECT_EQ(wakes, 1);

    // A sender about to wait for room wakes the receiver for what it deferred.
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), ChannelStatus::Value);
    rx.set_waker(count);
    EXPECT_TRUE(tx.send(2, false));
    EXPECT_TRUE(tx.send(3, false));
    EXPECT_EQ(wakes, 1);
    std::thread sender([tx = tx]() mutable { tx.send(4, false); });
    while (wakes < 2) std::this_thread::yield();
    EXPECT_EQ(rx.recv_for(v, 1s), ChannelStatus::Value);
    EXPECT_EQ(v, 2);
    sender.join();

    // The last sender's end wakes the receiver too.
    EXPECT_EQ(rx.recv_for(v, 1s), ChannelStatus::Value);
    EXPECT_EQ(rx.recv_for(v, 1s), ChannelStatus::Value);
    EXPECT_EQ(v, 4);
    rx.set_waker(count);
    tx.reset();
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(rx.try_recv(v), ChannelStatus::Closed);
}

TEST(BoundedChannel, AsyncReceiveFromAnotherThreadUntilEnd) {
    auto [tx, rx] = bounded_channel<int>(3);
    boost::asio::io_context ctx;
    auto received = boost::asio::co_spawn(
        ctx,
        [&rx]() -> boost::asio::awaitable<std::vector<int>> {
            std::vector<int> values;
            while (auto v = co_await async_recv(rx)) values.push_back(*v);
            co_return values;
        },
        boost::asio::use_future);
    std::thread sender([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 100; ++i) tx.send(i);
    });
    ctx.run();
    sender.join();
    auto values = received.get();
    ASSERT_EQ(values.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(values[static_cast<std::size_t>(i)], i);
}

// The wait for readiness ends when a value comes (or is there already) and when the channel
// ends, and leaves the value where it is for the receive that follows.
TEST(BoundedChannel, AsyncWaitReadyTakesNothing) {
    auto [tx, rx] = bounded_channel<int>(2);
    boost::asio::io_context ctx;
    auto seen = boost::asio::co_spawn(
        ctx,
        [&rx]() -> boost::asio::awaitable<std::vector<ChannelStatus>> {
            std::vector<ChannelStatus> statuses;
            int v = 0;
            for (int i = 0; i < 3; ++i) {
                co_await async_wait_ready(rx);
                co_await async_wait_ready(rx);  // again: the first one took nothing
                statuses.push_back(rx.try_recv(v));
            }
            co_return statuses;
        },
        boost::asio::use_future);
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        tx.send(1);
        tx.send(2);
    });
    ctx.run();
    sender.join();
    EXPECT_EQ(seen.get(),
              (std::vector{ChannelStatus::Value, ChannelStatus::Value, ChannelStatus::Closed}));
}

}  // namespace
}  // namespace tarnwick::async
