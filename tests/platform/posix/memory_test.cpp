// Releasing free heap memory gives freed pages back to the system; releasing start-up pages
// drops clean file pages from the resident set and keeps every page the process wrote.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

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

/// Resident kB of this process's mapping that begins at `start`, from /proc/self/smaps.
std::uint64_t mapping_resident_kb(const void* start) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool in_mapping = false;
    while (std::getline(smaps, line)) {
        unsigned long long from = 0;
        unsigned long long to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) {
            in_mapping = from == reinterpret_cast<std::uintptr_t>(start);
            continue;
        }
        unsigned long long kb = 0;
        if (in_mapping && std::sscanf(line.c_str(), "Rss: %llu", &kb) == 1) return kb;
    }
    return 0;
}

TEST(ReleaseStartUpPages, DropsCleanFilePagesAndKeepsWrittenOnes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::size_t PAGES = 64;
    const std::size_t length = PAGES * page;
    const auto path = std::filesystem::path(::testing::TempDir()) /
                      ("release_pages_" + std::to_string(::getpid()) + ".bin");
    {
        std::ofstream out(path, std::ios::binary);
        std::vector<char> bytes(length);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        out.write(bytes.data(), static_cast<std::streamsize>(length));
    }
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);

    // A read-only view that is only read: its pages are the file's own.
    void* clean = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    ASSERT_NE(clean, MAP_FAILED);
    // A view written before it was made read-only, as the loader does with relocations: its
    // written page exists nowhere but in this process.
    void* written = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), 0);
    ASSERT_NE(written, MAP_FAILED);
    static_cast<char*>(written)[0] = '#';
    ASSERT_EQ(::mprotect(written, length, PROT_READ), 0);

    volatile char sum = 0;
    for (std::size_t i = 0; i < length; i += page) sum = sum + static_cast<const char*>(clean)[i];
    const std::uint64_t length_kb = length / 1024;
    ASSERT_EQ(mapping_resident_kb(clean), length_kb);

    release_start_up_pages();

    EXPECT_LT(mapping_resident_kb(clean), length_kb / 2);
    EXPECT_EQ(static_cast<const char*>(written)[0], '#');
    EXPECT_EQ(static_cast<const char*>(clean)[0], 'a');
    EXPECT_EQ(static_cast<const char*>(clean)[length - 1],
              static_cast<char>('a' + (length - 1) % 26));

    ::munmap(clean, length);
    ::munmap(written, length);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace tarnwick::platform
