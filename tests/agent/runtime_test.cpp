// The async runtime's size: a few workers whatever the machine.
#include "agent/runtime.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(RuntimeWorkerCount, HalfTheHardwareThreadsBetweenTwoAndFour) {
    const struct {
        unsigned hardware;
        unsigned workers;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 2}, {6, 3}, {8, 4}, {16, 4}, {128, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(runtime_worker_count(c.hardware), c.workers) << c.hardware << " hardware threads";
}

}  // namespace
}  // namespace tarnwick
