// Win32 service control handler registration and status reports.
#include "platform/service.h"

#include <windows.h>

#include <memory>

#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace {

// Connects a service to the system's control manager: one function registers the handler for
// control requests, the other reports state. Registration puts the handler on the heap and passes
// its address as the context; the trampoline casts that pointer back for each control and returns
// the handler's result to the system. Register first, as status reports need the handle it
// returns.
DWORD WINAPI control_trampoline(DWORD control, DWORD event_type, LPVOID event_data,
                                LPVOID context) {
    return (*static_cast<ServiceControlHandler*>(context))(control, event_type, event_data);
}

}  // namespace

Result<ServiceStatusHandle> register_service_control_handler(std::string_view service_name,
                                                             ServiceControlHandler handler) {
    // The system may call the handler until the process ends: it is never freed.
    auto* context = new ServiceControlHandler(std::move(handler));
    SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(win32::to_wide(service_name).c_str(),
                                                              control_trampoline, context);
    if (h == nullptr) {
        // Read before the delete, which may change the thread's last-error value.
        Error e = win32::last_error();
        delete context;
        return fail(e);
    }
    return reinterpret_cast<ServiceStatusHandle>(h);
}

Result<void> set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
    SERVICE_STATUS s{};
    s.dwServiceType = status.service_type;
    s.dwCurrentState = status.current_state;
    s.dwControlsAccepted = status.controls_accepted;
    s.dwWin32ExitCode = status.win32_exit_code;
    // The system ignores this code unless dwWin32ExitCode is ERROR_SERVICE_SPECIFIC_ERROR.
    s.dwServiceSpecificExitCode = status.service_specific_exit_code;
    s.dwCheckPoint = status.checkpoint;
    s.dwWaitHint = status.wait_hint;
    if (!::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &s))
        return fail(win32::last_error());
    return {};
}

}  // namespace tarnwick::platform
