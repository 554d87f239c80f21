// The device's CPU times and physical memory status, as the vitals sampler reads them: one
// reader interface with the system's own reader behind it, and the /proc reader (used by
// the POSIX build) that takes any folder laid out like /proc, so that tests can hand it
// fixture files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace tarnwick::platform {

/// Cumulative CPU time of all processors since boot. Only differences between two readings
/// mean anything; the unit is the system's own (100 ns on Windows, clock ticks on POSIX).
struct CpuTimes {
    std::uint64_t idle = 0;
    /// Kernel time, idle time included (as GetSystemTimes counts it).
    std::uint64_t kernel = 0;
    std::uint64_t user = 0;

    bool operator==(const CpuTimes&) const = default;
};

/// Installed and available physical memory, in bytes.
struct MemoryStatus {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;

    bool operator==(const MemoryStatus&) const = default;
};

/// Where the sampler gets its readings. Calls are quick and may be made on a worker thread.
class SystemLoadReader {
  public:
    virtual ~SystemLoadReader() = default;
    /// The current CPU times; none when the system does not give them.
    virtual std::optional<CpuTimes> cpu_times() = 0;
    /// The current memory status; none when the system does not give it.
    virtual std::optional<MemoryStatus> memory_status() = 0;
};

/// The reader of this system (GetSystemTimes and GlobalMemoryStatusEx on Windows, /proc on
/// POSIX).
std::shared_ptr<SystemLoadReader> system_load_reader();

/// A reader of the files "stat" and "meminfo" in `proc_root`, a folder laid out like /proc.
std::shared_ptr<SystemLoadReader> proc_load_reader(std::filesystem::path proc_root);

/// The CPU times of the first "cpu" line of /proc/stat text: idle = idle + iowait;
/// kernel = system + irq + softirq + idle + iowait; user = user + nice + steal. Fields the
/// line does not have count as 0; none when there is no such line or it has fewer than the
/// four oldest fields.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

/// MemTotal and MemAvailable of /proc/meminfo text, in bytes; none when either is missing.
std::optional<MemoryStatus> parse_proc_meminfo(std::string_view text);

}  // namespace tarnwick::platform
