// Waiting for a CancellationToken from Asio coroutines. The waits complete on the awaiting
// coroutine's executor, whatever thread cancels the token, and they honour Asio's own
// per-operation cancellation (so they can lose a race under awaitable operators).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "async/cancellation.h"

namespace tarnwick {

/// Returns once `token` is cancelled (at once when it already is). When the awaiting
/// operation itself is cancelled through Asio, throws operation_aborted like any Asio wait.
boost::asio::awaitable<void> wait_cancelled(CancellationToken token);

/// Waits `duration` or until `token` is cancelled, whichever comes first: true when the
/// whole duration passed, false when the token was cancelled.
boost::asio::awaitable<bool> sleep_or_cancelled(std::chrono::steady_clock::duration duration,
                                                CancellationToken token);

}  // namespace tarnwick
