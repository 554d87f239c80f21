// Test helpers for the terminal engine: running a coroutine to its end, a session manager
// whose shells start with the integration script in a temporary home, collecting a session's
// output chunks until a condition holds, a clock the test moves by hand, and the
// notifications the process-wide sinks received.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/server.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "tools/terminal/mod.h"
#include "tools/terminal/shell_integration.h"

namespace tarnwick::test {

/// Upper bound for any wait on a session; only reached when a test fails.
inline constexpr auto SESSION_WAIT = std::chrono::seconds(10);

/// Runs `work` on a fresh io_context until it finishes and returns its result.
template <class T>
T run_coro(boost::asio::awaitable<T> work) {
    boost::asio::io_context ctx;
    auto done = boost::asio::co_spawn(ctx, std::move(work), boost::asio::use_future);
    ctx.run();
    return done.get();
}

/// A monotonic clock that moves only when told to, starting at the real now.
class ManualClock {
  public:
    ManualClock() : now_(std::make_shared<Now>()) { now_->at = std::chrono::steady_clock::now(); }
    terminal::SessionNow fn() const {
        return [now = now_] {
            std::lock_guard lock(now->mu);
            return now->at;
        };
    }
    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard lock(now_->mu);
        now_->at += by;
    }

  private:
    struct Now {
        std::mutex mu;
        std::chrono::steady_clock::time_point at;
    };
    std::shared_ptr<Now> now_;
};

/// Shell start-up for tests: the integration scripts in their own folder, HOME in another
/// (so no personal rc file is read).
class ShellSetup {
  public:
    ShellSetup() { EXPECT_TRUE(terminal::write_shell_integration_script(scripts_.path())); }
    terminal::PtyShellOptions pty_options() const {
        terminal::PtyShellOptions options;
        options.integration_dir = scripts_.path();
        options.environment = [home = home_.path().string()] {
            auto env = terminal::fresh_environment();
            env[terminal::normalize_env_name("HOME")] = terminal::EnvVar{"HOME", home};
            // A shell that outlives the test would write its history into the removed home
            // and leave it behind in the temporary-files folder.
            env[terminal::normalize_env_name("HISTFILE")] =
                terminal::EnvVar{"HISTFILE", null_device()};
            return env;
        };
        return options;
    }
    terminal::SessionManagerOptions manager_options(terminal::SessionNow clock = {}) const {
        return terminal::SessionManagerOptions{std::move(clock), pty_options()};
    }
    const std::filesystem::path& home() const { return home_.path(); }

  private:
    TempDir scripts_;
    TempDir home_;
};

/// A session's output as it arrives.
struct OutputCollector {
    terminal::OutputReceiver rx;
    std::string session_id;
    /// The nonce the session's end markers carry (empty without one).
    std::string nonce;
    std::string output;
    bool ended = false;
    /// Chunks that carried another session's id.
    std::size_t foreign_chunks = 0;

    /// Receives until `done(output)` holds, the output ends or `wait` passes; whether `done`
    /// held.
    bool read_until(const std::function<bool(const std::string&)>& done,
                    std::chrono::steady_clock::duration wait = SESSION_WAIT) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (!done(output)) {
            auto now = std::chrono::steady_clock::now();
            if (ended || now >= deadline) return false;
            terminal::OutputChunk chunk;
            switch (rx.recv_for(chunk, deadline - now)) {
                case async::ChannelStatus::Value:
                    if (chunk.session_id != session_id) ++foreign_chunks;
                    output += chunk.data;
                    break;
                case async::ChannelStatus::Closed:
                    ended = true;
                    break;
                case async::ChannelStatus::Empty:
                    break;
            }
        }
        return true;
    }

    /// Receives until `text` appeared after offset `from`.
    bool read_until_contains(const std::string& text, std::size_t from = 0) {
        return read_until([&](const std::string& out) {
            return out.size() > from && out.find(text, from) != std::string::npos;
        });
    }

    /// The first end marker with the session's nonce after `from`.
    std::optional<terminal::ExecEndMarker> end_marker(std::size_t from) const {
        if (output.size() <= from) return std::nullopt;
        return terminal::find_exec_end_marker(std::string_view(output).substr(from), nonce);
    }

    /// Receives until the end marker of a command appeared after `from`.
    std::optional<terminal::ExecEndMarker> read_until_marker(std::size_t from) {
        read_until([&](const std::string&) { return end_marker(from).has_value(); });
        return end_marker(from);
    }

    /// Receives until the channel ends; whether it did.
    bool read_to_end() {
        read_until([&](const std::string&) { return ended; });
        return ended;
    }
};

/// Opens a session (failures are test failures) and wraps its output.
inline std::optional<OutputCollector> open_session(const terminal::SessionManager& manager,
                                                   terminal::OpenSessionRequest request) {
    auto opened = run_coro(manager.open_session(std::move(request)));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
    if (!opened) return std::nullopt;
    OutputCollector c;
    c.session_id = opened->id;
    manager.with_entry(c.session_id,
                       [&](terminal::SessionEntry& entry) { c.nonce = entry.marker_nonce; });
    c.rx = std::move(opened->output);
    return c;
}

/// The integrated shell's first prompt has been drawn.
inline bool wait_prompt(OutputCollector& c) {
    return c.read_until_contains("\x1b]633;B\x07");
}

/// Whether process `pid` is gone or a zombie within `wait` (Linux /proc).
inline bool process_ends_within(int pid, std::chrono::steady_clock::duration wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        if (stat.empty() ||
            (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z'))
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/// Takes every session out of the table and closes it.
inline void close_all(const terminal::SessionManager& manager) {
    std::vector<terminal::SessionEntry> entries;
    manager.with_entries([&](std::vector<terminal::SessionEntry>& table) { entries.swap(table); });
    for (auto& e : entries) e.backend->close();
}

/// Every notification the process-wide sinks were handed since the first call.
class NotificationLog {
  public:
    static NotificationLog& instance() {
        static NotificationLog* log = [] {
            auto* l = new NotificationLog;
            mcp::register_event_publisher([l](const nlohmann::json& value) {
                std::lock_guard lock(l->mu_);
                l->values_.push_back(value);
            });
            return l;
        }();
        return *log;
    }
    /// The "session-evicted" notifications that name `session_id`.
    std::vector<nlohmann::json> evictions_of(const std::string& session_id) const {
        std::lock_guard lock(mu_);
        std::vector<nlohmann::json> out;
        for (const auto& v : values_) {
            if (v.value("ev", "") != "session-evicted") continue;
            for (const auto& s : v["sessions"])
                if (s.value("id", "") == session_id) out.push_back(v);
        }
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<nlohmann::json> values_;
};

}  // namespace tarnwick::test
