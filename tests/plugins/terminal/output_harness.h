// Test helpers for the terminal output store: an event hub that records what is published
// (and lets a test look at the world at the moment of publishing), a drainer running on its
// own io_context thread, a byte stream whose every byte is a function of its offset, and the
// read of a window by absolute offset across the spill file and memory.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command-core/events.h"
#include "plugins/terminal/output.h"

namespace tarnwick::test {

/// Upper bound for waiting on a drainer; only reached when a test fails.
inline constexpr auto DRAINER_WAIT = std::chrono::seconds(10);

/// One thing a drainer published: an agent event or a panel notification.
struct Published {
    std::optional<AgentEvent> event;
    nlohmann::json notification;
};

/// A real event bus that also keeps, in order, everything published through it.
class RecordingHub final : public EventHub {
  public:
    /// Called inside publish_event before the event is recorded.
    std::function<void(const AgentEvent&)> on_event;

    std::uint64_t publish_event(AgentEvent event) override {
        if (on_event) on_event(event);
        record(Published{event, {}});
        return bus_->publish_event(std::move(event));
    }
    void publish_notification(nlohmann::json value) override {
        record(Published{std::nullopt, value});
        bus_->publish_notification(std::move(value));
    }
    /// It records every notification, so it always counts as a receiver.
    bool has_notification_receivers() const override { return true; }
    async::BroadcastReceiver<EventEnvelope> subscribe_events() override {
        return bus_->subscribe_events();
    }
    std::vector<EventEnvelope> events_after(std::uint64_t after) const override {
        return bus_->events_after(after);
    }
    std::uint64_t last_seq() const override { return bus_->last_seq(); }
    std::uint64_t first_seq() const override { return bus_->first_seq(); }
    std::uint64_t epoch() const override { return bus_->epoch(); }
    EventsSince events_since(std::uint64_t after) const override {
        return bus_->events_since(after);
    }

    std::vector<Published> published() const {
        std::lock_guard lock(mu_);
        return log_;
    }

    /// The chunk notifications (those with "data"), in order.
    std::vector<nlohmann::json> chunk_notes() const {
        std::vector<nlohmann::json> out;
        for (const auto& p : published())
            if (!p.event && p.notification.contains("data")) out.push_back(p.notification);
        return out;
    }

    /// Waits until `n` chunk notifications were published; whether they were.
    bool wait_chunk_notes(std::size_t n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, DRAINER_WAIT, [&] {
            std::size_t count = 0;
            for (const auto& p : log_)
                if (!p.event && p.notification.contains("data")) ++count;
            return count >= n;
        });
    }

  private:
    void record(Published p) {
        {
            std::lock_guard lock(mu_);
            log_.push_back(std::move(p));
        }
        changed_.notify_all();
    }

    std::shared_ptr<EventBus> bus_ = event_bus_new();
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Published> log_;
};

/// A drainer (or any task) running on an io_context of its own thread.
class TaskThread {
  public:
    explicit TaskThread(boost::asio::awaitable<void> task)
        : done_(boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future)),
          thread_([this] { ctx_.run(); }),
          io_thread_(thread_.get_id()) {}
    ~TaskThread() {
        if (done_.valid() && done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            ctx_.stop();
        thread_.join();
    }
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    /// Waits for the task to end and rethrows what it threw; false when it did not end.
    bool finish() {
        if (done_.wait_for(DRAINER_WAIT) != std::future_status::ready) return false;
        done_.get();
        return true;
    }
    std::thread::id io_thread() const { return io_thread_; }

  private:
    boost::asio::io_context ctx_;
    std::future<void> done_;
    std::thread thread_;
    std::thread::id io_thread_;
};

/// The byte at absolute offset `offset` of the test stream: a hash of the offset, so that a
/// byte under a wrong offset is noticed.
inline char stream_byte(std::uint64_t offset) {
    std::uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<char>(x & 0xff);
}

/// `count` bytes of the test stream from `from` on.
inline std::string stream_bytes(std::uint64_t from, std::uint64_t count) {
    std::string out(count, '\0');
    for (std::uint64_t i = 0; i < count; ++i) out[i] = stream_byte(from + i);
    return out;
}

/// A window read back by absolute offset.
struct Window {
    std::uint64_t start = 0;
    std::string bytes;
};

/// The bytes from `from` on as a reader puts them together: the spill part (at most its
/// newest 1 MiB), then the memory window. Fails the test when the spill part does not end
/// exactly where memory starts.
inline Window read_window(const terminal::OutputState& state, std::string_view session_id,
                          const terminal::OutputBuffer& buffer, std::uint64_t from) {
    Window w{from, {}};
    if (from < buffer.mem_start) {
        auto spill = terminal::read_session_spill(state.spill_folder, session_id, from,
                                                  buffer.mem_start, buffer.spill_start);
        EXPECT_EQ(spill.start + spill.bytes.size(), buffer.mem_start) << "spill part torn";
        w.start = spill.start;
        w.bytes = std::move(spill.bytes);
    }
    std::uint64_t index = w.start > buffer.mem_start ? w.start - buffer.mem_start : 0;
    if (index < buffer.bytes.size()) w.bytes.append(buffer.bytes, index);
    return w;
}

}  // namespace tarnwick::test
