// A terminal backend that records what it is asked to do, and a way to put a session with
// such a backend straight into a session manager's table, for tests of the terminal tools
// that need a session but no real transport.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/terminal/mod.h"

namespace tarnwick::test {

class FakeBackend final : public terminal::TerminalBackend {
  public:
    void write(std::string_view bytes) override {
        {
            std::lock_guard lock(mu_);
            written_ += bytes;
        }
        if (on_write) on_write(bytes);
    }
    boost::asio::awaitable<Result<void>> write_async(std::string bytes) override {
        if (write_stall) {
            boost::asio::steady_timer stall(co_await boost::asio::this_coro::executor,
                                            *write_stall);
            co_await stall.async_wait(boost::asio::use_awaitable);
        }
        write(bytes);
        co_return Result<void>{};
    }
    void resize(std::uint16_t rows, std::uint16_t cols) override {
        std::lock_guard lock(mu_);
        sizes_.emplace_back(rows, cols);
    }
    void close() override {
        close_thread = std::this_thread::get_id();
        if (on_close) on_close();
        ++closes;
    }
    void interrupt() override { ++interrupts; }
    std::optional<std::int32_t> exit_status() override { return exit_code; }
    bool has_shell_integration() const override { return false; }
    Result<void> send_break(std::chrono::milliseconds) override {
        return std::unexpected(Error(std::string(terminal::NO_SERIAL_LINE_TEXT)));
    }

    std::string written() const {
        std::lock_guard lock(mu_);
        return written_;
    }
    std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes() const {
        std::lock_guard lock(mu_);
        return sizes_;
    }

    /// Called after every write, e.g. to make the "shell" answer.
    std::function<void(std::string_view)> on_write;
    /// write_async waits this long before it writes, like a console that takes no input; a
    /// cancelled write_async writes nothing.
    std::optional<std::chrono::milliseconds> write_stall;
    /// Called by close() before it counts, on the closing thread.
    std::function<void()> on_close;
    std::atomic<int> closes{0};
    /// The thread of the last close().
    std::thread::id close_thread;
    std::atomic<int> interrupts{0};
    std::optional<std::int32_t> exit_code;

  private:
    mutable std::mutex mu_;
    std::string written_;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes_;
};

/// Adds a session with `backend` to the table, as the manager would have opened it.
inline void insert_fake_session(const terminal::SessionManager& manager, std::string id,
                                std::shared_ptr<terminal::TerminalBackend> backend,
                                std::string kind = "pty", std::string label = "bash",
                                std::string shell = "bash") {
    manager.with_entries([&](std::vector<terminal::SessionEntry>& entries) {
        terminal::SessionEntry entry;
        entry.id = std::move(id);
        entry.kind = std::move(kind);
        entry.label = std::move(label);
        entry.shell = std::move(shell);
        entry.backend = std::move(backend);
        entry.last_activity = entry.opened_at = manager.now();
        entries.push_back(std::move(entry));
    });
}

}  // namespace tarnwick::test
