// Test helper: a shell in a real pseudo console, with its output collected until a condition
// holds or a generous bound passes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/pty.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "tools/terminal/command_builder.h"

namespace tarnwick::test {

/// Upper bound for any wait on shell output; only reached when a test fails.
inline constexpr auto PTY_WAIT = std::chrono::seconds(10);

struct PtySession {
    std::optional<platform::ConsoleMaster> master;
    std::optional<platform::ConsoleSlave> slave;
    std::optional<platform::WinChild> child;
    std::optional<platform::ConsoleOutputReader> reader;
    std::optional<platform::ConsoleInputWriter> writer;
    std::string output;
    bool ended = false;

    /// Opens a console of `size` and starts `command` in it; failures are test failures.
    static std::optional<PtySession> start(const terminal::ShellCommand& command,
                                           platform::ConsoleSize size = {}) {
        PtySession s;
        auto pair = platform::open_console_pair(size);
        EXPECT_TRUE(pair.has_value()) << pair.error().text();
        if (!pair) return std::nullopt;
        s.master.emplace(std::move(pair->first));
        s.slave.emplace(std::move(pair->second));
        auto child = s.slave->spawn(command);
        EXPECT_TRUE(child.has_value()) << child.error().text();
        if (!child) return std::nullopt;
        s.child.emplace(std::move(*child));
        auto reader = s.master->clone_reader();
        auto writer = s.master->take_input_writer();
        EXPECT_TRUE(reader.has_value() && writer.has_value());
        if (!reader || !writer) return std::nullopt;
        s.reader.emplace(std::move(*reader));
        s.writer.emplace(std::move(*writer));
        return s;
    }

    /// Reads output until `done(output)` holds, the output ends or `wait` passes; returns
    /// whether `done` held.
    bool read_until(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds wait = PTY_WAIT) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        char buf[4096];
        while (!done(output)) {
            if (ended || std::chrono::steady_clock::now() >= deadline) return false;
            auto n = reader->read(buf);
            if (n && *n == 0) {
                ended = true;
            } else if (n) {
                output.append(buf, *n);
            } else if (platform::is_would_block(n.error())) {
                reader->wait_readable(std::chrono::milliseconds(50));
            } else {
                ADD_FAILURE() << "read failed: " << n.error().text();
                return false;
            }
        }
        return true;
    }

    /// Reads until `text` has appeared after offset `from`.
    bool read_until_contains(const std::string& text, std::size_t from = 0) {
        return read_until([&](const std::string& out) {
            return out.size() > from && out.find(text, from) != std::string::npos;
        });
    }

    void write(const std::string& bytes) {
        auto r = writer->write_all(bytes);
        EXPECT_TRUE(r.has_value()) << r.error().text();
    }

    /// Waits (bounded) for the shell to end and returns its exit code.
    std::optional<int> wait_exit() {
        auto deadline = std::chrono::steady_clock::now() + PTY_WAIT;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = child->try_wait();
            if (!r) return std::nullopt;
            if (*r) return **r;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
};

/// A plain interactive bash without any rc file, at home in `home`, keeping no history file.
inline terminal::ShellCommand plain_bash(const std::filesystem::path& home) {
    terminal::ShellCommand cmd("bash");
    cmd.set_env("HOME", home.string());
    // A shell that outlives the test would write its history into the removed home.
    cmd.set_env("HISTFILE", null_device());
    cmd.set_env("PS1", "$ ");
    cmd.arg("--noprofile");
    cmd.arg("--norc");
    cmd.arg("-i");
    return cmd;
}

/// Whether process `pid` is gone or a zombie, waiting (bounded) for it to become so.
inline bool process_ends(int pid) {
    auto deadline = std::chrono::steady_clock::now() + PTY_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        if (stat.empty() ||
            (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z'))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace tarnwick::test
