// POSIX has no service control manager: a service can neither register nor report.
#include "platform/service.h"

namespace tarnwick::platform {

namespace {
constexpr const char* NO_SCM = "there is no service control manager on this system";
}  // namespace

Result<ServiceStatusHandle> register_service_control_handler(std::string_view,
                                                             ServiceControlHandler) {
    return fail(NO_SCM);
}

Result<void> set_service_status(ServiceStatusHandle, const ServiceStatus&) {
    return fail(NO_SCM);
}

}  // namespace tarnwick::platform
