// Fatal-error reporting.
#include "life/panic.h"

#include <exception>
#include <typeinfo>

#include "files/startup_log.h"

namespace tarnwick {

namespace {
// Logs a fatal exception before the process ends: install_startup_panic_hook saves the old
// terminate handler here, and on_terminate reports first, then hands over to it.
std::terminate_handler g_previous = nullptr;

[[noreturn]] void on_terminate() {
    std::string description = "terminate called";
    if (std::current_exception())
        description = "uncaught exception: " + describe_current_exception();
    report_panic(description);
    if (g_previous) g_previous();
    std::abort();
}
}  // namespace

std::string describe_current_exception() {
    try {
        // Rethrows the current exception to learn its type; with none being handled, this would
        // call std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void report_panic(std::string_view description) {
    startup_log("PANIC: " + std::string(description));
}

void install_startup_panic_hook() {
    g_previous = std::set_terminate(on_terminate);
}

}  // namespace tarnwick
