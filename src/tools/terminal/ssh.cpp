// The SSH shell backend and its output pump.
#include "tools/terminal/ssh.h"

#include <thread>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/bounded_channel_asio.h"
#include "logging.h"

namespace tarnwick::terminal {

namespace {

/// Pause between offers while a queue is full.
constexpr std::chrono::milliseconds QUEUE_RETRY{10};

boost::asio::awaitable<void> pause(std::chrono::milliseconds for_) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, for_);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

void SshBackend::write(std::string_view bytes) {
    input_.try_send(std::string(bytes));
}

boost::asio::awaitable<Result<void>> SshBackend::write_async(std::string bytes) {
    auto sender = input_;
    auto deadline = std::chrono::steady_clock::now() + SSH_WRITE_TIMEOUT;
    for (;;) {
        if (sender.try_send(bytes)) co_return Result<void>{};
        if (sender.is_closed()) co_return fail("ssh write channel closed");
        if (std::chrono::steady_clock::now() >= deadline)
            co_return fail("ssh write timed out after 5s (remote not draining)");
        co_await pause(QUEUE_RETRY);
    }
}

void SshBackend::resize(std::uint16_t rows, std::uint16_t cols) {
    resize_.try_send(ssh::WindowSize{rows, cols});
}

void SshBackend::close() {
    control_->close_requested.store(true);
}

void SshBackend::interrupt() {
    for (int i = 0; i < SSH_INTERRUPT_TRIES; ++i) {
        if (input_.try_send(std::string(1, '\x03'))) return;
        std::this_thread::yield();
    }
    component_logger("terminal")
        ->warn(
            "[tarnwick-agent] ssh terminate: interrupt DROPPED (write queue full) — remote "
            "command may still be running");
}

Result<void> SshBackend::send_break(std::chrono::milliseconds) {
    return fail(std::string(NO_SERIAL_LINE_TEXT));
}

boost::asio::awaitable<void> ssh_output_pump(std::string session_id,
                                             async::ChannelReceiver<std::string> remote,
                                             OutputSender output) {
    while (auto chunk = co_await async::async_recv(remote)) {
        OutputChunk message{session_id, std::move(*chunk)};
        while (!output.try_send(message)) {
            if (output.is_closed()) co_return;
            co_await pause(QUEUE_RETRY);
        }
    }
}

}  // namespace tarnwick::terminal
