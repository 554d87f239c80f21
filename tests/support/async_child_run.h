// Running the asynchronous child's awaitables from a test: a coroutine run to its end on an
// io_context, a child's wait raced against a timer, and a child run to its end with its
// streams drained and its input written.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async_child.h"

namespace tarnwick::test {

/// Runs `work` on `io` until everything it started has finished; its result.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    io.restart();
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return done.get();
}

/// Races the child's wait (at most `limit`) against a timer of `timer`: true when the wait
/// lost.
inline bool wait_loses_to(boost::asio::io_context& io, platform::AsyncChild& child,
                          std::chrono::milliseconds timer, std::chrono::seconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto race = [&]() -> boost::asio::awaitable<std::size_t> {
        boost::asio::steady_timer ticking(co_await boost::asio::this_coro::executor, timer);
        auto first =
            co_await (child.wait_for(limit) || ticking.async_wait(boost::asio::use_awaitable));
        co_return first.index();
    };
    return run_on(io, race()) == 1;
}

/// What a child wrote and how it ended.
struct ChildRun {
    std::string out;
    std::string err;
    std::optional<int> code;
};

/// Writes `input` to the child (when its input is a pipe) and closes it, drains both output
/// streams and waits at most `limit` for the end.
inline boost::asio::awaitable<ChildRun> run_to_end(platform::AsyncChild child, std::string input,
                                                   std::chrono::seconds limit) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto ran = std::make_shared<ChildRun>();
    const auto out =
        platform::PipeDrain::start(executor, child.take_stdout(), [ran](std::string_view piece) {
            ran->out.append(piece);
            return true;
        });
    const auto err =
        platform::PipeDrain::start(executor, child.take_stderr(), [ran](std::string_view piece) {
            ran->err.append(piece);
            return true;
        });
    platform::AsyncPipe in = child.take_stdin();
    if (in.is_open()) {
        EXPECT_TRUE(co_await in.write_all(input));
        in.close();
    }
    auto code = co_await child.wait_for(limit);
    EXPECT_TRUE(code);
    if (code) ran->code = *code;
    EXPECT_TRUE(co_await out.wait_ended_for(limit));
    EXPECT_TRUE(co_await err.wait_ended_for(limit));
    co_return *ran;
}

}  // namespace tarnwick::test
