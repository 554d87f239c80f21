// The Windows service host.
#include "agent/winmain.h"

#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/runtime.h"
#include "files/paths.h"
#include "files/startup_log.h"
#include "life/run_journal.h"

namespace tarnwick {

// Only the Running report lists accepted controls: Windows sends a service just the controls its
// last status accepts, so without them no stop or shutdown request would reach the handler.
platform::ServiceStatus service_status(ServiceReport report) {
    platform::ServiceStatus s;
    s.service_type = SERVICE_TYPE_OWN_PROCESS;
    switch (report) {
        case ServiceReport::Running:
            s.current_state = SERVICE_STATE_RUNNING;
            s.controls_accepted = SERVICE_ACCEPTS_STOP_AND_SHUTDOWN;
            break;
        case ServiceReport::Stopped:
            s.current_state = SERVICE_STATE_STOPPED;
            break;
        case ServiceReport::StoppedAfterFailure:
            s.current_state = SERVICE_STATE_STOPPED;
            // This code tells Windows to read the service-specific exit code; without it the 1
            // below would be ignored.
            s.win32_exit_code = WIN32_SERVICE_SPECIFIC_ERROR;
            s.service_specific_exit_code = 1;
            break;
    }
    return s;
}

// The flag is never cleared, so a stop sent before anyone waits is still seen, and sending twice
// changes nothing.
void StopChannel::send() {
    {
        // The lock ends before the notification, so a woken waiter need not block on a mutex the
        // sender still holds.
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    sent_.notify_all();
}

void StopChannel::wait() {
    std::unique_lock lock(mu_);
    sent_.wait(lock, [this] { return stopped_; });
}

// Returns true once a stop was sent, at once if it came earlier, and false when the timeout passes
// first.
bool StopChannel::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return sent_.wait_for(lock, timeout, [this] { return stopped_; });
}

// Runs on the system's control call, so it only raises the stop signal and returns; service_main,
// woken by it, does the closing work and reports Stopped.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*,
                                      StopChannel& stop) {
    if (control == SERVICE_CONTROL_CODE_STOP || control == SERVICE_CONTROL_CODE_SHUTDOWN) {
        stop.send();
        return WIN32_NO_ERROR;
    }
    return WIN32_CALL_NOT_IMPLEMENTED;
}

// Only the first process argument counts; the parameters given to the service's start play no part
// in the choice.
std::filesystem::path service_config_path(const std::vector<std::string>& process_args) {
    if (!process_args.empty()) return process_args.front();
    return default_config_path();
}

void service_main(std::vector<std::string> start_parameters,
                  const std::vector<std::string>& process_args) {
    (void)start_parameters;
    // Shared with the handler, which the system may call until the process ends.
    auto stop = std::make_shared<StopChannel>();
    auto status = platform::register_service_control_handler(
        SERVICE_NAME, [stop](std::uint32_t control, std::uint32_t event_type, void* data) {
            return service_control_handler(control, event_type, data, *stop);
        });
    if (!status) {
        startup_notice(fmt::format("ERROR: failed to register service control handler: {}",
                                   status.error().message));
        return;
    }
    if (auto r = platform::set_service_status(*status, service_status(ServiceReport::Running));
        !r) {
        startup_notice(fmt::format("ERROR: failed to report RUNNING: {}", r.error().message));
        return;
    }
    auto config_path = service_config_path(process_args);
    try {
        // The thread is detached and outlives this block, so it gets its own path and a copy of
        // the status handle, with no reference into this frame.
        std::thread(service_runtime_thread, std::move(config_path), *status).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
    stop->wait();
    // The service's stop is an ordinary one: the next start reads a clean exit.
    (void)mark_clean_exit(data_dir(), GRACEFUL_STOP_REASON);
    (void)platform::set_service_status(*status, service_status(ServiceReport::Stopped));
}

void service_runtime_thread(std::filesystem::path config_path,
                            platform::ServiceStatusHandle status) {
    auto runtime = AsyncRuntime::create();
    // Holds the creation error, or a success that the next line replaces with the outcome of the
    // run, so a single check below covers both.
    Result<void> ran = runtime ? Result<void>{} : fail(runtime.error());
    if (runtime) ran = runtime->run(async_main(prepare_start(runtime->context(), config_path)));
    if (!ran) {
        startup_notice(fmt::format("ERROR: failed to create the service's async runtime: {}",
                                   ran.error().message));
        (void)platform::set_service_status(status,
                                           service_status(ServiceReport::StoppedAfterFailure));
    }
}

}  // namespace tarnwick
