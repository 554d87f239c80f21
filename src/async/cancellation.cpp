// Cancellation tokens: shared state, callbacks and parent-child links.
#include "async/cancellation.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnwick {

struct CancellationToken::State {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    // Set with `cancelled`, before it: the cancel was the agent's stop.
    std::atomic<bool> by_stop{false};
    // Set under the mutex, and only while `cancelled` is not: the two exclude each other.
    std::atomic<bool> change_begun{false};
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    // A child's registration with its parent, dropped when the child goes so that a
    // long-lived parent does not collect callbacks of children that no longer exist.
    std::weak_ptr<State> parent;
    std::uint64_t parent_callback = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (auto p = parent.lock()) remove(*p, parent_callback);
    }

    static void cancel(State& state, bool stop) {
        std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
        {
            std::lock_guard lock(state.mutex);
            if (state.cancelled.load(std::memory_order_relaxed)) return;
            state.by_stop.store(stop, std::memory_order_relaxed);
            state.cancelled.store(true, std::memory_order_release);
            run.swap(state.callbacks);
        }
        // Outside the lock: a callback may cancel other tokens or register new callbacks.
        for (auto& [id, callback] : run) {
            try {
                callback();
            } catch (...) {
                // A failing callback must not keep the others from running.
            }
        }
    }

    static void remove(State& state, std::uint64_t id) {
        std::function<void()> dropped;
        std::lock_guard lock(state.mutex);
        for (auto it = state.callbacks.begin(); it != state.callbacks.end(); ++it) {
            if (it->first == id) {
                // Destroyed after the lock is released: it may own the last reference to
                // state that locks this mutex in its destructor.
                dropped = std::move(it->second);
                state.callbacks.erase(it);
                break;
            }
        }
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    State::cancel(*state_, false);
}

void CancellationToken::cancel_for_stop() const {
    State::cancel(*state_, true);
}

bool CancellationToken::is_cancelled() const {
    return state_->cancelled.load(std::memory_order_acquire);
}

bool CancellationToken::cancelled_by_stop() const {
    return is_cancelled() && state_->by_stop.load(std::memory_order_relaxed);
}

CancellationToken CancellationToken::child() const {
    auto child_state = std::make_shared<State>();
    std::weak_ptr<State> weak = child_state;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled.load(std::memory_order_relaxed)) {
            child_state->by_stop.store(state_->by_stop.load(std::memory_order_relaxed),
                                       std::memory_order_relaxed);
            child_state->cancelled.store(true, std::memory_order_release);
        } else {
            std::uint64_t id = state_->next_id++;
            // Runs inside the parent's cancel, which has set the parent's cause already.
            State* parent = state_.get();
            state_->callbacks.emplace_back(id, [weak, parent] {
                if (auto c = weak.lock())
                    State::cancel(*c, parent->by_stop.load(std::memory_order_relaxed));
            });
            child_state->parent = state_;
            child_state->parent_callback = id;
        }
    }
    return CancellationToken(std::move(child_state));
}

std::uint64_t CancellationToken::on_cancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load(std::memory_order_relaxed)) {
            std::uint64_t id = state_->next_id++;
            state_->callbacks.emplace_back(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

void CancellationToken::remove_callback(std::uint64_t id) const {
    if (id != 0) State::remove(*state_, id);
}

bool CancellationToken::begin_change() const {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load(std::memory_order_relaxed)) return false;
    state_->change_begun.store(true, std::memory_order_release);
    return true;
}

bool CancellationToken::change_begun() const {
    return state_->change_begun.load(std::memory_order_acquire);
}

}  // namespace tarnwick
