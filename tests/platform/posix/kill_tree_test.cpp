// The tree kill on POSIX: a real process group ended politely and, when it ignores that,
// by force.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/pty_session.h"
#include "spawn.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// A shell with a child of its own; `script` runs first (a trap, say).; `script` runs first (a trap,
// say).
platform::Child start_tree(const test::TempDir& dir, const std::string& script) {
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c",
                    script + "; sleep 100 & echo $! > '" + (dir / "pid").string() + "'; wait"};
    auto child = platform::spawn(options);
    EXPECT_TRUE(child) << child.error().text();
    while (test::read_file(dir / "pid").empty()) std::this_thread::sleep_for(5ms);
    return std::move(*child);
}

TEST(KillProcessTree, EndsTheGroupTheChildLeads) {
    test::TempDir dir;
    auto child = start_tree(dir, "true");
    const int grandchild = std::stoi(test::read_file(dir / "pid"));
    ASSERT_TRUE(kill_process_tree(static_cast<std::uint32_t>(child.id()), false));
    EXPECT_EQ(child.wait().value_or(-1), 128 + SIGTERM);
    EXPECT_TRUE(test::process_ends(grandchild));
}

TEST(KillProcessTree, ForceEndsATreeThatIgnoresTheRequest) {
    test::TempDir dir;
    auto child = start_tree(dir, "trap '' TERM");
    const int grandchild = std::stoi(test::read_file(dir / "pid"));
    ASSERT_TRUE(kill_process_tree(static_cast<std::uint32_t>(child.id()), false));
    EXPECT_EQ(child.wait_for(200ms).value(), std::nullopt);
    ASSERT_TRUE(kill_process_tree(static_cast<std::uint32_t>(child.id()), true));
    EXPECT_EQ(child.wait().value_or(-1), 128 + SIGKILL);
    EXPECT_TRUE(test::process_ends(grandchild));
}

}  // namespace
}  // namespace tarnwick
