// Cancellation tokens: callbacks, children, threads, and the Asio waits.
#include "async/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "async/cancellation_asio.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(CancellationToken, CallbacksRunOnceAndCopiesShareTheState) {
    CancellationToken token;
    CancellationToken copy = token;
    int runs = 0;
    token.on_cancel([&runs] { ++runs; });
    EXPECT_FALSE(copy.is_cancelled());
    copy.cancel();
    copy.cancel();
    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(runs, 1);
    // Registered after the cancel: runs at once, on this thread.
    auto id = token.on_cancel([&runs] { ++runs; });
    EXPECT_EQ(runs, 2);
    token.remove_callback(id);
}

TEST(CancellationToken, RemovedCallbacksDoNotRun) {
    CancellationToken token;
    int runs = 0;
    auto first = token.on_cancel([&runs] { runs += 1; });
    token.on_cancel([&runs] { runs += 10; });
    token.remove_callback(first);
    token.remove_callback(first);
    token.cancel();
    EXPECT_EQ(runs, 10);
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
    CancellationToken parent;
    CancellationToken child = parent.child();
    CancellationToken grandchild = child.child();
    CancellationToken sibling = parent.child();

    sibling.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    int runs = 0;
    grandchild.on_cancel([&runs] { ++runs; });
    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(parent.child().is_cancelled());
}

// The stop's cause reaches every child, those made after it too; a token cancelled before the
// stop came keeps its own cause, and so do its children.
TEST(CancellationToken, AStopIsTheCauseOfWhatItCancelsFirst) {
    CancellationToken parent;
    CancellationToken child = parent.child();
    CancellationToken grandchild = child.child();
    CancellationToken called_off = parent.child();
    CancellationToken below_called_off = called_off.child();
    called_off.cancel();
    EXPECT_FALSE(parent.cancelled_by_stop());

    parent.cancel_for_stop();
    parent.cancel();
    for (const auto* token : {&parent, &child, &grandchild}) {
        EXPECT_TRUE(token->is_cancelled());
        EXPECT_TRUE(token->cancelled_by_stop());
    }
    EXPECT_TRUE(parent.child().cancelled_by_stop());
    EXPECT_TRUE(below_called_off.is_cancelled());
    EXPECT_FALSE(called_off.cancelled_by_stop());
    EXPECT_FALSE(below_called_off.cancelled_by_stop());

    CancellationToken plain;
    plain.cancel();
    plain.cancel_for_stop();
    EXPECT_FALSE(plain.cancelled_by_stop());
    EXPECT_FALSE(plain.child().cancelled_by_stop());
}

TEST(CancellationToken, DroppedChildrenDoNotPinTheParent) {
    CancellationToken parent;
    std::weak_ptr<int> witness;
    {
        CancellationToken child = parent.child();
        auto owned = std::make_shared<int>(1);
        witness = owned;
        child.on_cancel([owned] {});
    }
    // The child's state went with its last copy, and with it the callback's captures.
    EXPECT_TRUE(witness.expired());
    parent.cancel();
}

TEST(CancellationToken, ConcurrentCancelRunsCallbacksOnce) {
    for (int round = 0; round < 50; ++round) {
        CancellationToken parent;
        std::atomic<int> runs{0};
        std::vector<CancellationToken> children;
        for (int i = 0; i < 8; ++i) {
            children.push_back(parent.child());
            children.back().on_cancel([&runs] { ++runs; });
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                if (i % 2)
                    parent.cancel();
                else
                    children[static_cast<std::size_t>(i)].cancel();
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(runs.load(), 8);
    }
}

/// Runs a coroutine on a pool of threads and returns its result.
template <class T>
T run_on_pool(asio::awaitable<T> work) {
    asio::thread_pool pool(3);
    auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
    T result = future.get();
    pool.join();
    return result;
}

TEST(CancellationWait, EndsWhenAnotherThreadCancels) {
    CancellationToken token;
    std::thread canceller([token] {
        std::this_thread::sleep_for(10ms);
        token.cancel();
    });
    bool woke = run_on_pool([](CancellationToken t) -> asio::awaitable<bool> {
        co_await wait_cancelled(t);
        co_return t.is_cancelled();
    }(token));
    canceller.join();
    EXPECT_TRUE(woke);
}

TEST(CancellationWait, SleepReportsWhichEndCameFirst) {
    CancellationToken never;
    EXPECT_TRUE(run_on_pool(sleep_or_cancelled(1ms, never)));
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_FALSE(run_on_pool(sleep_or_cancelled(std::chrono::hours(1), cancelled)));
}

TEST(CancellationWait, LosesARaceCleanly) {
    using namespace asio::experimental::awaitable_operators;
    CancellationToken token;
    // The timer wins; the wait is cancelled through Asio and the race returns.
    auto outcome = run_on_pool([](CancellationToken t) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        auto r = co_await (timer.async_wait(asio::use_awaitable) || wait_cancelled(t));
        co_return r.index();
    }(token));
    EXPECT_EQ(outcome, 0u);
    token.cancel();
}

}  // namespace
}  // namespace tarnwick
