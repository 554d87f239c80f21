// The pseudo console: a console pair (master and slave) of a given size, a process started
// attached to it, a reader of its output that never waits for data, the one writer of its
// input, resizing, and watching and ending the started process. On Windows this is ConPTY;
// on POSIX a pty whose slave becomes the child's controlling terminal.
//
// The console stays open until both its master and its slave are released. On POSIX the
// slave object holds the agent's own descriptor of the pty slave; once it is released and
// the processes on the console have closed theirs, the output reads as ended (EIO on the
// master).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "command-core/result.h"
#include "platform/process.h"
#include "tools/terminal/command_builder.h"

namespace tarnwick::platform {

/// Console dimensions; the pixel sizes are always 0.
struct ConsoleSize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
    std::uint16_t pixel_width = 0;
    std::uint16_t pixel_height = 0;

    bool operator==(const ConsoleSize&) const = default;
};

/// Error code of a read that found no data (the reader never waits).
inline constexpr std::string_view WOULD_BLOCK = "WouldBlock";

/// True for the error a reader returns when the console has no output ready.
inline bool is_would_block(const Error& error) {
    return error.code == WOULD_BLOCK;
}

struct ConsoleShared;
class ConsoleMaster;
class ConsoleSlave;

/// Opens a console of `size`.
Result<std::pair<ConsoleMaster, ConsoleSlave>> open_console_pair(ConsoleSize size);

/// A reader of the console's output; any number can be cloned. Closed by the destructor.
class ConsoleOutputReader {
  public:
    ConsoleOutputReader() = default;
    ConsoleOutputReader(ConsoleOutputReader&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID)) {}
    ConsoleOutputReader& operator=(ConsoleOutputReader&& other) noexcept;
    ConsoleOutputReader(const ConsoleOutputReader&) = delete;
    ConsoleOutputReader& operator=(const ConsoleOutputReader&) = delete;
    ~ConsoleOutputReader();

    /// Reads what is there into `buffer`: the count, 0 at end of output, or at once a
    /// would-block error (is_would_block) when nothing is ready.
    Result<std::size_t> read(std::span<char> buffer);

    /// Waits at most `timeout` until output (or its end) is ready to read; true when it is.
    /// Lets a reader loop sleep on the console instead of a fixed pause.
    bool wait_readable(std::chrono::milliseconds timeout);

  private:
    friend class ConsoleMaster;
    static constexpr std::intptr_t INVALID = -1;
    explicit ConsoleOutputReader(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = INVALID;
};

/// The one writer of the console's input. A write waits while the input queue is full.
/// Closed by the destructor.
class ConsoleInputWriter {
  public:
    ConsoleInputWriter() = default;
    ConsoleInputWriter(ConsoleInputWriter&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID)) {}
    ConsoleInputWriter& operator=(ConsoleInputWriter&& other) noexcept;
    ConsoleInputWriter(const ConsoleInputWriter&) = delete;
    ConsoleInputWriter& operator=(const ConsoleInputWriter&) = delete;
    ~ConsoleInputWriter();

    /// Writes a first part of `bytes`, waiting until the console takes at least one byte;
    /// returns the count.
    Result<std::size_t> write(std::string_view bytes);
    /// Like write, but waits no later than `deadline`: 0 when the console took nothing by
    /// then.
    Result<std::size_t> write_until(std::string_view bytes,
                                    std::chrono::steady_clock::time_point deadline);
    /// Writes every byte (waiting as long as it takes).
    Result<void> write_all(std::string_view bytes);
    /// Nothing is buffered here; kept for the writer's interface.
    Result<void> flush() { return {}; }

  private:
    friend class ConsoleMaster;
    static constexpr std::intptr_t INVALID = -1;
    explicit ConsoleInputWriter(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = INVALID;
};

/// The process started in a console. Releasing it does not end the process.
class WinChild {
  public:
    WinChild(WinChild&&) noexcept = default;
    WinChild& operator=(WinChild&&) noexcept = default;

    /// Kills the process (on POSIX with every process of its session, background jobs
    /// included). Always succeeds.
    void kill();
    /// The exit code once the process ended, none while it runs.
    Result<std::optional<std::int32_t>> try_wait();
    /// The process id.
    int id() const;

  private:
    friend class ConsoleSlave;
    struct State {
        explicit State(Child c) : child(std::move(c)) {}
        std::mutex mu;
        Child child;
    };
    explicit WinChild(Child child);
    std::unique_ptr<State> state_;
};

/// The console's side that processes attach to. Closed by the destructor.
class ConsoleSlave {
  public:
    ConsoleSlave(ConsoleSlave&& other) noexcept
        : shared_(std::move(other.shared_)), handle_(std::exchange(other.handle_, INVALID)) {}
    ConsoleSlave& operator=(ConsoleSlave&& other) noexcept;
    ConsoleSlave(const ConsoleSlave&) = delete;
    ConsoleSlave& operator=(const ConsoleSlave&) = delete;
    ~ConsoleSlave();

    /// Starts `command` attached to the console: its program, arguments, environment and
    /// working directory (terminal::working_directory). The process gets its own session with
    /// the console as controlling terminal on POSIX.
    Result<WinChild> spawn(const terminal::ShellCommand& command);

  private:
    friend Result<std::pair<ConsoleMaster, ConsoleSlave>> open_console_pair(ConsoleSize);
    static constexpr std::intptr_t INVALID = -1;
    ConsoleSlave(std::shared_ptr<ConsoleShared> s, std::intptr_t h)
        : shared_(std::move(s)), handle_(h) {}
    std::shared_ptr<ConsoleShared> shared_;
    std::intptr_t handle_ = INVALID;
};

/// The agent's side of the console.
class ConsoleMaster {
  public:
    /// Resizes the console; on failure the stored size stays.
    Result<void> resize(ConsoleSize size);
    /// A new reader of the console's output.
    Result<ConsoleOutputReader> clone_reader();
    /// The writer of the console's input; "writer already taken" the second time.
    Result<ConsoleInputWriter> take_input_writer();
    /// The console's current size.
    ConsoleSize size() const;

  private:
    friend Result<std::pair<ConsoleMaster, ConsoleSlave>> open_console_pair(ConsoleSize);
    explicit ConsoleMaster(std::shared_ptr<ConsoleShared> s) : shared_(std::move(s)) {}
    std::shared_ptr<ConsoleShared> shared_;
};

}  // namespace tarnwick::platform
