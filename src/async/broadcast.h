// A bounded multi-producer, multi-consumer broadcast channel. Every receiver gets every value
// sent after it subscribed; the channel keeps the newest `capacity` values, and a receiver that
// falls further behind loses the oldest and is told how many it missed. Free of Asio: waiting
// goes through a one-shot waker (see broadcast_asio.h for the awaitable form).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick::async {

/// What one receive attempt found.
enum class RecvStatus {
    Value,   // `value` holds the next value
    Lagged,  // `missed` values were lost; the next receive continues with the oldest kept
    Empty,   // nothing new yet
    Closed,  // every sender is gone and nothing is left to read
};

/// The outcome of one receive attempt.
template <class T>
struct RecvResult {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;
    std::uint64_t missed = 0;

    bool has_value() const { return status == RecvStatus::Value; }
};

namespace detail {

template <class T>
struct BroadcastShared {
    struct Slot {
        std::optional<T> value;
        std::size_t unread = 0;  // receivers that still may read this slot
    };

    explicit BroadcastShared(std::size_t cap) : slots(cap == 0 ? 1 : cap) {}

    std::uint64_t oldest() const { return tail > slots.size() ? tail - slots.size() : 0; }
    Slot& slot(std::uint64_t pos) { return slots[pos % slots.size()]; }

    std::mutex mu;
    std::vector<Slot> slots;
    std::uint64_t tail = 0;  // position the next sent value takes
    std::size_t receivers = 0;
    std::size_t senders = 1;
    std::uint64_t next_receiver_id = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
};

/// Calls the wakers taken out of the shared state; done outside the channel's lock so a waker
/// may use the channel.
inline void fire(std::vector<std::pair<std::uint64_t, std::function<void()>>>& wakers) {
    for (auto& w : wakers) w.second();
}

}  // namespace detail

template <class T>
class BroadcastSender;

/// One subscriber of a broadcast channel. Move-only; not for concurrent use by several
/// threads at once (distinct receivers of one channel are independent).
template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver() = default;
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : shared_(std::move(other.shared_)), next_(other.next_), id_(other.id_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
            next_ = other.next_;
            id_ = other.id_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    /// The next value, a lag report, or Empty/Closed; never waits.
    RecvResult<T> try_recv() {
        RecvResult<T> r;
        if (!shared_) {
            r.status = RecvStatus::Closed;
            return r;
        }
        std::lock_guard lock(shared_->mu);
        const auto oldest = shared_->oldest();
        if (next_ < oldest) {
            r.status = RecvStatus::Lagged;
            r.missed = oldest - next_;
            next_ = oldest;
            return r;
        }
        if (next_ == shared_->tail) {
            r.status = shared_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
            return r;
        }
        auto& slot = shared_->slot(next_++);
        r.status = RecvStatus::Value;
        // The last reader of a slot takes the value instead of copying it.
        if (--slot.unread == 0) {
            r.value = std::move(slot.value);
            slot.value.reset();
        } else {
            r.value = slot.value;
        }
        return r;
    }

    /// Registers a one-shot callback fired by the next send or by the close of the channel,
    /// replacing an earlier one. When something can already be received (or the channel is
    /// closed) it is called at once instead. It runs on the sending thread, outside the channel's
    /// lock but possibly under the sender's own locks, so it must be quick and must not block.
    void set_waker(std::function<void()> waker) {
        if (!shared_) {
            waker();
            return;
        }
        {
            std::lock_guard lock(shared_->mu);
            const bool ready = next_ != shared_->tail || shared_->senders == 0;
            if (!ready) {
                drop_waker_locked();
                shared_->wakers.emplace_back(id_, std::move(waker));
                return;
            }
        }
        waker();
    }

    /// Removes a registered waker. One already taken by a concurrent send may still run.
    void clear_waker() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mu);
        drop_waker_locked();
    }

  private:
    friend class BroadcastSender<T>;

    BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared, std::uint64_t next,
                      std::uint64_t id)
        : shared_(std::move(shared)), next_(next), id_(id) {}

    void drop_waker_locked() {
        std::erase_if(shared_->wakers, [this](const auto& w) { return w.first == id_; });
    }

    void release() {
        if (!shared_) return;
        // Held outside the lock: the last reference may destroy the mutex with the state.
        auto shared = std::move(shared_);
        std::lock_guard lock(shared->mu);
        std::erase_if(shared->wakers, [this](const auto& w) { return w.first == id_; });
        // Values this receiver will never read no longer wait for it.
        for (auto pos = std::max(next_, shared->oldest()); pos < shared->tail; ++pos) {
            auto& slot = shared->slot(pos);
            if (slot.unread > 0 && --slot.unread == 0) slot.value.reset();
        }
        --shared->receivers;
    }

    std::shared_ptr<detail::BroadcastShared<T>> shared_;
    std::uint64_t next_ = 0;
    std::uint64_t id_ = 0;
};

/// The sending side; copies share one channel, which closes when the last copy is gone.
template <class T>
class BroadcastSender {
  public:
    /// A new channel keeping the newest `capacity` values (at least one).
    explicit BroadcastSender(std::size_t capacity)
        : shared_(std::make_shared<detail::BroadcastShared<T>>(capacity)) {}
    BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) {
        if (shared_) {
            std::lock_guard lock(shared_->mu);
            ++shared_->senders;
        }
    }
    BroadcastSender(BroadcastSender&& other) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~BroadcastSender() {
        if (!shared_) return;
        std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
        {
            std::lock_guard lock(shared_->mu);
            if (--shared_->senders == 0) wakers.swap(shared_->wakers);
        }
        detail::fire(wakers);
    }

    /// Sends `value` to every current receiver; false (value dropped) when there is none.
    /// Never waits: a full channel overwrites its oldest value.
    bool send(T value) {
        if (!shared_) return false;
        std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
        {
            std::lock_guard lock(shared_->mu);
            if (shared_->receivers == 0) return false;
            auto& slot = shared_->slot(shared_->tail++);
            slot.value = std::move(value);
            slot.unread = shared_->receivers;
            wakers.swap(shared_->wakers);
        }
        detail::fire(wakers);
        return true;
    }

    /// A new receiver that gets the values sent from now on.
    BroadcastReceiver<T> subscribe() {
        if (!shared_) return {};
        std::lock_guard lock(shared_->mu);
        ++shared_->receivers;
        return BroadcastReceiver<T>(shared_, shared_->tail, shared_->next_receiver_id++);
    }

    /// The number of live receivers.
    std::size_t receiver_count() const {
        if (!shared_) return 0;
        std::lock_guard lock(shared_->mu);
        return shared_->receivers;
    }

  private:
    std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

}  // namespace tarnwick::async
