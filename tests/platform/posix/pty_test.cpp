// The POSIX pseudo console with a real bash: input and output, resizing, the end of output
// after the shell exits, killing the shell's session, and the layer's own errors.
#include "platform/pty.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/pty_session.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

using test::PtySession;

// The terminal also echoes the typed line, where "hi" follows a space. Asking for a carriage
// return in front keeps the echo from passing as the command's output.
TEST(Pty, EchoesCommandOutput) {
    test::TempDir home;
    auto s = PtySession::start(test::plain_bash(home.path()));
    ASSERT_TRUE(s);
    s->write("echo hi\r");
    EXPECT_TRUE(s->read_until_contains("\rhi\r\n")) << s->output;
}

TEST(Pty, StartsInHomeFolder) {
    test::TempDir home;
    auto s = PtySession::start(test::plain_bash(home.path()));
    ASSERT_TRUE(s);
    s->write("pwd\r");
    // Symlinks are resolved first, so a temp folder reached through a link is compared by its real
    // path.
    auto canonical = std::filesystem::canonical(home.path()).string();
    EXPECT_TRUE(s->read_until_contains("\r" + canonical + "\r\n")) << s->output;
}

TEST(Pty, ResizeChangesTerminalSize) {
    test::TempDir home;
    auto s = PtySession::start(test::plain_bash(home.path()), ConsoleSize{24, 80, 0, 0});
    ASSERT_TRUE(s);
    s->write("stty size\r");
    ASSERT_TRUE(s->read_until_contains("\r24 80\r\n")) << s->output;

    ASSERT_TRUE(s->master->resize(ConsoleSize{30, 100, 0, 0}));
    EXPECT_EQ(s->master->size(), (ConsoleSize{30, 100, 0, 0}));
    // `output` keeps everything read so far, so the second search starts at this mark and sees
    // only what came after the resize.
    std::size_t mark = s->output.size();
    s->write("stty size\r");
    EXPECT_TRUE(s->read_until_contains("\r30 100\r\n", mark)) << s->output;
}

TEST(Pty, OutputEndsAfterExitWithEverythingDelivered) {
    test::TempDir home;
    auto s = PtySession::start(test::plain_bash(home.path()));
    ASSERT_TRUE(s);
    s->write("echo last-words; exit 3\r");
    EXPECT_EQ(s->wait_exit(), 3);
    // With the agent's own slave descriptor released, nothing holds the console any more.
    s->slave.reset();
    // The predicate never holds, so this read cannot stop on a match; `ended` then tells whether
    // it stopped because the output was over.
    s->read_until([](const std::string&) { return false; });
    EXPECT_TRUE(s->ended);
    EXPECT_NE(s->output.find("\rlast-words\r\n"), std::string::npos) << s->output;
}

TEST(Pty, KillTakesBackgroundJobs) {
    test::TempDir home;
    auto s = PtySession::start(test::plain_bash(home.path()));
    ASSERT_TRUE(s);
    s->write("sleep 100 & echo JOB=$!\r");
    // The echoed command holds "JOB=$!", which has no digits and cannot match. The line end in the
    // pattern makes sure the number is complete: a read that stops at "JOB=12" of "JOB=1234" does
    // not count yet.
    ASSERT_TRUE(s->read_until([](const std::string& out) {
        return std::regex_search(out, std::regex("JOB=[0-9]+\r\n"));
    })) << s->output;
    std::smatch m;
    std::regex_search(s->output, m, std::regex("JOB=([0-9]+)\r\n"));
    int job = std::stoi(m[1]);

    s->child->kill();
    EXPECT_TRUE(s->wait_exit().has_value());
    EXPECT_TRUE(test::process_ends(job));
    // Killing an ended shell is harmless.
    s->child->kill();
}

TEST(Pty, SpawnOfMissingProgramNamesCommandAndFolder) {
    test::TempDir home;
    auto pair = open_console_pair(ConsoleSize{});
    ASSERT_TRUE(pair);
    terminal::ShellCommand cmd("no-such-shell-anywhere", {});
    cmd.set_env("PATH", "/usr/bin:/bin");
    cmd.set_env("HOME", home.path().string());
    auto child = pair->second.spawn(cmd);
    ASSERT_FALSE(child);
    // The command sets no working folder, and the message shows the HOME value as the cwd.
    EXPECT_EQ(child.error().text(), "exec `\"no-such-shell-anywhere\"` in cwd `\"" +
                                        home.path().string() +
                                        "\"` failed: No such file or directory (os error 2)");
}

TEST(Pty, WriteUntilStopsAtDeadlineWhenInputIsNotRead) {
    // `sleep` never reads its terminal; the console's input queue fills up.
    test::TempDir home;
    terminal::ShellCommand cmd("sleep");
    cmd.set_env("HOME", home.path().string());
    cmd.arg("100");
    auto s = PtySession::start(cmd);
    ASSERT_TRUE(s);
    // Each write is 99 letters and a newline. On Linux a terminal in line mode may discard the
    // excess of an unfinished line instead of making the writer wait, so complete lines are needed
    // to fill the queue.
    std::string line(99, 'x');
    line += '\n';
    std::size_t total = 0;
    bool stalled = false;
    // The 16 MiB cap ends the loop even if the console never stops taking input.
    while (total < 16 * 1024 * 1024 && !stalled) {
        auto n = s->writer->write_until(
            line, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        ASSERT_TRUE(n) << n.error().text();
        // Reaching the deadline is a success with a count of 0, not an error. A partial write, say
        // 40 of 100 bytes, only adds to the total and the loop goes on.
        stalled = *n == 0;
        total += *n;
    }
    EXPECT_TRUE(stalled) << "wrote " << total << " bytes without stalling";
    s->child->kill();
    EXPECT_TRUE(s->wait_exit().has_value());
}

}  // namespace
}  // namespace tarnwick::platform
