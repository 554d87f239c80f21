// The pseudo-console shell backend: a shell in a pseudo console on the device, with an
// output reader thread that moves the console's output into the session's output channel,
// a reaper thread that notices the shell's end, and a bounded, chunked input path that can
// neither block its caller on a wedged console nor drop bytes without saying so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "command-core/command_error.h"
#include "platform/pty.h"
#include "tools/terminal/backend.h"
#include "tools/terminal/command_builder.h"

namespace tarnwick::terminal {

/// Console height when 0 is asked for.
inline constexpr std::uint16_t DEFAULT_PTY_ROWS = 24;
/// Console width when 0 is asked for.
inline constexpr std::uint16_t DEFAULT_PTY_COLS = 80;
/// Most bytes one read of the console's output takes (and one OutputChunk carries).
inline constexpr std::size_t PTY_READ_BYTES = 4096;

/// The limits of the asynchronous input path.
struct PtyWriteLimits {
    /// Input is written in pieces of this size...
    std::size_t chunk_bytes = 1024;
    /// ...with this pause between them, so a large paste arrives in steps the console absorbs.
    std::chrono::milliseconds chunk_pause{8};
    /// How long a write waits for one chunk before it fails.
    std::chrono::milliseconds chunk_timeout{10'000};
    /// How long the blocking write of one chunk keeps retrying (inside chunk_timeout).
    std::chrono::milliseconds chunk_deadline{9'000};
    /// A write started this long ago no longer counts as in flight.
    std::chrono::milliseconds in_flight_limit{5'000};
    /// After a failed write, later writes are refused for this long.
    std::chrono::milliseconds cooldown{5'000};
};

/// Write refusal while an earlier write still runs.
inline constexpr std::string_view PTY_WRITE_IN_FLIGHT_TEXT =
    "pty write already in flight (previous write wedged on a full input queue)";
/// Write refusal shortly after a failed write.
inline constexpr std::string_view PTY_WRITE_COOLDOWN_TEXT =
    "pty write in cooldown after a timeout (input queue wedged)";

/// "pty write timed out after {}s (input queue full)" with the chunk time-out in seconds.
std::string pty_write_timeout_text(const PtyWriteLimits& limits);

/// How shells are started.
struct PtyShellOptions {
    /// Folder holding the shell-integration scripts; empty: shell_integration_dir().
    std::filesystem::path integration_dir;
    /// The environment a new shell starts with; empty: fresh_environment().
    std::function<EnvMap()> environment;
    PtyWriteLimits write_limits;
};

struct PtyWriterCell;
struct PtyWriteGate;
struct PtyChildCell;
struct PtySlaveCell;
struct PtyReaderCell;
struct PtyExitCell;

/// A shell running in a pseudo console.
class PtyBackend final : public TerminalBackend {
  public:
    /// Writes every byte and waits as long as the console needs; errors are discarded.
    void write(std::string_view bytes) override;
    /// Refuses at once while an earlier write is in flight (less than in_flight_limit old) or
    /// within the cool-down after a failed one; otherwise the write runs when awaited, chunk
    /// by chunk on the blocking pool, and fails when a chunk is not taken in time.
    boost::asio::awaitable<Result<void>> write_async(std::string bytes) override;
    /// Resizes the console as given (no defaults for 0).
    void resize(std::uint16_t rows, std::uint16_t cols) override;
    /// Marks the backend closed, ends a still-running shell with every process of its
    /// session, and takes the reader away from the reader thread.
    void close() override;
    /// Sends Ctrl+C (0x03) when the writer is free within a few milliseconds.
    void interrupt() override;
    /// The shell's exit code once the reaper saw it; none while it runs and after close.
    std::optional<std::int32_t> exit_status() override;
    bool has_shell_integration() const override { return shell_integration_; }
    std::string marker_nonce() const override { return marker_nonce_; }
    /// Always refuses: a console has no serial line.
    Result<void> send_break(std::chrono::milliseconds duration) override;

    /// The shell's process id.
    int shell_pid() const { return shell_pid_; }
    /// The shell it started: as named, or the one chosen when none was named.
    const std::string& shell() const { return shell_; }

    struct Parts;
    explicit PtyBackend(Parts parts);
    ~PtyBackend() override;

  private:
    std::shared_ptr<PtyWriterCell> writer_;
    std::shared_ptr<PtyWriteGate> gate_;
    std::atomic<bool> closed_{false};
    std::mutex master_mu_;
    platform::ConsoleMaster master_;
    std::shared_ptr<PtySlaveCell> slave_;
    std::shared_ptr<PtyChildCell> child_;
    std::shared_ptr<PtyReaderCell> reader_;
    std::shared_ptr<PtyExitCell> exit_code_;
    bool shell_integration_ = false;
    std::string marker_nonce_;
    int shell_pid_ = -1;
    PtyWriteLimits limits_;
    std::string shell_;
};

/// Starts `shell` (empty: platform::default_shell_program, chosen in the shell's environment)
/// in a console of `rows` x `cols` (0: 24 and 80), with shell integration when it names the
/// integrated shell and the script exists.
/// The reader thread sends the console's output through `output` tagged with `session_id`.
/// Failures are Internal errors: "PTY open: {}", "spawn: {}", "clone reader: {}",
/// "take writer: {}".
std::expected<std::shared_ptr<PtyBackend>, CommandError> spawn_pty_shell(
    std::string shell, std::uint16_t rows, std::uint16_t cols, OutputSender output,
    std::string session_id, const PtyShellOptions& options = {});

}  // namespace tarnwick::terminal
