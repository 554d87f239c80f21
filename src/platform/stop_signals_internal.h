// What the platforms' stop signals share: the watch that a stop signal is handed to, and the
// one kept until the watch starts.
#pragma once

#include <functional>

namespace tarnwick::platform {

/// Hands one stop signal to the watch's `on_stop`, or keeps it for the watch when none has
/// started. Safe from any thread.
void deliver_stop_signal();

/// Makes `on_stop` the watch's, handing it a stop signal kept meanwhile; true the first time.
bool set_stop_watch(std::function<void()> on_stop);

}  // namespace tarnwick::platform
