// POSIX stop signals: blocked in every thread and taken by sigwait on a thread of their own.
#include "platform/stop_signals.h"

#include <pthread.h>

#include <csignal>
#include <exception>
#include <thread>
#include <utility>

#include "platform/stop_signals_internal.h"

namespace tarnwick::platform {

namespace {

sigset_t stop_signal_set() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    return set;
}

[[noreturn]] void take_signals(sigset_t set) {
    for (;;) {
        int taken = 0;
        if (::sigwait(&set, &taken) == 0) deliver_stop_signal();
    }
}

}  // namespace

void hold_stop_signals() {
    const sigset_t set = stop_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_stop_signals(std::function<void()> on_stop) {
    if (!set_stop_watch(std::move(on_stop))) return;
    const sigset_t set = stop_signal_set();
    try {
        std::thread(take_signals, set).detach();
    } catch (const std::exception&) {
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

}  // namespace tarnwick::platform
