// Windows stop signals: a console control handler that takes Ctrl+C from the first line of
// main; one that comes before the watch starts is kept for it.
#include "platform/stop_signals.h"

#include <windows.h>

#include <utility>

#include "platform/stop_signals_internal.h"

namespace tarnwick::platform {

namespace {

// Runs on a thread the system starts for each console event.
BOOL WINAPI console_control(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    deliver_stop_signal();
    return TRUE;
}

}  // namespace

void hold_stop_signals() {
    ::SetConsoleCtrlHandler(console_control, TRUE);
}

void watch_stop_signals(std::function<void()> on_stop) {
    (void)set_stop_watch(std::move(on_stop));
}

}  // namespace tarnwick::platform
