// The one interface through which the agent drives a terminal session's transport (a shell
// in a pseudo console, a serial port, an SSH shell channel), and the output channel through
// which a session's bytes leave its backend.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/bounded_channel.h"
#include "command-core/result.h"

namespace tarnwick::terminal {

/// One chunk of a session's output: the session id and the bytes as the transport gave them.
struct OutputChunk {
    std::string session_id;
    std::string data;

    bool operator==(const OutputChunk&) const = default;
};

/// Messages a session's output channel holds before its reader waits.
inline constexpr std::size_t OUTPUT_CHANNEL_CAPACITY = 256;

/// The sending side of a session's output channel; the backend and its readers hold copies.
using OutputSender = async::ChannelSender<OutputChunk>;
/// The receiving side of a session's output channel; it ends when the last sender is gone.
using OutputReceiver = async::ChannelReceiver<OutputChunk>;

/// A reader thread's sends during bursts of output: the consumer is woken once per
/// BURST_WAKE_CHUNKS chunks and when the burst ends, not for every chunk.
class BurstSender {
  public:
    static constexpr std::size_t BURST_WAKE_CHUNKS = 16;

    explicit BurstSender(OutputSender& output) : output_(output) {}

    /// Sends `chunk`, waking the consumer only at the end of a run of chunks; false once the
    /// receiver is gone.
    bool send(OutputChunk chunk) {
        const bool wake = ++unannounced_ >= BURST_WAKE_CHUNKS;
        if (wake) unannounced_ = 0;
        return output_.send(std::move(chunk), wake);
    }

    /// The burst is over (nothing more ready, or the read failed): the consumer gets what was
    /// sent before the reader waits.
    void end_burst() {
        if (unannounced_ > 0) output_.wake();
        unannounced_ = 0;
    }

    /// Whether chunks were sent that the consumer has not been woken for.
    bool in_burst() const { return unannounced_ > 0; }

  private:
    OutputSender& output_;
    std::size_t unannounced_ = 0;
};

/// The refusal of a break on a transport without a serial line.
inline constexpr std::string_view NO_SERIAL_LINE_TEXT =
    "break is a serial-line signal — this session has no serial line";

/// A session's transport. Shared and thread-safe: every operation may be called from any
/// task or thread at once, and none waits on the session table. Closing and dropping are
/// separate: a closed backend may still be referenced.
class TerminalBackend {
  public:
    virtual ~TerminalBackend() = default;

    /// Hands `bytes` to the transport; failures are not reported. May block its thread while
    /// the transport's input is full.
    virtual void write(std::string_view bytes) = 0;

    /// Writes `bytes`, completing when the transport accepted all of them or one of the
    /// backend's limits passed; the error text says why it failed.
    virtual boost::asio::awaitable<Result<void>> write_async(std::string bytes) = 0;

    /// Changes the terminal size where the transport has one; never fails.
    virtual void resize(std::uint16_t rows, std::uint16_t cols) = 0;

    /// Ends the transport. Calling it again, or on a session already out of the table, is
    /// harmless.
    virtual void close() = 0;

    /// Asks the remote side to stop the running command; best effort, returns promptly.
    virtual void interrupt() = 0;

    /// The exit code of the shell process once it has ended; none while it runs, after
    /// close, or where the transport has no process.
    virtual std::optional<std::int32_t> exit_status() = 0;

    /// Whether the shell was started with the shell-integration script. Answers at once from
    /// stored state.
    virtual bool has_shell_integration() const = 0;

    /// The nonce the shell's integration script puts into its end-of-command markers; empty
    /// where there is none. Answers at once from stored state.
    virtual std::string marker_nonce() const { return {}; }

    /// Asserts a break on a serial line for `duration` and returns once it is over; other
    /// transports refuse with NO_SERIAL_LINE_TEXT. Blocking: run it on the blocking pool.
    virtual Result<void> send_break(std::chrono::milliseconds duration) = 0;
};

}  // namespace tarnwick::terminal
