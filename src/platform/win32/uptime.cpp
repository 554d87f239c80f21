// Win32 system uptime: the tick count, which keeps counting while the machine sleeps.
#include <windows.h>

#include "platform/uptime.h"

namespace tarnwick::platform {

Result<std::uint64_t> system_uptime_ms() {
    return static_cast<std::uint64_t>(::GetTickCount64());
}

}  // namespace tarnwick::platform
