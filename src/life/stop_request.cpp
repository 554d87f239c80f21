// The process's stop request.
#include "life/stop_request.h"

#include "platform/stop_signals.h"

namespace tarnwick {

const CancellationToken& stop_request() {
    // Never destroyed: the signal thread may cancel it while the process ends.
    static const auto* token = new CancellationToken();
    return *token;
}

void take_stop_signals() {
    platform::watch_stop_signals([] { stop_request().cancel(); });
}

}  // namespace tarnwick
