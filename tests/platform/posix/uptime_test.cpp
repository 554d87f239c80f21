// The system uptime agrees with the kernel's own account in /proc/uptime.
#include "platform/uptime.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarnwick::platform {
namespace {

TEST(SystemUptime, MatchesProcUptimeInMilliseconds) {
    double proc_seconds = 0;
    std::ifstream("/proc/uptime") >> proc_seconds;
    auto uptime = system_uptime_ms();
    ASSERT_TRUE(uptime.has_value()) << uptime.error().text();
    ASSERT_GT(proc_seconds, 0);
    // Both count from the boot; a generous margin covers the time between the two reads.
    const double ms = static_cast<double>(*uptime);
    EXPECT_NEAR(ms, proc_seconds * 1000, 60'000);
}

}  // namespace
}  // namespace tarnwick::platform
