// The access log's background writer (every line, in order, the move-aside rule) and the
// status route's snapshot of its file-backed values.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>
#include <thread>

#include "filelog.h"
#include "support/plugin_state.h"
#include "support/temp_dir.h"
#include "web/api.h"
#include "web/mod.h"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

/// Waits until every line queued so far is in its file.
void wait_written() {
    asio::io_context io;
    auto done = asio::co_spawn(io, access_log_written(), asio::use_future);
    io.run();
    done.get();
}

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
            }
        });
    }
    for (auto& thread : threads) thread.join();
    wait_written();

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

TEST(AccessLog, TheFileIsMovedAsideBeforeTheFirstLineThatFindsItOverTheLimit) {
    test::TempDir dir;
    const auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    const std::string old_content(SMALL_LOG_LIMIT - 10, 'x');
    test::write_file(logs / ACCESS_LOG_FILE, old_content);
    // The first line takes the file past the limit; the second finds it over and moves it.
    for (int i = 0; i < 3; ++i) access_log_append(logs, "GET", "/api/status", 200, i);
    wait_written();
    EXPECT_EQ(test::read_file(logs / "access.log.old"), old_content + "GET /api/status 200 0ms\n");
    EXPECT_EQ(test::read_file(logs / ACCESS_LOG_FILE),
              "GET /api/status 200 1ms\nGET /api/status 200 2ms\n");
}

TEST(StatusFileSnapshot, ReadsTheFilesAtMostOnceASecondAndAfreshForOtherFolders) {
    test::TempDir dir;
    auto state = test::build_state_in(dir);
    state->install_dir = dir / "install";
    const auto etc = state->install_dir / "etc";
    std::filesystem::create_directories(etc);
    test::write_file(etc / ".tarnwick-release", " 1.0.1\n");
    test::write_file(etc / "boxed-versions.json", R"({"node":"20"})");

    StatusFileSnapshot snapshot;
    const auto t0 = StatusFileSnapshot::Clock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(snapshot.values(*state, t0),
              (json{{"boxed_versions", {{"node", "20"}}}, {"release", "1.0.1"}}));

    test::write_file(etc / ".tarnwick-release", "1.0.2");
    test::write_file(etc / "boxed-versions.json", "not json");
    EXPECT_EQ(snapshot.values(*state, t0 + std::chrono::milliseconds(999))["release"], "1.0.1")
        << "within the second the snapshot serves";
    EXPECT_EQ(snapshot.values(*state, t0 + std::chrono::seconds(1)), (json{{"release", "1.0.2"}}))
        << "after it the files are read again";

    test::TempDir other;
    auto second = test::build_state_in(other);
    second->install_dir = other / "install";
    EXPECT_EQ(snapshot.values(*second, t0 + std::chrono::seconds(1)), json::object())
        << "another agent's folders are never served from the first one's reading";
}

}  // namespace
}  // namespace tarnwick::web
