// The tree kill on POSIX: a real process group ended politely and, when it ignores that,
// by force; a pid that leads no group ends with its descendants while its group lives on;
// and the kill by executable name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/process_control.h"
#include "platform/pty_session.h"
#include "plugins/system/spawn.h"
#include "support/process_tree.h"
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

TEST(KillProcessTree, APidThatLeadsNoGroupEndsWithItsDescendantsOnly) {
    test::TempDir dir;
    // sh leads the group; its child, a second sh, leads none and has a sleep of its own.
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "sh -c 'sleep 100 & echo $! > \"" + (dir / "leaf").string() +
                              "\"; wait' & echo $! > '" + (dir / "pid").string() +
                              "'; wait; sleep 100"};
    auto group = platform::spawn(options);
    ASSERT_TRUE(group) << group.error().text();
    while (test::read_file(dir / "pid").empty() || test::read_file(dir / "leaf").empty())
        std::this_thread::sleep_for(5ms);
    const int middle = std::stoi(test::read_file(dir / "pid"));
    const int leaf = std::stoi(test::read_file(dir / "leaf"));
    ASSERT_NE(::getpgid(middle), middle);

    ASSERT_TRUE(kill_process_tree(static_cast<std::uint32_t>(middle), true));
    EXPECT_TRUE(test::process_ends(middle));
    EXPECT_TRUE(test::process_ends(leaf));
    EXPECT_EQ(group->try_wait().value(), std::nullopt) << "the group's leader lives on";
    (void)group->kill();
}

TEST(KillProcessTree, AMissingPidIsAnError) {
    auto gone = kill_process_tree(0x7ffffffeu, true);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().text().starts_with("No such process")) << gone.error().text();
}

TEST(SignalProcessesNamed, SignalsExactExecutableNamesOnly) {
    const test::SleepCopy sleep_copy("tw-sleep");
    const std::string& name = sleep_copy.name();
    auto first = sleep_copy.start();
    auto second = sleep_copy.start();
    ASSERT_TRUE(first && second);

    auto prefix = platform::signal_processes_named(name.substr(0, name.size() - 1), true);
    ASSERT_TRUE(prefix);
    EXPECT_TRUE(prefix->signalled.empty());

    auto report = platform::signal_processes_named(name, true);
    ASSERT_TRUE(report) << report.error().text();
    std::vector<std::uint32_t> expected{static_cast<std::uint32_t>(first->id()),
                                        static_cast<std::uint32_t>(second->id())};
    std::sort(expected.begin(), expected.end());
    auto signalled = report->signalled;
    std::sort(signalled.begin(), signalled.end());
    EXPECT_EQ(signalled, expected);
    EXPECT_TRUE(report->refused.empty());
    EXPECT_EQ(first->wait().value_or(-1), 128 + SIGKILL);
    EXPECT_EQ(second->wait().value_or(-1), 128 + SIGKILL);
}

// The process list names a process by its command name, which for a program started through
// a link is the link's name; the kill by name takes that name as well as the executable's.
TEST(SignalProcessesNamed, MatchesTheListedCommandNameToo) {
    test::TempDir dir;
    // At most 15 characters: the system keeps no more of a command name.
    const std::string link = "tw-ln-" + std::to_string(::getpid() % 1000000);
    const auto sleep = platform::find_executable("sleep", std::nullopt);
    ASSERT_TRUE(sleep);
    std::filesystem::create_symlink(*sleep, dir / link);
    platform::SpawnOptions options;
    options.program = (dir / link).string();
    options.args = {"100"};
    auto linked = platform::spawn(options);
    ASSERT_TRUE(linked) << linked.error().text();

    auto report = platform::signal_processes_named(link, true);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->signalled,
              std::vector<std::uint32_t>{static_cast<std::uint32_t>(linked->id())});
    if (report->signalled.empty()) (void)linked->kill();
    EXPECT_EQ(linked->wait().value_or(-1), 128 + SIGKILL);
}

}  // namespace
}  // namespace tarnwick
