// The serial port backend: one serial session once its port is open. A reader thread copies
// the port's output into the session's output channel and, when asked to, reopens the port
// after the link is lost; a writer thread drains the session's input queue into the port,
// never sending a byte twice and reporting what it had to give up, and serves interrupts;
// breaks are held on a short-lived thread of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/terminal/backend.h"
#include "tools/terminal/serial.h"

namespace tarnwick::terminal {

/// Byte vectors the input queue holds before writes are refused.
inline constexpr std::size_t SERIAL_WRITE_QUEUE_CAPACITY = 1024;
/// Most bytes one read of the port takes.
inline constexpr std::size_t SERIAL_READ_BYTES = 4096;
/// write_async's refusal once the queue stayed full.
inline constexpr std::string_view SERIAL_WRITE_TIMEOUT_TEXT =
    "serial write timed out (device not draining)";
/// An interrupt that comes soon after input went out holds its Ctrl+C until the line has been
/// silent this long, so that it reaches a remote done with that input and waiting for more
/// (a shell busy taking input in may let the interrupt pass), but no longer than
/// SERIAL_INTERRUPT_HOLD.
inline constexpr std::chrono::milliseconds SERIAL_INTERRUPT_QUIET{300};
inline constexpr std::chrono::milliseconds SERIAL_INTERRUPT_HOLD{3000};

/// One write of input as the queue holds it: the bytes, and how many interrupts had been
/// asked for when it was queued (the interrupts asked for after it drop what is left of it).
struct SerialInput {
    std::string bytes;
    std::uint64_t interrupts_before = 0;
};

/// How long the writer keeps trying a vector the port will not take before it gives up the
/// rest: `attempts` tries, `pause` apart (about 10 s).
struct SerialWriteRetry {
    int attempts = 201;
    std::chrono::milliseconds pause{50};
};

struct SerialPortCell;
struct SerialCurrentPort;
struct SerialNoticeCell;
struct SerialLineState;

/// A serial session's transport.
class SerialBackend final : public TerminalBackend {
  public:
    /// Queues a copy of `bytes` without waiting; dropped silently when the queue is full.
    void write(std::string_view bytes) override;
    /// Offers `bytes` to the queue up to 10 times, 20 ms apart; fails with
    /// SERIAL_WRITE_TIMEOUT_TEXT when it stayed full.
    boost::asio::awaitable<Result<void>> write_async(std::string bytes) override;
    /// A serial line has no size.
    void resize(std::uint16_t, std::uint16_t) override {}
    /// Stops the reader, closes the session's handle once the read or write in progress is
    /// over, and frees the registry entry: the port can be opened again at once. Queued
    /// input that was not written yet is dropped.
    void close() override;
    /// Drops the input written before this call that has not gone out on the line (queued, or
    /// written but still in the port) and sends Ctrl+C (0x03) ahead of input written after it:
    /// at once, or after SERIAL_INTERRUPT_QUIET of silence on the line when input went out
    /// less than SERIAL_INTERRUPT_HOLD before. Never waits.
    void interrupt() override;
    std::optional<std::int32_t> exit_status() override { return std::nullopt; }
    bool has_shell_integration() const override { return false; }
    /// Holds a break on the line for `duration`; "break refused by the port: {}" or "break
    /// held but not cleared: {}" with the platform's text when the port will not.
    Result<void> send_break(std::chrono::milliseconds duration) override;

    struct Parts;
    explicit SerialBackend(Parts parts);
    ~SerialBackend() override;

  private:
    std::shared_ptr<async::ChannelSender<SerialInput>> write_queue_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<SerialCurrentPort> current_;
    std::shared_ptr<PortClaim> claim_;
    std::shared_ptr<SerialLineState> line_;
};

/// Starts the session on `port` (from open_serial_for_session): the reader sends the port's
/// output through `output` tagged with `session_id`; with `auto_reconnect` it reopens
/// `target` (the settings actually used) after the link is lost instead of ending.
Result<std::shared_ptr<SerialBackend>> start_serial_backend(
    SessionSerialPort port, SharedSerialContext context, std::string session_id,
    SerialTarget target, OutputSender output, bool auto_reconnect,
    SerialWriteRetry write_retry = {});

}  // namespace tarnwick::terminal
