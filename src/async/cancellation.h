// async/: the async helpers every folder may use: cancellation tokens (this header) and their
// awaitable wait, the blocking pool, the async mutex, bounded channels and broadcasts. It
// includes nothing of the agent's own.
//
// Cancellation tokens with children. A token is a shared handle: copies share one state,
// cancel() is safe from any thread and idempotent, and cancelling a token cancels every child
// made from it (children made after the cancel start cancelled). Asio-free; the awaitable
// wait lives in cancellation_asio.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tarnwick {

class CancellationToken {
public:
    /// A new, independent token.
    CancellationToken();

    /// Cancels this token and all its children; callbacks run on the calling thread.
    void cancel() const;
    bool is_cancelled() const;
    /// A token cancelled when this one is (but not the other way round).
    CancellationToken child() const;

    /// Registers a callback run once when the token is cancelled (at once, on this thread,
    /// when it already is). The returned id removes it with remove_callback.
    std::uint64_t on_cancel(std::function<void()> callback) const;
    void remove_callback(std::uint64_t id) const;

    struct State;

private:
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick
