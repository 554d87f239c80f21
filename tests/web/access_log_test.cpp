// The access log's background writer: every line, in order, on its own and on a flush, and the
// move-aside rule; lines of requests that proved nothing past their share, counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/filelog.h"
#include "files/rate_limited_log.h"
#include "support/temp_dir.h"
#include "web/mod.h"

namespace tarnwick::web {
namespace {

// Splits on newlines and drops them. A closing newline adds no empty entry, so the size of the
// result equals the number of log lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(AccessLog, LinesFromManyRequestsAllArriveInTheOrderEachQueuedThem) {
    test::TempDir dir;
    const auto logs = dir / "logs";
    constexpr int THREADS = 4;
    constexpr int LINES = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it; the rest goes by reference,
        // which holds because the threads are joined before the locals end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) {
                // The duration field carries i, so each line holds its own sequence number.
                access_log_append(logs, "GET", "/t" + std::to_string(t), 200, i);
                // The /panel/x and /desktop requests are expected to leave no line. Each thread
                // makes 4 + 3 of these calls, yet the size check below allows exactly 4 * 2000
                // lines.
                if (i % 500 == 0) access_log_append(logs, "GET", "/panel/x", 200, i);
                if (i % 700 == 0) access_log_append(logs, "GET", "/desktop", 200, i);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    access_log_flush();

    // next[t] is the number expected from thread t. Threads may interleave freely, but each one's
    // numbers must run 0, 1, 2 without a gap.
    std::vector<int> next(THREADS, 0);
    const auto lines = lines_of(test::read_file(logs / ACCESS_LOG_FILE));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    for (const auto& line : lines) {
        // "GET /t<thread> 200 <i>ms"
        const int thread = line[6] - '0';
        // line[6] is the character after "GET /t", a single digit while THREADS stays below 11.
        // The assertion stops the test before a bad value indexes next.
        ASSERT_TRUE(thread >= 0 && thread < THREADS) << line;
        EXPECT_EQ(line, "GET /t" + std::to_string(thread) + " 200 " +
                            std::to_string(next[thread]++) + "ms");
    }
}

TEST(AccessLog, QueuedLinesReachTheFileWithoutAFlush) {
    test::TempDir dir;
    const auto logs = dir / "logs";
    access_log_append(logs, "GET", "/api/status", 200, 1);
    access_log_append(logs, "POST", "/api/settings", 400, 2);
    const std::string expected = "GET /api/status 200 1ms\nPOST /api/settings 400 2ms\n";
    // The writer takes a moment by design; the bound is only there to end a broken run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (test::read_file(logs / ACCESS_LOG_FILE) != expected &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read once more after the loop, so a timeout shows up as a failed comparison with what the
    // file really holds.
    EXPECT_EQ(test::read_file(logs / ACCESS_LOG_FILE), expected);
}

TEST(AccessLog, TheFileIsMovedAsideBeforeTheFirstLineThatFindsItOverTheLimit) {
    test::TempDir dir;
    const auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    // Each line below is 24 bytes with its newline, so the first one takes the file from 10 bytes
    // under the limit to 14 over it.
    const std::string old_content(SMALL_LOG_LIMIT - 10, 'x');
    test::write_file(logs / ACCESS_LOG_FILE, old_content);
    // The first line takes the file past the limit; the second finds it over and moves it.
    for (int i = 0; i < 3; ++i) access_log_append(logs, "GET", "/api/status", 200, i);
    access_log_flush();
    EXPECT_EQ(test::read_file(logs / "access.log.old"), old_content + "GET /api/status 200 0ms\n");
    EXPECT_EQ(test::read_file(logs / ACCESS_LOG_FILE),
              "GET /api/status 200 1ms\nGET /api/status 200 2ms\n");
}

TEST(AccessLog, RequestsThatProvedNothingPastTheirShareAreCountedAndTheOwnersLinesKept) {
    test::TempDir dir;
    const auto logs = dir / "logs";
    access_log_append(logs, "GET", "/api/status", 200, 1);
    constexpr int REFUSED = 5000;
    for (int i = 0; i < REFUSED; ++i) {
        // The two kinds of request differ in path and status and are limited apart: each gets its
        // own RATE_LIMITED_LINES.
        access_log_append(logs, "GET", "/api/status", 401, 0, RequestProof::None);
        access_log_append(logs, "GET", "/", 200, 0, RequestProof::None);
    }
    access_log_append(logs, "POST", "/api/settings", 200, 2);
    // This goes first so that the closing counts are in the log before it is flushed and read.
    flush_refusal_log();
    access_log_flush();

    const auto lines = lines_of(test::read_file(logs / ACCESS_LOG_FILE));
    const auto count = [&lines](const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
    };
    EXPECT_EQ(count("GET /api/status 200 1ms"), 1);
    EXPECT_EQ(count("POST /api/settings 200 2ms"), 1);
    EXPECT_EQ(count("GET /api/status 401 0ms"), static_cast<long>(RATE_LIMITED_LINES));
    EXPECT_EQ(count("GET / 200 0ms"), static_cast<long>(RATE_LIMITED_LINES));
    // Each kind ends in one summary line with the number held back, 5000 less the share written in
    // full.
    const std::string more = std::to_string(REFUSED - RATE_LIMITED_LINES) + " more";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&more](const std::string& line) {
                                return line.find(more) != std::string::npos;
                            }),
              2)
        << test::read_file(logs / ACCESS_LOG_FILE);
    // The owner's 2 lines, plus the full share and one summary for each of the two kinds.
    EXPECT_EQ(lines.size(), 2 + 2 * (RATE_LIMITED_LINES + 1));
}

}  // namespace
}  // namespace tarnwick::web
