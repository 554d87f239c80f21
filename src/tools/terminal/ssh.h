// The SSH shell backend: a TerminalBackend that feeds the SSH channel thread's input and
// window queues, and the output pump that moves the remote output into the session's
// output channel.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tools/ssh/shell.h"
#include "tools/terminal/backend.h"

namespace tarnwick::terminal {

/// How long write_async waits for room in the input queue (the channel's own limit on a write
/// that makes no progress applies once it is queued).
inline constexpr std::chrono::seconds SSH_WRITE_TIMEOUT{5};

/// A remote shell behind an SSH channel.
class SshBackend final : public TerminalBackend {
  public:
    SshBackend(async::ChannelSender<ssh::ShellInput> input,
               async::ChannelSender<ssh::WindowSize> resize,
               std::shared_ptr<ssh::SshShellControl> control)
        : input_(std::move(input)), resize_(std::move(resize)), control_(std::move(control)) {}

    /// Queues the bytes when there is room; otherwise drops them silently.
    void write(std::string_view bytes) override;
    /// Waits up to SSH_WRITE_TIMEOUT for room in the input queue, then until the channel has
    /// written every byte: "ssh write channel closed: {reason} ({} of {} bytes sent)" once the
    /// channel is gone, whenever the write got there, "ssh write timed out after
    /// 5s (remote not draining)" when no room came, the same text with the bytes sent when
    /// the remote stopped taking the bytes, and "ssh write cut by an interrupt: {} of {} bytes
    /// sent" when an interrupt dropped the rest.
    boost::asio::awaitable<Result<void>> write_async(std::string bytes) override;
    /// Queues a window change when there is room; otherwise drops it.
    void resize(std::uint16_t rows, std::uint16_t cols) override;
    /// Closes the channel and disconnects; the session's output then ends.
    void close() override;
    /// Asks the channel to drop the input written before this call that the remote has not
    /// taken yet (those writes fail as cut) and to send Ctrl+C (0x03) ahead of input written
    /// after it. Never waits and is never dropped, however full the input queue is.
    void interrupt() override;
    std::optional<std::int32_t> exit_status() override { return std::nullopt; }
    bool has_shell_integration() const override { return false; }
    /// Always refuses: an SSH channel has no serial line.
    Result<void> send_break(std::chrono::milliseconds duration) override;

  private:
    async::ChannelSender<ssh::ShellInput> input_;
    async::ChannelSender<ssh::WindowSize> resize_;
    std::shared_ptr<ssh::SshShellControl> control_;
};

/// Moves each chunk of `remote` into `output` as an OutputChunk of `session_id`, waiting (on
/// a timer, never blocking its thread) while `output` is full; ends when either side ends.
boost::asio::awaitable<void> ssh_output_pump(std::string session_id,
                                             async::ChannelReceiver<std::string> remote,
                                             OutputSender output);

}  // namespace tarnwick::terminal
