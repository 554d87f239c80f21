// Releasing free heap memory gives freed pages back to the system; releasing start-up pages
// drops the program's read-only pages from the resident set and keeps what the loader wrote.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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

/// Resident kB of the read-only mappings of `path` in this process, from /proc/self/smaps.
std::uint64_t read_only_resident_kb(const std::string& path) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool counted = false;
    std::uint64_t total = 0;
    while (std::getline(smaps, line)) {
        unsigned long long from = 0;
        unsigned long long to = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &from, &to, perms) == 3) {
            counted = perms[1] != 'w' && line.size() >= path.size() &&
                      line.compare(line.size() - path.size(), path.size(), path) == 0;
            continue;
        }
        unsigned long long kb = 0;
        if (counted && std::sscanf(line.c_str(), "Rss: %llu", &kb) == 1) total += kb;
    }
    return total;
}

// Constant data that holds addresses: in a position-independent program the loader writes
// them at start and then makes them read-only.
const char* const RELOCATED[] = {"first", "second", "third"};

TEST(ReleaseStartUpPages, DropsProgramPagesAndKeepsWhatTheLoaderWrote) {
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::uint64_t before = read_only_resident_kb(program);
    ASSERT_GT(before, 0u);

    release_start_up_pages();

    EXPECT_LT(read_only_resident_kb(program), before);
    volatile int second = 1;
    EXPECT_STREQ(RELOCATED[second], "second");
    // Calls into libraries still go through their relocated entries.
    EXPECT_EQ(std::string("start") + "-up", "start-up");
}

}  // namespace
}  // namespace tarnwick::platform
