// The signals that ask the agent to stop: SIGINT and SIGTERM on POSIX, Ctrl+C on Windows. From
// the first line of `main` they are held back, so that one coming at any moment, before the
// agent watches for it or while it starts up, asks for the graceful stop and never ends the
// process where it stands; once watched, each is reported on a thread of the platform's.
#pragma once

#include <functional>

namespace tarnwick::platform {

/// Holds the stop signals back from here on: POSIX blocks them in the calling thread, and
/// every thread started later inherits that, so they wait as pending; Windows takes Ctrl+C
/// instead of ending the process and keeps it for the watch. Call it first in `main`, before
/// any thread starts.
void hold_stop_signals();

/// Starts watching the held stop signals: `on_stop` runs once for each that comes, one that
/// came already among them, on a thread of the platform's (a thread of the agent's own on
/// POSIX, which sleeps until a signal comes). A later call hands the signals to its `on_stop`
/// instead. The first call comes after the child-reaper job is made (no thread may exist
/// before that), unless the process is about to end. When the watch cannot start the signals
/// are let go, and the system ends the process on one as it would by default.
void watch_stop_signals(std::function<void()> on_stop);

}  // namespace tarnwick::platform
