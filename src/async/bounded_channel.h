// A bounded multi-producer, single-consumer channel between plain threads and coroutines.
// Senders wait while the channel is full (a reader thread throttles itself that way); the
// channel closes for the receiver once every sender is gone and the queue is drained, and for
// the senders once the receiver is gone. Free of Asio: the receiver waits through a one-shot
// waker (see bounded_channel_asio.h for the awaitable form) or by blocking its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick::async {

/// What one receive attempt found.
enum class ChannelStatus {
    Value,   ///< a value was taken
    Empty,   ///< nothing queued yet, senders remain
    Closed,  ///< every sender is gone and nothing is left
};

namespace detail {

template <class T>
struct ChannelShared {
    explicit ChannelShared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mu;
    std::condition_variable space;  // senders waiting for room
    std::condition_variable items;  // a receiver blocking its thread
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    /// Values were queued without waking the receiver.
    bool wake_pending = false;
    std::function<void()> waker;
};

}  // namespace detail

template <class T>
class ChannelReceiver;

/// The sending side; copies share the channel, which ends for the receiver when the last copy
/// is gone.
template <class T>
class ChannelSender {
  public:
    ChannelSender() = default;
    ChannelSender(const ChannelSender& other) : shared_(other.shared_) {
        if (shared_) {
            std::lock_guard lock(shared_->mu);
            ++shared_->senders;
        }
    }
    ChannelSender(ChannelSender&& other) noexcept = default;
    ChannelSender& operator=(ChannelSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~ChannelSender() { reset(); }

    /// Queues `value`, waiting while the channel is full. False (value dropped) once the
    /// receiver is gone. With `wake` false the receiver is not woken for this value yet: a
    /// later send, wake() or the sender's end does it (and a full channel always does), so a
    /// producer that reads in bursts wakes its consumer once per burst instead of per value.
    bool send(T value, bool wake = true) {
        if (!shared_) return false;
        std::function<void()> waker;
        bool notify = false;
        {
            std::unique_lock lock(shared_->mu);
            if (shared_->queue.size() >= shared_->capacity && shared_->wake_pending) {
                // About to wait for room: the receiver must not sleep on deferred values.
                shared_->wake_pending = false;
                waker.swap(shared_->waker);
                lock.unlock();
                shared_->items.notify_one();
                if (waker) waker();
                waker = nullptr;
                lock.lock();
            }
            shared_->space.wait(lock, [&] {
                return !shared_->receiver_alive || shared_->queue.size() < shared_->capacity;
            });
            if (!shared_->receiver_alive) return false;
            shared_->queue.push_back(std::move(value));
            if (wake) {
                shared_->wake_pending = false;
                waker.swap(shared_->waker);
                notify = true;
            } else {
                shared_->wake_pending = true;
            }
        }
        if (notify) shared_->items.notify_one();
        if (waker) waker();
        return true;
    }

    /// Wakes the receiver for values sent with `wake` false.
    void wake() {
        if (!shared_) return;
        std::function<void()> waker;
        {
            std::lock_guard lock(shared_->mu);
            if (!shared_->wake_pending) return;
            shared_->wake_pending = false;
            waker.swap(shared_->waker);
        }
        shared_->items.notify_one();
        if (waker) waker();
    }

    /// Queues `value` when there is room now; false when the channel is full or the receiver
    /// is gone.
    bool try_send(T value) {
        if (!shared_) return false;
        std::function<void()> waker;
        {
            std::lock_guard lock(shared_->mu);
            if (!shared_->receiver_alive || shared_->queue.size() >= shared_->capacity)
                return false;
            shared_->queue.push_back(std::move(value));
            shared_->wake_pending = false;
            waker.swap(shared_->waker);
        }
        shared_->items.notify_one();
        if (waker) waker();
        return true;
    }

    /// True once the receiver is gone (sends then fail).
    bool is_closed() const {
        if (!shared_) return true;
        std::lock_guard lock(shared_->mu);
        return !shared_->receiver_alive;
    }

    /// Lets go of this sender now.
    void reset() {
        if (!shared_) return;
        auto shared = std::move(shared_);
        std::function<void()> waker;
        {
            std::lock_guard lock(shared->mu);
            if (--shared->senders == 0) waker.swap(shared->waker);
        }
        shared->items.notify_all();
        if (waker) waker();
    }

  private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> bounded_channel(std::size_t);
    explicit ChannelSender(std::shared_ptr<detail::ChannelShared<T>> s) : shared_(std::move(s)) {}
    std::shared_ptr<detail::ChannelShared<T>> shared_;
};

/// The one receiving side. Move-only; dropping it makes every send fail and wakes the
/// senders that wait for room.
template <class T>
class ChannelReceiver {
  public:
    ChannelReceiver() = default;
    ChannelReceiver(ChannelReceiver&& other) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    /// Takes the oldest queued value into `out` when there is one; never waits.
    ChannelStatus try_recv(T& out) {
        if (!shared_) return ChannelStatus::Closed;
        {
            std::lock_guard lock(shared_->mu);
            if (shared_->queue.empty())
                return shared_->senders == 0 ? ChannelStatus::Closed : ChannelStatus::Empty;
            out = std::move(shared_->queue.front());
            shared_->queue.pop_front();
        }
        shared_->space.notify_one();
        return ChannelStatus::Value;
    }

    /// Waits at most `timeout` for the next value: Value (in `out`), Empty when the time
    /// passed, Closed at the end. Blocks the calling thread.
    ChannelStatus recv_for(T& out, std::chrono::steady_clock::duration timeout) {
        if (!shared_) return ChannelStatus::Closed;
        {
            std::unique_lock lock(shared_->mu);
            bool ready = shared_->items.wait_for(
                lock, timeout, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
            if (!ready) return ChannelStatus::Empty;
            if (shared_->queue.empty()) return ChannelStatus::Closed;
            out = std::move(shared_->queue.front());
            shared_->queue.pop_front();
        }
        shared_->space.notify_one();
        return ChannelStatus::Value;
    }

    /// Registers a one-shot callback fired by the next send or by the end of the channel,
    /// replacing an earlier one; called at once instead when a receive would not find the
    /// channel empty. It runs on the sending thread, so it must be quick and must not block.
    void set_waker(std::function<void()> waker) {
        if (shared_) {
            std::lock_guard lock(shared_->mu);
            if (shared_->queue.empty() && shared_->senders > 0) {
                shared_->waker = std::move(waker);
                return;
            }
        }
        waker();
    }

    /// Removes a registered waker. One already taken by a concurrent send may still run.
    void clear_waker() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mu);
        shared_->waker = nullptr;
    }

    /// False for a default-constructed or moved-from receiver.
    explicit operator bool() const { return shared_ != nullptr; }

  private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> bounded_channel(std::size_t);
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelShared<T>> s) : shared_(std::move(s)) {}

    void release() {
        if (!shared_) return;
        auto shared = std::move(shared_);
        std::deque<T> dropped;
        {
            std::lock_guard lock(shared->mu);
            shared->receiver_alive = false;
            shared->waker = nullptr;
            dropped.swap(shared->queue);
        }
        shared->space.notify_all();
    }

    std::shared_ptr<detail::ChannelShared<T>> shared_;
};

/// A new channel holding at most `capacity` values (at least one): its first sender and its
/// receiver.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(std::size_t capacity) {
    auto shared = std::make_shared<detail::ChannelShared<T>>(capacity);
    return {ChannelSender<T>(shared), ChannelReceiver<T>(shared)};
}

}  // namespace tarnwick::async
