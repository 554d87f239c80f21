// Broadcast channel: delivery to every receiver, lag reports, close, wakers and async_recv.
#include "async/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/broadcast_asio.h"

namespace tarnwick::async {
namespace {

namespace asio = boost::asio;

/// Everything `rx` holds right now, lag reports written as -missed.
std::vector<long> drain(BroadcastReceiver<int>& rx) {
    std::vector<long> out;
    for (;;) {
        auto r = rx.try_recv();
        if (r.status == RecvStatus::Value) {
            out.push_back(*r.value);
        } else if (r.status == RecvStatus::Lagged) {
            out.push_back(-static_cast<long>(r.missed));
        } else {
            return out;
        }
    }
}

TEST(Broadcast, SendWithoutReceiverIsDropped) {
    BroadcastSender<int> tx(4);
    EXPECT_FALSE(tx.send(1));
    auto rx = tx.subscribe();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(drain(rx), std::vector<long>{2});
}

TEST(Broadcast, EveryReceiverGetsValuesSentAfterItSubscribed) {
    BroadcastSender<int> tx(8);
    auto early = tx.subscribe();
    tx.send(1);
    tx.send(2);
    auto late = tx.subscribe();
    tx.send(3);
    EXPECT_EQ(drain(early), (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(drain(late), std::vector<long>{3});
    EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Broadcast, LaggedReceiverIsToldHowManyItMissed) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::vector<long> expected;
    };
    const Case cases[] = {
        {4, 4, {1, 2, 3, 4}},
        {4, 5, {-1, 2, 3, 4, 5}},
        {4, 10, {-6, 7, 8, 9, 10}},
        {1, 3, {-2, 3}},
    };
    for (const auto& c : cases) {
        BroadcastSender<int> tx(c.capacity);
        auto rx = tx.subscribe();
        for (int i = 1; i <= c.sent; ++i) tx.send(i);
        EXPECT_EQ(drain(rx), c.expected) << c.capacity << "/" << c.sent;
    }
}

TEST(Broadcast, LagOfOneReceiverDoesNotAffectAnother) {
    BroadcastSender<int> tx(2);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    std::vector<long> fast_seen;
    for (int i = 1; i <= 5; ++i) {
        tx.send(i);
        auto more = drain(fast);
        fast_seen.insert(fast_seen.end(), more.begin(), more.end());
    }
    EXPECT_EQ(fast_seen, (std::vector<long>{1, 2, 3, 4, 5}));
    EXPECT_EQ(drain(slow), (std::vector<long>{-3, 4, 5}));
}

TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverHasThem) {
    BroadcastSender<std::shared_ptr<int>> tx(4);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    tx.send(std::move(value));
    ASSERT_TRUE(a.try_recv().has_value());
    EXPECT_FALSE(watch.expired());
    {
        auto r = b.try_recv();
        ASSERT_TRUE(r.has_value());
    }
    EXPECT_TRUE(watch.expired());

    // A receiver dropped before reading no longer holds values back.
    auto c = tx.subscribe();
    value = std::make_shared<int>(8);
    watch = value;
    tx.send(std::move(value));
    a.try_recv();
    b.try_recv();
    EXPECT_FALSE(watch.expired());
    c = BroadcastReceiver<std::shared_ptr<int>>();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Broadcast, ClosedAfterLastSenderAndDrain) {
    auto tx = std::make_unique<BroadcastSender<int>>(4);
    auto rx = tx->subscribe();
    auto copy = std::make_unique<BroadcastSender<int>>(*tx);
    tx->send(1);
    tx.reset();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Value);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    copy.reset();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
    EXPECT_EQ(BroadcastReceiver<int>().try_recv().status, RecvStatus::Closed);
}

TEST(Broadcast, WakerFiresOnceOnNextSendOrAtOnceWhenReady) {
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    int fired = 0;
    rx.set_waker([&] { ++fired; });
    EXPECT_EQ(fired, 0);
    tx.send(1);
    EXPECT_EQ(fired, 1);
    tx.send(2);
    EXPECT_EQ(fired, 1);  // one-shot

    rx.set_waker([&] { ++fired; });  // values pending: called at once
    EXPECT_EQ(fired, 2);

    drain(rx);
    rx.set_waker([&] { ++fired; });
    rx.clear_waker();
    tx.send(3);
    EXPECT_EQ(fired, 2);
}

TEST(Broadcast, WakerFiresOnClose) {
    auto tx = std::make_unique<BroadcastSender<int>>(4);
    auto rx = tx->subscribe();
    bool fired = false;
    rx.set_waker([&] { fired = true; });
    tx.reset();
    EXPECT_TRUE(fired);
}

TEST(BroadcastAsio, AsyncRecvWaitsForValuesAndClose) {
    asio::io_context io;
    auto tx = std::make_unique<BroadcastSender<int>>(4);
    auto rx = tx->subscribe();
    std::vector<long> seen;
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await async_recv(rx);
                if (r.status == RecvStatus::Closed) break;
                seen.push_back(r.status == RecvStatus::Value ? *r.value
                                                             : -static_cast<long>(r.missed));
            }
            closed = true;
        },
        asio::detached);
    io.poll();  // the receiver is now waiting
    EXPECT_TRUE(seen.empty());
    tx->send(1);
    io.poll();
    EXPECT_EQ(seen, std::vector<long>{1});
    for (int i = 2; i <= 7; ++i) tx->send(i);  // overruns capacity 4
    io.poll();
    EXPECT_EQ(seen, (std::vector<long>{1, -2, 4, 5, 6, 7}));
    tx.reset();
    io.run();
    EXPECT_TRUE(closed);
}

TEST(BroadcastAsio, SendsFromAnotherThreadWakeTheReceiver) {
    asio::io_context io;
    BroadcastSender<int> tx(1024);
    auto rx = tx.subscribe();
    constexpr int COUNT = 500;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<long> {
            long sum = 0;
            for (int got = 0; got < COUNT;) {
                auto r = co_await async_recv(rx);
                if (r.status != RecvStatus::Value) co_return -1;
                sum += *r.value;
                ++got;
            }
            co_return sum;
        },
        asio::use_future);
    std::thread runner([&] { io.run(); });
    std::thread sender([&] {
        for (int i = 1; i <= COUNT; ++i) {
            tx.send(i);
            if (i % 50 == 0) std::this_thread::yield();
        }
    });
    sender.join();
    runner.join();
    EXPECT_EQ(done.get(), static_cast<long>(COUNT) * (COUNT + 1) / 2);
}

TEST(BroadcastAsio, CancelledWaitLeavesNoWaker) {
    asio::io_context io;
    BroadcastSender<int> tx(4);
    auto rx = std::make_unique<BroadcastReceiver<int>>(tx.subscribe());
    asio::cancellation_signal cancel;
    bool threw = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await async_recv(*rx);
            } catch (const boost::system::system_error&) {
                threw = true;
            }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(threw);
    // A later send finds no waker of the finished wait, and the value is still received.
    EXPECT_TRUE(tx.send(1));
    io.restart();
    io.run();
    auto r = rx->try_recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r.value, 1);
}

}  // namespace
}  // namespace tarnwick::async
