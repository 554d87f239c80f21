// The access log's background writer: every line, in order, on its own and on a flush, and the
// move-aside rule.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filelog.h"
#include "support/temp_dir.h"
#include "web/mod.h"

namespace tarnwick::web {
namespace {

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
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) {
                access_log_append(logs, "GET", "/t" + std::to_string(t), 200, i);
                if (i % 500 == 0) access_log_append(logs, "GET", "/panel/x", 200, i);
                if (i % 700 == 0) access_log_append(logs, "GET", "/desktop", 200, i);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    access_log_flush();

    std::vector<int> next(THREADS, 0);
    const auto lines = lines_of(test::read_file(logs / ACCESS_LOG_FILE));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    for (const auto& line : lines) {
        // "GET /t<thread> 200 <i>ms"
        const int thread = line[6] - '0';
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
    EXPECT_EQ(test::read_file(logs / ACCESS_LOG_FILE), expected);
}

TEST(AccessLog, TheFileIsMovedAsideBeforeTheFirstLineThatFindsItOverTheLimit) {
    test::TempDir dir;
    const auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    const std::string old_content(SMALL_LOG_LIMIT - 10, 'x');
    test::write_file(logs / ACCESS_LOG_FILE, old_content);
    // The first line takes the file past the limit; the second finds it over and moves it.
    for (int i = 0; i < 3; ++i) access_log_append(logs, "GET", "/api/status", 200, i);
    access_log_flush();
    EXPECT_EQ(test::read_file(logs / "access.log.old"), old_content + "GET /api/status 200 0ms\n");
    EXPECT_EQ(test::read_file(logs / ACCESS_LOG_FILE),
              "GET /api/status 200 1ms\nGET /api/status 200 2ms\n");
}

}  // namespace
}  // namespace tarnwick::web
