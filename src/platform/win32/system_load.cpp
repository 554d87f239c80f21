// Win32 CPU and memory readings: GetSystemTimes and GlobalMemoryStatusEx.
#include <windows.h>

#include "platform/system_load.h"

namespace tarnwick::platform {

namespace {

// Reads CPU times and physical memory afresh on each call, with no state kept between calls; a
// failed reading gives nullopt. The halves of a FILETIME are joined into one count: high 1 and low
// 5 give 4294967301.
std::uint64_t ticks_of(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

class Win32LoadReader final : public SystemLoadReader {
  public:
    std::optional<CpuTimes> cpu_times() override {
        FILETIME idle{};
        FILETIME kernel{};
        FILETIME user{};
        if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
        // Kernel time includes idle time here, so busy time is kernel + user - idle.
        return CpuTimes{.idle = ticks_of(idle), .kernel = ticks_of(kernel), .user = ticks_of(user)};
    }

    std::optional<MemoryStatus> memory_status() override {
        MEMORYSTATUSEX status{};
        // The call fails unless the size is set first.
        status.dwLength = sizeof status;
        if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
        return MemoryStatus{.total_bytes = status.ullTotalPhys,
                            .available_bytes = status.ullAvailPhys};
    }
};

}  // namespace

std::shared_ptr<SystemLoadReader> system_load_reader() {
    return std::make_shared<Win32LoadReader>();
}

}  // namespace tarnwick::platform
