// The pseudo console's own rules on every platform: a reader that never waits and an input
// writer that is taken once.
#include "platform/pty.h"

#include <gtest/gtest.h>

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
