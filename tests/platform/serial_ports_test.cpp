// The serial-port listing read from a /sys/class/tty-like folder.
#include "platform/serial.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

TEST(TtyPortsIn, ListsEntriesBackedByADeviceSortedUnderDev) {
    test::TempDir dir;
    const auto root = dir / "class-tty";
    for (const char* name : {"ttyUSB0", "ttyS1", "tty0", "ttyACM0", "console"})
        std::filesystem::create_directories(root / name);
    // Only these three get a "device" entry, so tty0 and console must be left out of the result.
    for (const char* name : {"ttyUSB0", "ttyS1", "ttyACM0"})
        std::filesystem::create_directories(root / name / "device");
    // The names were created in another order, so the sorting shows: A comes before S, and S
    // before U. A missing folder gives an empty list, not an error.
    EXPECT_EQ(tty_ports_in(root, "/dev"),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyUSB0"}));
    EXPECT_TRUE(tty_ports_in(dir / "absent").empty());
}

}  // namespace
}  // namespace tarnwick::platform
