// The SSH shell backend and its output pump.
#include "tools/terminal/ssh.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/bounded_channel_asio.h"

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
    input_.try_send(ssh::ShellInput{
        std::make_shared<const std::string>(bytes), {}, control_->interrupts.load()});
}

boost::asio::awaitable<Result<void>> SshBackend::write_async(std::string bytes) {
    // A channel that is gone says why once its thread has ended (it records the reason before
    // it closes the queue).
    const std::size_t total = bytes.size();
    const auto closed = [this, total] {
        auto reason = control_->end_reason();
        return reason ? ssh::ssh_write_closed_text(*reason, 0, total)
                      : std::string(ssh::SSH_WRITE_CLOSED_TEXT);
    };
    auto sender = input_;
    auto [done, outcome] = async::bounded_channel<Result<void>>(1);
    // Offers share the bytes: a refused offer drops only its copy of the chunk.
    ssh::ShellInput chunk{std::make_shared<const std::string>(std::move(bytes)), std::move(done),
                          control_->interrupts.load()};
    auto deadline = std::chrono::steady_clock::now() + SSH_WRITE_TIMEOUT;
    while (!sender.try_send(chunk)) {
        if (sender.is_closed()) co_return fail(closed());
        if (std::chrono::steady_clock::now() >= deadline)
            co_return fail("ssh write timed out after 5s (remote not draining)");
        co_await pause(QUEUE_RETRY);
    }
    // From here on only the queued chunk can answer; dropped unanswered, it was not written.
    chunk = {};
    sender.reset();
    auto answer = co_await async::async_recv(outcome);
    if (!answer) co_return fail(closed());
    co_return std::move(*answer);
}

void SshBackend::resize(std::uint16_t rows, std::uint16_t cols) {
    resize_.try_send(ssh::WindowSize{rows, cols});
}

void SshBackend::close() {
    control_->close_requested.store(true);
}

void SshBackend::interrupt() {
    control_->interrupts.fetch_add(1);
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
