// A service's side of the service control manager: the control handler it registers and the
// status reports it makes. Only the Windows service host uses them; elsewhere there is no
// service control manager and both fail.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "command-core/result.h"

namespace tarnwick::platform {

/// One status report, field for field as the service control manager takes it.
struct ServiceStatus {
    std::uint32_t service_type = 0;
    std::uint32_t current_state = 0;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint = 0;

    bool operator==(const ServiceStatus&) const = default;
};

/// The control handler: control code, event type and event data in, the Win32 result out.
/// Called on the thread inside the service dispatcher.
using ServiceControlHandler =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, void* event_data)>;

/// The handle status reports go through.
using ServiceStatusHandle = std::intptr_t;

/// Registers `handler` as the control handler of the service `service_name`; it stays
/// registered for the life of the process.
Result<ServiceStatusHandle> register_service_control_handler(std::string_view service_name,
                                                             ServiceControlHandler handler);

/// Reports `status` to the service control manager.
Result<void> set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace tarnwick::platform
