// POSIX system uptime: CLOCK_BOOTTIME, which keeps counting while the machine sleeps.
#include <time.h>

#include <cerrno>

#include "platform/uptime.h"

namespace tarnwick::platform {

Result<std::uint64_t> system_uptime_ms() {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return fail(Error::from_errno(errno));
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

}  // namespace tarnwick::platform
