// async/: the async helpers every folder may use: cancellation tokens (this header) and their
// awaitable wait, the blocking pool, the async mutex, bounded channels and broadcasts. It
// includes nothing of the agent's own.
//
// Cancellation tokens with children. A token is a shared handle: copies share one state,
// cancel() is safe from any thread and idempotent, and cancelling a token cancels every child
// made from it (children made after the cancel start cancelled). The work a token stops may
// mark its point of no return on it (a change has begun): whoever races that work against the
// token then waits for its end instead of cutting it off. A cancel may be the agent's stop:
// the tokens it reaches remember that, so that what they cut off can say why. Asio-free; the
// awaitable wait lives in cancellation_asio.h.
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
    /// Cancels this token and all its children as the agent's stop does: the work they end
    /// was cut off by the stop, not called off (cancelled_by_stop).
    void cancel_for_stop() const;
    bool is_cancelled() const;
    /// Whether the first cancel to reach this token was a stop's (its own or a parent's); a
    /// token cancelled before the stop came keeps its own cause.
    bool cancelled_by_stop() const;
    /// A token cancelled when this one is (but not the other way round).
    CancellationToken child() const;

    /// Registers a callback run once when the token is cancelled (at once, on this thread,
    /// when it already is). The returned id removes it with remove_callback.
    std::uint64_t on_cancel(std::function<void()> callback) const;
    void remove_callback(std::uint64_t id) const;

    /// Marks the point of no return of the work this token stops: a change has begun, and a
    /// cancel that comes later no longer cuts that work off. False, and nothing marked, when
    /// the token is cancelled already: then the change must not begin.
    bool begin_change() const;
    /// Whether begin_change marked this token (before any cancel).
    bool change_begun() const;

    struct State;

  private:
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick
