// The vitals sampler: the busy and memory percentages from injected readings, the first
// sample without a CPU figure, the ring of 240, the JSON form, and the loop's pauses.
#include "life/metrics.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

namespace tarnwick {
namespace {

using platform::CpuTimes;
using platform::MemoryStatus;

// The factors are 64-bit, so 16 * GIB comes to 17,179,869,184 without overflowing 32 bits.
constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;

// Hands out scripted readings in order; the last one repeats.
class ScriptedReader final : public platform::SystemLoadReader {
  public:
    // An empty optional inside a queue plays a failed reading; a queue left empty makes each call
    // fail.
    std::deque<std::optional<CpuTimes>> cpu;
    std::deque<std::optional<MemoryStatus>> memory;

    std::optional<CpuTimes> cpu_times() override { return next(cpu); }
    std::optional<MemoryStatus> memory_status() override { return next(memory); }

  private:
    // The front is copied out and popped only while another entry follows, so reading cannot drain
    // a queue: {A, B} gives A, B, B. A CPU queue that has reached its last entry yields equal
    // counters, which give no busy figure.
    template <class T>
    static std::optional<T> next(std::deque<std::optional<T>>& queue) {
        if (queue.empty()) return std::nullopt;
        auto value = queue.front();
        if (queue.size() > 1) queue.pop_front();
        return value;
    }
};

TEST(CpuBusyPct, FollowsTheDeltas) {
    struct Case {
        CpuTimes previous;
        CpuTimes current;
        std::optional<double> expected;
    };
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // The counters are idle, kernel and user, and kernel time includes idle time. In the first
    // case idle grows by 2, kernel by 2 and user by 1: the total is 3, of which 3 - 2 = 1 was
    // busy, so 33.3. In the capped case max + 1 and max + 2 both become max, so the total stands
    // still.
    const Case cases[] = {
        // Busy 1 of 3 units; 2 of 3; idle throughout; busy throughout.
        {{10, 20, 10}, {12, 22, 11}, 33.3},
        {{10, 20, 10}, {11, 21, 12}, 66.7},
        {{10, 20, 10}, {15, 25, 10}, 0.0},
        {{10, 20, 10}, {10, 20, 14}, 100.0},
        // Idle time that went backwards counts as no idle time.
        {{10, 20, 10}, {5, 25, 10}, 100.0},
        // A total that did not grow gives no figure.
        {{10, 20, 10}, {10, 20, 10}, std::nullopt},
        {{10, 20, 10}, {10, 19, 10}, std::nullopt},
        // Sums are capped instead of wrapping: a capped total cannot grow any more.
        {{0, max, 1}, {0, max, 2}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Exact comparison of doubles works because the percentage is rounded to one decimal.
        EXPECT_EQ(cpu_busy_pct(c.previous, c.current), c.expected)
            << c.current.idle << " " << c.current.kernel << " " << c.current.user;
    }
}

TEST(MemoryReading, GivesPercentAndMegabytes) {
    const auto half =
        memory_reading(MemoryStatus{.total_bytes = 16 * GIB, .available_bytes = 8 * GIB});
    EXPECT_EQ(half.mem_pct, 50.0);
    EXPECT_EQ(half.mem_total_mb, 16384u);
    EXPECT_EQ(half.cpu_pct, std::nullopt);

    // Used memory is the total less what is available: (3 - 2) / 3, rounded to 33.3.
    EXPECT_EQ(memory_reading(MemoryStatus{.total_bytes = 3, .available_bytes = 2}).mem_pct, 33.3);
    // A failed reading and a status without a total both end as empty fields, not as a division by
    // zero.
    for (const auto& none : {std::optional<MemoryStatus>{}, std::optional(MemoryStatus{})}) {
        const auto reading = memory_reading(none);
        EXPECT_EQ(reading.mem_pct, std::nullopt);
        EXPECT_EQ(reading.mem_total_mb, std::nullopt);
    }
}

TEST(Vitals, FirstSampleHasNoCpuFigureAndTheSecondHasOne) {
    auto reader = std::make_shared<ScriptedReader>();
    // The single memory entry repeats for both samples, while the CPU moves on to its second
    // reading.
    reader->cpu = {CpuTimes{10, 20, 10}, CpuTimes{12, 22, 11}};
    reader->memory = {MemoryStatus{.total_bytes = 16 * GIB, .available_bytes = 8 * GIB}};
    std::uint64_t now = 1'000;
    // The clock reads `now` by reference, so assigning to it later moves the sampler's time.
    Vitals vitals(reader, [&] { return now; });

    EXPECT_EQ(vitals.latest(), std::nullopt);
    EXPECT_TRUE(vitals.history().empty());

    // sample() only measures; record() adds the time stamp, stores the result and returns what it
    // stored.
    const auto first = vitals.record(vitals.sample());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(
        *first,
        (VitalsSample{
            .ts_ms = 1'000, .cpu_pct = std::nullopt, .mem_pct = 50.0, .mem_total_mb = 16384}));
    // The missing CPU figure is written as null, so its key is present from the first sample on.
    EXPECT_EQ(serialize_vitals_sample(*first).dump(),
              R"({"cpu_pct":null,"mem_pct":50.0,"mem_total_mb":16384,"ts_ms":1000})");

    now = 31'000;
    const auto second = vitals.record(vitals.sample());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->cpu_pct, 33.3);
    EXPECT_EQ(vitals.latest(), second);
    EXPECT_EQ(vitals.history(), (std::vector{*first, *second}));
}

TEST(Vitals, TheSystemsFirstSampleHasMemoryButNoCpuFigure) {
    Vitals vitals(platform::system_load_reader());
    const auto first = vitals.record(vitals.sample());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->cpu_pct, std::nullopt);
    ASSERT_TRUE(first->mem_pct.has_value());
    // The machine's real load is unknown here, so only its bounds can be checked.
    EXPECT_GT(*first->mem_pct, 0.0);
    EXPECT_LE(*first->mem_pct, 100.0);
    EXPECT_GT(first->mem_total_mb.value_or(0), 0u);
}

TEST(Vitals, AFailedCpuReadingKeepsThePreviousCounters) {
    auto reader = std::make_shared<ScriptedReader>();
    // The failure in the middle must leave {10, 20, 10} as the baseline. The third reading is then
    // 1 busy unit in 3. No memory is scripted, so the CPU figure alone decides whether a reading
    // is worth recording.
    reader->cpu = {CpuTimes{10, 20, 10}, std::nullopt, CpuTimes{12, 22, 11}};
    Vitals vitals(reader);
    EXPECT_EQ(vitals.sample().cpu_pct, std::nullopt);
    // Neither figure: the reading is dropped.
    const auto empty = vitals.sample();
    EXPECT_EQ(empty.cpu_pct, std::nullopt);
    EXPECT_EQ(vitals.record(empty), std::nullopt);
    EXPECT_TRUE(vitals.history().empty());
    // Compared with the last successful reading.
    EXPECT_EQ(vitals.sample().cpu_pct, 33.3);
}

TEST(Vitals, TheRingKeepsTheNewest240) {
    std::uint64_t now = 0;
    Vitals vitals(std::make_shared<ScriptedReader>(), [&] { return now; });
    // The loop counter is the clock itself, so the samples are stamped 1 to 300. With room for
    // 240, the first 60 fall out and 61 becomes the oldest.
    for (now = 1; now <= 300; ++now)
        vitals.record(
            VitalsReading{.cpu_pct = 1.0, .mem_pct = std::nullopt, .mem_total_mb = std::nullopt});
    const auto history = vitals.history();
    ASSERT_EQ(history.size(), VITALS_HISTORY_MAX);
    EXPECT_EQ(history.front().ts_ms, 61u);
    EXPECT_EQ(history.back().ts_ms, 300u);
}

TEST(VitalsSampler, MeasuresAtOnceThenAfterEachPause) {
    // A type of its own separates the planned end of the loop from a real failure, which would
    // escape the handler below.
    struct Stop {};
    auto reader = std::make_shared<ScriptedReader>();
    reader->cpu = {CpuTimes{10, 20, 10}, CpuTimes{12, 22, 11}, CpuTimes{14, 24, 12}};
    std::uint64_t now = 5'000;
    Vitals vitals(reader, [&] { return now; });
    std::vector<std::chrono::steady_clock::duration> pauses;
    VitalsSleep sleep = [&](std::chrono::steady_clock::duration d) -> boost::asio::awaitable<void> {
        pauses.push_back(d);
        // The reading at 5,000 has no figure and is dropped; pauses one and two lead to samples at
        // 35,000 and 65,000. The third pause throws before the clock moves, which ends the task
        // and lets io.run() return.
        if (pauses.size() == 3) throw Stop{};
        now += 30'000;
        co_return;
    };
    boost::asio::io_context io;
    bool stopped = false;
    boost::asio::co_spawn(io, vitals_sampler_task(vitals, sleep), [&](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const Stop&) {
            stopped = true;
        }
    });
    io.run();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(pauses, std::vector<std::chrono::steady_clock::duration>(3, VITALS_INTERVAL));
    const auto history = vitals.history();
    ASSERT_EQ(history.size(), 2u) << "the first reading has neither figure";
    EXPECT_EQ(history[0].ts_ms, 35'000u);
    EXPECT_EQ(history[1].ts_ms, 65'000u);
    EXPECT_EQ(history[1].cpu_pct, 33.3);
}

}  // namespace
}  // namespace tarnwick
