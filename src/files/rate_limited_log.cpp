// Rate-limited log lines: a window per kind, opened by the kind's first line, under one mutex;
// summaries are written outside it.
#include "files/rate_limited_log.h"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/logging.h"

namespace tarnwick {

namespace {

/// How often the process's log looks for windows that have ended while it counts.
constexpr std::chrono::seconds SUMMARY_POLL{1};

}  // namespace

RateLimitedLog::RateLimitedLog(Clock clock, std::size_t lines,
                               std::chrono::steady_clock::duration window)
    : clock_(std::move(clock)), lines_(lines), window_(window) {}

// With 20 lines and a 60 s window, 50 lines in the first ten seconds give 20 times true and 30
// times false. If no poll comes first, the next line at 60 s or later writes the summary "30 more"
// and is itself the first of a new window.
bool RateLimitedLog::admit(std::string_view kind, const std::function<Summary()>& make_summary) {
    // Summaries and the wake call are collected under the mutex and run after it is released, so
    // they may be slow or use this log again without a deadlock.
    Due due;
    std::function<void()> wake;
    bool write = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        auto it = windows_.find(kind);
        if (it != windows_.end() && now - it->second.start >= window_) {
            if (it->second.counted > 0) {
                due.emplace_back(std::move(it->second.summary), it->second.counted);
                // counting_ is the number of windows whose count is above zero, so it must fall
                // whenever such a count is taken.
                --counting_;
            }
            windows_.erase(it);
            it = windows_.end();
        }
        // make_summary runs with the mutex held and must not call back into this log.
        if (it == windows_.end())
            it = windows_.emplace(kind, Window{now, 0, 0, make_summary()}).first;
        Window& window = it->second;
        if (window.written < lines_) {
            ++window.written;
            // Only a count leaving zero raises counting_ and wakes the thread; later lines just
            // add to it.
            write = true;
        } else if (window.counted++ == 0) {
            ++counting_;
            wake = wake_;
        }
    }
    for (auto& [write_summary, more] : due) write_summary(more);
    if (wake) wake();
    return write;
}

// The caller holds mutex_.
void RateLimitedLog::take_ended(Due& due, std::chrono::steady_clock::time_point now, bool all) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        Window& window = it->second;
        const bool ended = now - window.start >= window_;
        if (window.counted > 0 && (ended || all)) {
            // The summary is copied, not moved: after a flush the window may still be open and
            // count again.
            due.emplace_back(window.summary, window.counted);
            window.counted = 0;
            --counting_;
        }
        // A flushed window that is still open stays with its written lines, so a flush gives the
        // kind no fresh allowance.
        it = ended ? windows_.erase(it) : std::next(it);
    }
}

void RateLimitedLog::poll() {
    Due due;
    {
        std::lock_guard lock(mutex_);
        take_ended(due, clock_(), false);
    }
    for (auto& [write_summary, more] : due) write_summary(more);
}

void RateLimitedLog::flush() {
    Due due;
    {
        std::lock_guard lock(mutex_);
        take_ended(due, clock_(), true);
    }
    for (auto& [write_summary, more] : due) write_summary(more);
}

bool RateLimitedLog::counting() const {
    std::lock_guard lock(mutex_);
    return counting_ > 0;
}

// There is one slot, and a window already counting does not call a new `wake`, so set it before
// the first admit.
void RateLimitedLog::when_counting(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

RateLimitedLog& refusal_log() {
    // Never destroyed, its thread detached: refusals may still be logged while the process
    // ends, and the agent ends without running static destructors.
    static RateLimitedLog* const log = [] {
        struct Waker {
            std::mutex mutex;
            std::condition_variable wake;
            bool counting = false;
        };
        auto* made = new RateLimitedLog;
        auto* waker = new Waker;
        made->when_counting([waker] {
            {
                std::lock_guard lock(waker->mutex);
                waker->counting = true;
            }
            waker->wake.notify_one();
        });
        // Sleeps until a window counts, then looks once a second until none does.
        std::thread([made, waker] {
            for (;;) {
                {
                    std::unique_lock lock(waker->mutex);
                    waker->wake.wait(lock, [waker] { return waker->counting; });
                    // Cleared before counting() is asked: a window that starts counting later sets
                    // the flag again, so no wake is lost.
                    waker->counting = false;
                }
                while (made->counting()) {
                    std::this_thread::sleep_for(SUMMARY_POLL);
                    made->poll();
                }
            }
        }).detach();
        return made;
    }();
    return *log;
}

void flush_refusal_log() {
    refusal_log().flush();
}

bool refusal_warning_due(std::string_view component, std::string_view kind) {
    // The component is part of the key, so the same kind from two components has two separate
    // allowances.
    const std::string key = fmt::format("agent.log {}: {}", component, kind);
    return refusal_log().admit(key, [&] {
        // The summary may run long after this call returns, so it owns a copy of the kind instead
        // of the caller's view.
        return
            [logger = component_logger(component), kind = std::string(kind)](std::uint64_t more) {
                logger->warn("{}: {} more within a minute, not logged one by one", kind, more);
            };
    });
}

}  // namespace tarnwick
