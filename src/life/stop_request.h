// The process's stop request: the stop signals (SIGINT and SIGTERM; Ctrl+C on Windows), held
// back from the first line of main, cancel it once they are taken, whatever start-up is doing
// then. The server's watcher turns it into the graceful stop; a start that has not reached
// its server yet goes there and stops at once.
#pragma once

#include "async/cancellation.h"

namespace tarnwick {

/// Cancelled by the first stop signal the process takes; never otherwise.
const CancellationToken& stop_request();

/// Takes the stop signals held back since the first line of main (platform::hold_stop_signals),
/// one that came already among them: each cancels stop_request(). Once, on the main thread,
/// after the child-reaper job is made.
void take_stop_signals();

}  // namespace tarnwick
