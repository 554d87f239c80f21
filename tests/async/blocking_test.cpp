// The blocking pool: work runs on a pool thread, not on the awaiting coroutine's thread, and
// its result or exception comes back to the coroutine on its own executor. Work on a thread of
// its own does the same without waiting for a busy pool.
#include "async/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarnwick {
namespace {

namespace asio = boost::asio;

struct Threads {
    std::thread::id caller;
    std::thread::id work;
    std::thread::id after;
    int value = 0;
};

asio::awaitable<Threads> hop() {
    Threads t;
    t.caller = std::this_thread::get_id();
    t.value = co_await run_blocking([&t] {
        t.work = std::this_thread::get_id();
        return 42;
    });
    t.after = std::this_thread::get_id();
    co_return t;
}

asio::awaitable<void> throws() {
    co_await run_blocking([] { throw std::runtime_error("boom"); });
}

TEST(RunBlocking, RunsOnThePoolAndComesBack) {
    asio::io_context ctx;
    auto done = asio::co_spawn(ctx, hop(), asio::use_future);
    ctx.run();
    Threads t = done.get();
    EXPECT_EQ(t.value, 42);
    EXPECT_NE(t.work, t.caller);
    EXPECT_EQ(t.after, t.caller);
}

TEST(RunBlocking, RethrowsInTheCaller) {
    asio::io_context ctx;
    auto done = asio::co_spawn(ctx, throws(), asio::use_future);
    ctx.run();
    EXPECT_THROW(done.get(), std::runtime_error);
}

asio::awaitable<Threads> hop_to_own_thread() {
    Threads t;
    t.caller = std::this_thread::get_id();
    t.value = co_await run_on_own_thread([&t] {
        t.work = std::this_thread::get_id();
        return 7;
    });
    t.after = std::this_thread::get_id();
    co_return t;
}

asio::awaitable<void> throws_on_own_thread() {
    co_await run_on_own_thread([] { throw std::runtime_error("boom"); });
}

// Holds every thread of the blocking pool until released. The jobs share their state, so a job
// the pool starts only after the release still finds it.
class BusyPool {
  public:
    BusyPool() {
        // More jobs than the pool has threads: the pool is busy whatever its size.
        for (int i = 0; i < 256; ++i) {
            asio::post(blocking_pool(), [state = state_] {
                std::unique_lock lock(state->mu);
                state->cv.wait(lock, [&] { return state->released; });
            });
        }
    }
    ~BusyPool() {
        {
            std::lock_guard lock(state_->mu);
            state_->released = true;
        }
        state_->cv.notify_all();
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(RunOnOwnThread, ComesBackWithTheResultWhileThePoolIsBusy) {
    BusyPool busy;
    asio::io_context ctx;
    auto done = asio::co_spawn(ctx, hop_to_own_thread(), asio::use_future);
    ctx.run();
    Threads t = done.get();
    EXPECT_EQ(t.value, 7);
    EXPECT_NE(t.work, t.caller);
    EXPECT_EQ(t.after, t.caller);

    auto thrown = asio::co_spawn(ctx, throws_on_own_thread(), asio::use_future);
    ctx.restart();
    ctx.run();
    EXPECT_THROW(thrown.get(), std::runtime_error);
}

}  // namespace
}  // namespace tarnwick
