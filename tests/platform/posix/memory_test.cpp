// Releasing free heap memory gives freed pages back to the system.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace tarnwick::platform {
namespace {

/// Resident bytes of this process, from /proc/self/statm.
std::uint64_t resident_bytes() {
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    std::ifstream("/proc/self/statm") >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ReleaseFreeMemory, GivesFreedHeapPagesBack) {
    // Blocks small enough to come from the heap rather than a mapping of their own; the last
    // one stays, so the freed ones lie below it and freeing alone cannot shrink the heap.
    constexpr std::size_t BLOCK = 64 * 1024;
    constexpr std::size_t COUNT = 512;
    std::vector<char*> blocks;
    for (std::size_t i = 0; i < COUNT; ++i) {
        auto* block = static_cast<char*>(std::malloc(BLOCK));
        ASSERT_TRUE(block);
        std::memset(block, 'x', BLOCK);
        blocks.push_back(block);
    }
    for (std::size_t i = 0; i + 1 < COUNT; ++i) std::free(blocks[i]);
    const std::uint64_t before = resident_bytes();
    release_free_memory();
    const std::uint64_t after = resident_bytes();
    std::free(blocks.back());
    EXPECT_LT(after + BLOCK * COUNT / 2, before) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace tarnwick::platform
