// The system's random source.
#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tarnwick::platform {
namespace {

TEST(RandomBytes, FillsBuffersOfAnySize) {
    std::array<unsigned char, 32> a{};
    std::array<unsigned char, 32> b{};
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    // Two 256-bit draws are equal, or all zero, with negligible probability.
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<unsigned char, 32>{}));

    EXPECT_TRUE(random_bytes(std::span<unsigned char>{}));

    std::vector<unsigned char> big(1 << 20, 0);
    ASSERT_TRUE(random_bytes(big));
    // The last kilobyte is filled too, not only the start.
    std::size_t zeros = 0;
    for (std::size_t i = big.size() - 1024; i < big.size(); ++i) zeros += big[i] == 0;
    EXPECT_LT(zeros, 64u);
}

}  // namespace
}  // namespace tarnwick::platform
