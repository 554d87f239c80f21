// The blocking pool: work runs on a pool thread, not on the awaiting coroutine's thread, and
// its result or exception comes back to the coroutine on its own executor.
#include "async/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace
}  // namespace tarnwick
