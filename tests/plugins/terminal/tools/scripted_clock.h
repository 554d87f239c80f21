// A clock for the waits of the terminal tools that moves only when a wait sleeps, running the
// actions scheduled up to the new instant: a test scripts what happens when, and every wait
// ends exactly and at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "plugins/terminal/tools/completion.h"

namespace tarnwick::test {

class ScriptedClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    /// Runs `action` once the clock reaches `when` after the current start.
    void at(std::chrono::milliseconds when, std::function<void()> action) {
        script_.emplace(start_ + when, std::move(action));
    }

    /// Drops what is scheduled and counts from now.
    void restart() {
        script_.clear();
        start_ = now_;
    }

    TimePoint start() const { return start_; }
    TimePoint now() const { return now_; }
    /// Time from the start to now.
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
    }

    /// Moves the clock on by `d`, running what is scheduled up to the new instant (for work
    /// that takes time, such as a slow console taking typed input).
    void advance(std::chrono::milliseconds d) {
        now_ += d;
        while (!script_.empty() && script_.begin()->first <= now_) {
            auto action = std::move(script_.begin()->second);
            script_.erase(script_.begin());
            action();
        }
    }

    /// Every sleep lasts exactly as long as asked: one that may end early on new output does
    /// not, so results never depend on when output would have woken it.
    terminal::WaitClock wait_clock() {
        return terminal::WaitClock{
            .now = [this] { return now_; },
            .sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
                advance(d);
                co_return;
            },
            .sleep_or_output = [this](terminal::OutputWatch&, std::uint64_t,
                                      std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
                advance(d);
                co_return;
            },
        };
    }

  private:
    TimePoint start_ = std::chrono::steady_clock::now();
    TimePoint now_ = start_;
    std::multimap<TimePoint, std::function<void()>> script_;
};

}  // namespace tarnwick::test
