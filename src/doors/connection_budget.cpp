// The budget of connections that have proven nothing: a ring of slots in the order of their
// last activity, under one mutex.
#include "doors/connection_budget.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "files/logging.h"
#include "files/rate_limited_log.h"
#include "platform/descriptors.h"

namespace tarnwick {

// One connection's node in a doubly linked ring, owned by its Ticket while the budget holds only
// pointers to it. A fresh slot points at itself, so the same type serves as the empty sentinel of
// each ring. The links, linked, checking and close change under the budget's mutex; linked tells
// whether the slot still counts in held_, which is how a ticket learns that admit() has already
// evicted it.
struct ConnectionBudget::Slot {
    Slot* previous = this;
    Slot* next = this;
    bool linked = false;
    bool checking = false;
    Close close;
    CancellationToken closing;
};

std::size_t connection_budget_size(std::optional<std::uint64_t> descriptor_limit) {
    if (!descriptor_limit) return CONNECTION_BUDGET_MAX;
    // A limit of 1024 gives 512; 100 gives 50, raised to 64; 65536 gives 32768, cut to 16384.
    const std::uint64_t share = *descriptor_limit / CONNECTION_BUDGET_SHARE;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(share, CONNECTION_BUDGET_MIN, CONNECTION_BUDGET_MAX));
}

ConnectionBudget::Ticket::Ticket() = default;

ConnectionBudget::Ticket::Ticket(ConnectionBudget* budget, std::unique_ptr<Slot> slot)
    : budget_(budget), slot_(std::move(slot)) {}

// Only the pointer to the slot moves, never the slot, so its neighbours' links stay valid. The
// source loses its budget_, which makes its later leave() do nothing.
ConnectionBudget::Ticket::Ticket(Ticket&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      slot_(std::move(other.slot_)),
      proven_(other.proven_) {}

ConnectionBudget::Ticket& ConnectionBudget::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The place held so far must be given back first: replacing slot_ would otherwise free a
        // slot its neighbours still point to.
        leave();
        budget_ = std::exchange(other.budget_, nullptr);
        slot_ = std::move(other.slot_);
        proven_ = other.proven_;
    }
    return *this;
}

ConnectionBudget::Ticket::~Ticket() {
    leave();
}

void ConnectionBudget::Ticket::leave() {
    if (!budget_ || !slot_) return;
    // Declared outside the locked block so that the callback, and whatever it captured, is
    // destroyed after the mutex is released.
    Close dropped;
    {
        std::lock_guard lock(budget_->mutex_);
        // An evicted slot is no longer linked; unlinking it again would count held_ down twice.
        if (slot_->linked) {
            budget_->unlink(*slot_);
            dropped = std::move(slot_->close);
        }
    }
    budget_ = nullptr;
}

void ConnectionBudget::Ticket::prove() {
    proven_ = true;
    leave();
}

void ConnectionBudget::Ticket::active() {
    if (!budget_ || !slot_) return;
    std::lock_guard lock(budget_->mutex_);
    if (!slot_->linked) return;
    budget_->unlink(*slot_);
    budget_->append(*slot_);
}

void ConnectionBudget::Ticket::checking(bool waiting) {
    if (!budget_ || !slot_) return;
    std::lock_guard lock(budget_->mutex_);
    // Repeating the same state returns here, so it does not move the connection to the end of its
    // line.
    if (!slot_->linked || slot_->checking == waiting) return;
    budget_->unlink(*slot_);
    // Set before append(), which picks the ring by this flag.
    slot_->checking = waiting;
    budget_->append(*slot_);
}

std::optional<CancellationToken> ConnectionBudget::Ticket::closing() const {
    if (!slot_) return std::nullopt;
    return slot_->closing;
}

ConnectionBudget::ConnectionBudget(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      ring_(std::make_unique<Slot>()),
      checking_(std::make_unique<Slot>()) {}

ConnectionBudget::~ConnectionBudget() = default;

void ConnectionBudget::unlink(Slot& slot) {
    slot.previous->next = slot.next;
    slot.next->previous = slot.previous;
    // Pointing the slot back at itself leaves no link into a ring it has left.
    slot.previous = slot.next = &slot;
    slot.linked = false;
    --held_;
}

void ConnectionBudget::append(Slot& slot) {
    Slot& sentinel = slot.checking ? *checking_ : *ring_;
    // The sentinel's previous is the tail. With A alone in the ring, adding B gives sentinel, A,
    // B, sentinel, and A stays first to be closed.
    slot.previous = sentinel.previous;
    slot.next = &sentinel;
    sentinel.previous->next = &slot;
    sentinel.previous = &slot;
    slot.linked = true;
    ++held_;
}

ConnectionBudget::Ticket ConnectionBudget::admit(Close close) {
    auto slot = std::make_unique<Slot>();
    slot->close = std::move(close);
    Close evicted;
    std::optional<CancellationToken> evicted_closing;
    {
        std::lock_guard lock(mutex_);
        if (held_ >= capacity_) {
            // The sentinel following itself means that ring is empty. As held_ is at least 1 here,
            // the checking ring then has a slot.
            Slot& longest_idle = ring_->next != ring_.get() ? *ring_->next : *checking_->next;
            unlink(longest_idle);
            // Taken out under the lock, because the evicted ticket may destroy its slot as soon as
            // the lock is released.
            evicted = std::move(longest_idle.close);
            evicted_closing = longest_idle.closing;
            ++closed_for_room_;
        }
        append(*slot);
    }
    if (evicted_closing) {
        // A flood keeps the budget full as long as it likes: a few lines a minute, then a
        // count.
        if (refusal_warning_due("http", "connections closed to make room")) {
            static const auto logger = component_logger("http");
            logger->warn(
                "{} connections that have shown neither the device token nor the owner's "
                "account are open: the one idle longest is closed to make room",
                capacity_);
        }
        // Both calls run after the lock is released, so what they trigger may use the budget again
        // without deadlock.
        evicted_closing->cancel();
        if (evicted) evicted();
    }
    return Ticket(this, std::move(slot));
}

std::size_t ConnectionBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::uint64_t ConnectionBudget::closed_for_room() const {
    std::lock_guard lock(mutex_);
    return closed_for_room_;
}

ConnectionBudget& connection_budget() {
    // Never destroyed: connections may still hold tickets while the process ends.
    static ConnectionBudget* const budget =
        new ConnectionBudget(connection_budget_size(platform::descriptor_limit()));
    return *budget;
}

}  // namespace tarnwick
