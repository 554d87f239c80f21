// An interactive remote shell over SSH: a session channel with a pseudo-terminal and a
// shell, driven by one channel thread that moves bytes between the channel and three bounded
// queues (output, input, window changes) and that alone uses the libssh session. The thread
// never waits inside a write: it writes what the remote window takes and keeps reading, so a
// remote that echoes its input is never blocked by its own unread output. Input goes no
// further ahead of the remote's answers than the remote needs, so that an interrupt finds
// little of it on the remote side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/bounded_channel.h"
#include "command-core/command_error.h"
#include "command-core/result.h"
#include "tools/ssh/connect.h"

namespace tarnwick::ssh {

/// Chunks of remote output queued before the channel thread waits.
inline constexpr std::size_t SSH_OUTPUT_QUEUE = 256;
/// Most bytes one read of the channel takes, so the most one output chunk holds.
inline constexpr std::size_t SSH_READ_BYTES = 16 * 1024;
/// Input chunks and window changes queued before offers are refused.
inline constexpr std::size_t SSH_INPUT_QUEUE = 16;
/// Terminal size asked for when 0 is given.
inline constexpr std::uint16_t SSH_DEFAULT_ROWS = 24;
inline constexpr std::uint16_t SSH_DEFAULT_COLS = 80;
/// Terminal type of the pseudo-terminal request.
inline constexpr const char* SSH_TERM = "xterm-256color";

/// A window change: rows, then columns.
using WindowSize = std::pair<std::uint16_t, std::uint16_t>;

/// Input sent that the remote has not answered with output yet, beyond which more input
/// waits: a remote terminal echoes what it takes in, so this bounds what an interrupt finds
/// still on its way to the remote shell.
inline constexpr std::size_t SSH_INPUT_AHEAD_BYTES = 16 * 1024;
/// Silence of the remote, while input waits for its answer, after which the remote is taken
/// not to echo: until it prints again, input goes at the pace of the remote window.
inline constexpr std::chrono::milliseconds SSH_ECHOLESS_AFTER{1000};

/// An interrupt that finds input on the remote side not yet answered holds its Ctrl+C until
/// the remote has been silent this long, so that it reaches a shell done with that input and
/// waiting for more (one busy taking it in may let the interrupt pass), but no longer than
/// SSH_INTERRUPT_HOLD.
inline constexpr std::chrono::milliseconds SSH_INTERRUPT_QUIET{300};
inline constexpr std::chrono::milliseconds SSH_INTERRUPT_HOLD{3000};

/// The failure of a write whose channel is gone.
inline constexpr std::string_view SSH_WRITE_CLOSED_TEXT = "ssh write channel closed";
/// The failure of a write that an interrupt cut: "{}: {} of {} bytes sent".
inline constexpr std::string_view SSH_WRITE_CUT_TEXT = "ssh write cut by an interrupt";

/// One chunk of input for the remote shell. `done`, when it has a receiver, learns how the
/// write ended: success once every byte went into the channel, else the failure text. A
/// chunk dropped unwritten closes `done` without an answer.
struct ShellInput {
    std::shared_ptr<const std::string> bytes;
    async::ChannelSender<Result<void>> done;
    /// SshShellControl::interrupts when the chunk was queued: the interrupts asked for
    /// after it cut it.
    std::uint64_t interrupts_before = 0;
};

/// "ssh write timed out after {}s (remote not draining): {} of {} bytes sent": the remote took
/// nothing of the write for `limit`.
std::string ssh_write_stalled_text(std::chrono::milliseconds limit, std::size_t sent,
                                   std::size_t total);

/// "ssh write channel closed: {reason} ({} of {} bytes sent)": the channel ended for `reason`
/// before the write was done.
std::string ssh_write_closed_text(std::string_view reason, std::size_t sent, std::size_t total);

/// Shared between the shell's owner and its channel thread: a request to end the shell, and
/// the interrupts asked for. The thread serves an interrupt within a turn: the chunk being
/// written and every chunk queued before the interrupt are dropped unsent (their writes fail
/// with SSH_WRITE_CUT_TEXT), then Ctrl+C (0x03) goes out, ahead of input queued after it and
/// whatever the pacing of input says: at once, or once the remote is done with input it took
/// before (SSH_INTERRUPT_QUIET).
struct SshShellControl {
    std::atomic<bool> close_requested{false};
    std::atomic<std::uint64_t> interrupts{0};

    /// Records why the channel thread ended; the thread does it before it answers the writes
    /// left and closes its input queue, so that every write that finds the channel gone can
    /// say why, whenever it got there.
    void record_end(std::string reason);
    /// Why the channel thread ended; none while it runs.
    std::optional<std::string> end_reason() const;

  private:
    mutable std::mutex end_mutex_;
    std::optional<std::string> end_reason_;
};

/// How many channel threads are still running: each ends soon after its shell is closed.
std::size_t running_channel_threads();

/// An open remote shell. The channel thread writes input chunks in queue order, each in
/// slices that fit the remote window and SSH_INPUT_AHEAD_BYTES, reading output between
/// slices; a chunk the remote takes nothing of for `write_stall` fails and the next one is
/// taken. Every turn of the
/// thread serves input, window changes and keep-alives, also under continuous output, and
/// waits at most 20 ms for output (a keep-alive waits for its answer). The
/// thread ends when the server ends the channel, the connection breaks, an input write fails,
/// the output receiver or every input or window sender is gone, or close is requested; a
/// write cut short then fails with the reason, the thread closes the channel and
/// disconnects, and `output` ends after the chunks still queued.
struct SshShell {
    std::string host;
    std::string user;
    async::ChannelReceiver<std::string> output;
    async::ChannelSender<ShellInput> input;
    async::ChannelSender<WindowSize> resize;
    std::shared_ptr<SshShellControl> control;
};

/// Connects (ssh_connect_blocking; empty password or key path count as absent), opens a
/// session channel, requests a pseudo-terminal of `rows` x `cols` (0: 24 x 80) and a shell,
/// and starts the channel thread. Blocking: run it on the blocking pool. Failures after
/// connecting are Internal: "open channel: {}", "pty request: {}", "shell request: {}".
std::expected<SshShell, CommandError> open_ssh_shell_channel_blocking(
    const std::string& host, std::uint16_t port, const std::string& user,
    const std::string& password, const std::string& key_path, std::uint16_t rows,
    std::uint16_t cols, const SshConnectOptions& options = {});

/// open_ssh_shell_channel_blocking on the blocking pool, under options.open_deadline: when it
/// passes first, SshTimeout for the host, and the shell still being opened is closed once
/// the open returns.
boost::asio::awaitable<std::expected<SshShell, CommandError>> open_ssh_shell_channel(
    std::string host, std::uint16_t port, std::string user, std::string password,
    std::string key_path, std::uint16_t rows, std::uint16_t cols, SshConnectOptions options = {});

}  // namespace tarnwick::ssh
