// The ping argument forms of both platforms.
#include "platform/process_control.h"

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

// Both builders are plain functions callable on either platform, so one run checks both forms. The
// Windows form gives the wait in milliseconds and the POSIX form in seconds: 5 becomes "5000" and
// "5".
TEST(PingArgs, Table) {
    struct Case {
        std::uint32_t secs;
        std::vector<std::string> windows;
        std::vector<std::string> posix;
    };
    const Case cases[] = {
        {1, {"-n", "1", "-w", "1000", "10.0.0.1"}, {"-c", "1", "-W", "1", "10.0.0.1"}},
        {5, {"-n", "1", "-w", "5000", "10.0.0.1"}, {"-c", "1", "-W", "5", "10.0.0.1"}},
        {60, {"-n", "1", "-w", "60000", "10.0.0.1"}, {"-c", "1", "-W", "60", "10.0.0.1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ping_args_windows("10.0.0.1", c.secs), c.windows) << c.secs;
        EXPECT_EQ(ping_args_posix("10.0.0.1", c.secs), c.posix) << c.secs;
    }
    // ping_args must equal one of the two forms; which one depends on the platform, so the test
    // accepts either.
    const auto here = ping_args("example.org", 2);
    EXPECT_TRUE(here == ping_args_windows("example.org", 2) ||
                here == ping_args_posix("example.org", 2));
}

}  // namespace
}  // namespace tarnwick::platform
