// The pseudo console's own rules on every platform: a reader that never waits, the end of
// the output once the console is closed, and an input writer that is taken once.
#include "platform/pty.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace tarnwick::platform {
namespace {

TEST(Pty, ReaderNeverWaits) {
    auto pair = open_console_pair(ConsoleSize{});
    ASSERT_TRUE(pair);
    auto reader = pair->first.clone_reader();
    ASSERT_TRUE(reader);
    char buf[64];
    auto n = reader->read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(is_would_block(n.error()));
    EXPECT_FALSE(reader->wait_readable(std::chrono::milliseconds(0)));
}

TEST(Pty, ReaderSeesTheEndOnceTheConsoleIsClosed) {
    auto pair = open_console_pair(ConsoleSize{});
    ASSERT_TRUE(pair);
    auto reader = pair->first.clone_reader();
    ASSERT_TRUE(reader);
    std::optional<std::pair<ConsoleMaster, ConsoleSlave>> console(std::move(*pair));

    // Read on while the console closes: closing may wait until its last output is taken.
    std::optional<Result<std::size_t>> last;
    std::thread drain([&] {
        char buf[256];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (!reader->wait_readable(std::chrono::milliseconds(100))) continue;
            auto n = reader->read(buf);
            if ((n && *n > 0) || (!n && is_would_block(n.error()))) continue;
            last = std::move(n);
            return;
        }
    });
    console.reset();
    drain.join();
    ASSERT_TRUE(last) << "the output did not end";
    ASSERT_TRUE(*last) << last->error().text();
    EXPECT_EQ(**last, 0u);
}

TEST(Pty, InputWriterIsTakenOnce) {
    auto pair = open_console_pair(ConsoleSize{});
    ASSERT_TRUE(pair);
    EXPECT_TRUE(pair->first.take_input_writer());
    auto second = pair->first.take_input_writer();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "writer already taken");
}

}  // namespace
}  // namespace tarnwick::platform
