// The /proc parsers and reader: the CPU time sums of the first "cpu" line, MemTotal and
// MemAvailable in bytes, fixture folders laid out like /proc, and this system's own reader.
#include "platform/system_load.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

constexpr std::string_view STAT =
    "cpu  100 20 30 400 50 6 7 8 9 10\n"
    "cpu0 1 2 3 4 5 6 7 8 9 10\n"
    "intr 12345\n";
constexpr std::string_view MEMINFO =
    "MemTotal:       16384000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    8192000 kB\n"
    "Buffers:           10000 kB\n";

TEST(ProcStat, SumsTheAggregateLine) {
    struct Case {
        std::string_view text;
        std::optional<CpuTimes> expected;
    };
    const Case cases[] = {
        // idle = idle + iowait; kernel = system + irq + softirq + idle + iowait;
        // user = user + nice + steal (guest time is inside user already).
        {STAT, CpuTimes{.idle = 450, .kernel = 493, .user = 128}},
        // An old kernel's four fields.
        {"cpu 1 2 3 4\n", CpuTimes{.idle = 4, .kernel = 7, .user = 3}},
        // The aggregate line need not come first.
        {"btime 1\ncpu\t5 0 5 10\n", CpuTimes{.idle = 10, .kernel = 15, .user = 5}},
        {"cpu0 1 2 3 4\n", std::nullopt},
        {"cpu 1 2 3\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_proc_stat(c.text), c.expected) << c.text;
}

TEST(ProcMeminfo, ReadsTotalAndAvailableInBytes) {
    EXPECT_EQ(parse_proc_meminfo(MEMINFO), (MemoryStatus{.total_bytes = 16384000ull * 1024,
                                                         .available_bytes = 8192000ull * 1024}));
    EXPECT_EQ(parse_proc_meminfo("MemTotal: 100 kB\nMemFree: 50 kB\n"), std::nullopt);
    EXPECT_EQ(parse_proc_meminfo("garbage"), std::nullopt);
}

TEST(ProcLoadReader, ReadsAFixtureFolderAndFailsWithoutIt) {
    test::TempDir dir;
    test::write_file(dir / "stat", std::string(STAT));
    test::write_file(dir / "meminfo", std::string(MEMINFO));
    auto reader = proc_load_reader(dir.path());
    EXPECT_EQ(reader->cpu_times(), parse_proc_stat(STAT));
    EXPECT_EQ(reader->memory_status(), parse_proc_meminfo(MEMINFO));

    auto missing = proc_load_reader(dir / "absent");
    EXPECT_EQ(missing->cpu_times(), std::nullopt);
    EXPECT_EQ(missing->memory_status(), std::nullopt);
}

TEST(SystemLoadReader, ReadsThisSystem) {
    auto reader = system_load_reader();
    const auto first = reader->cpu_times();
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(first->kernel + first->user, 0u);
    EXPECT_LE(first->idle, first->kernel);
    const auto memory = reader->memory_status();
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(memory->total_bytes, 0u);
    EXPECT_LE(memory->available_bytes, memory->total_bytes);
}

}  // namespace
}  // namespace tarnwick::platform
