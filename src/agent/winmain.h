// The Windows service host: the service entry that the dispatcher calls, its control
// handler, the status reports it makes and the thread that runs the async main body. The
// service's stop is not graceful: on Stop or Shutdown the host reports stopped and returns,
// and the process ends with the runtime still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service.h"

namespace tarnwick {

/// Service type of the reports: a service in a process of its own.
inline constexpr std::uint32_t SERVICE_TYPE_OWN_PROCESS = 0x10;
/// Service states.
inline constexpr std::uint32_t SERVICE_STATE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_STATE_RUNNING = 4;
/// Controls the running service accepts: Stop and Shutdown.
inline constexpr std::uint32_t SERVICE_ACCEPTS_STOP_AND_SHUTDOWN = 1 | 4;
/// Control codes.
inline constexpr std::uint32_t SERVICE_CONTROL_CODE_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_CODE_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_CODE_SHUTDOWN = 5;
/// Win32 results.
inline constexpr std::uint32_t WIN32_NO_ERROR = 0;
inline constexpr std::uint32_t WIN32_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::uint32_t WIN32_SERVICE_SPECIFIC_ERROR = 1066;

/// The host's status reports.
enum class ServiceReport { Running, Stopped, StoppedAfterFailure };

/// The status fields of one report.
platform::ServiceStatus service_status(ServiceReport report);

/// One-way channel of empty messages from the control handler to the service entry.
class StopChannel {
  public:
    /// Sends one message; never fails.
    void send();
    /// Blocks until a message has been sent.
    void wait();
    /// Waits at most `timeout` for a message; true when one has been sent.
    bool wait_for(std::chrono::milliseconds timeout);

  private:
    std::mutex mu_;
    std::condition_variable sent_;
    bool stopped_ = false;
};

/// Decodes one control: Stop and Shutdown send on `stop` and answer NO_ERROR (0); every other
/// control, Interrogate included, answers ERROR_CALL_NOT_IMPLEMENTED (120).
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type,
                                      void* event_data, StopChannel& stop);

/// The service's configuration path: the process's first argument after the program name,
/// taken verbatim, else the default configuration path.
std::filesystem::path service_config_path(const std::vector<std::string>& process_args);

/// The service entry: registers the control handler, reports running, starts the runtime
/// thread and waits for Stop or Shutdown, then reports stopped. `start_parameters` are the
/// arguments the service control manager passes (not used); `process_args` are the process's
/// own arguments after the program name.
void service_main(std::vector<std::string> start_parameters,
                  const std::vector<std::string>& process_args);

/// Runs the async main body with `config_path` on a runtime of its own; when the runtime
/// cannot be built, reports the service stopped with the service-specific exit code 1.
void service_runtime_thread(std::filesystem::path config_path,
                            platform::ServiceStatusHandle status);

}  // namespace tarnwick
