// What the agent process asks of its platform at start: where libraries are looked up, tying
// every future child to the agent's life, the service control dispatcher, its own environment and
// process id, and listener options.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

/// Limits where libraries loaded by name are looked up to the system's own folder (Windows:
/// not the program's folder, the working folder or PATH, where another account may put one);
/// nothing to do elsewhere. Call it first in `main`, before anything loads a library.
void limit_library_search();

/// Arranges that every child process the agent starts from now on ends when the agent ends,
/// however it ends (a kill-on-close job object on Windows; a child subreaper with a keeper
/// process elsewhere). Returns the start-up log lines that describe the outcome. Call it on
/// the main thread before any other thread exists.
std::vector<std::string> create_child_reaper_job();

/// Ends every process the agent started and everything they started, detached ones
/// included, at a graceful stop (POSIX; on Windows the job does it when the agent ends).
void end_child_processes();

/// Offers the process to the service control manager as `service_name`; blocks until the
/// service stops and returns true, or returns false at once when the process is not
/// started as a service (always, where there is no service control manager).
bool run_service_dispatcher(std::string_view service_name,
                            std::function<void(std::vector<std::string>)> service_main);

/// Sets a variable in the agent's own environment, inherited by children started later.
void set_process_env(const std::string& name, const std::string& value);

/// The agent's own process id.
std::uint32_t current_process_id();

/// Whether listeners set SO_REUSEADDR (wanted on POSIX for quick restarts; on Windows it
/// would let another program take the port).
extern const bool LISTENER_REUSE_ADDRESS;

}  // namespace tarnwick::platform
