// Fatal-error reporting: every exception that escapes (the process's panics), and every
// one that a guard catches on someone's behalf, leaves a "PANIC: {}" line in startup.log.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

/// A description of the exception being handled (call inside a catch block).
std::string describe_current_exception();

/// Appends "PANIC: {description}" to startup.log.
void report_panic(std::string_view description);

/// Installs the process-wide hook: an exception that ends the process is reported with
/// report_panic before the previous handler's report.
void install_startup_panic_hook();

}  // namespace tarnwick
