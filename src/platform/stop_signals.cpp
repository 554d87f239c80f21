// The watch of the stop signals, the same on every platform.
#include "platform/stop_signals_internal.h"

#include <mutex>
#include <utility>

namespace tarnwick::platform {

namespace {

struct Watch {
    std::mutex mutex;
    std::function<void()> on_stop;
    bool started = false;
    // A stop signal came before the watch started.
    bool kept = false;
};

Watch& watch() {
    // Never destroyed: a signal may come while the process ends.
    static auto* state = new Watch();
    return *state;
}

}  // namespace

void deliver_stop_signal() {
    std::function<void()> on_stop;
    {
        std::lock_guard lock(watch().mutex);
        if (!watch().on_stop) {
            watch().kept = true;
            return;
        }
        on_stop = watch().on_stop;
    }
    on_stop();
}

bool set_stop_watch(std::function<void()> on_stop) {
    bool first = false;
    bool kept = false;
    {
        std::lock_guard lock(watch().mutex);
        watch().on_stop = on_stop;
        first = !std::exchange(watch().started, true);
        kept = std::exchange(watch().kept, false);
    }
    if (kept) on_stop();
    return first;
}

}  // namespace tarnwick::platform
