// The pseudo-console shell backend: starting the shell, the reader and reaper threads, and
// the input path.
#include "tools/terminal/pty.h"

#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "files/logging.h"
#include "files/paths.h"
#include "tools/terminal/shell_integration.h"

namespace tarnwick::terminal {

/// The one writer of the console's input; every input goes through its lock.
struct PtyWriterCell {
    std::mutex mu;
    platform::ConsoleInputWriter writer;
};

/// What write_async decides admission by, without locking.
struct PtyWriteGate {
    std::atomic<bool> in_flight{false};
    /// Unix ms of the latest failed write; 0 = never.
    std::atomic<std::uint64_t> last_failure_ms{0};
    /// Unix ms of the latest write_async call; 0 = never.
    std::atomic<std::uint64_t> started_ms{0};
};

struct PtyChildCell {
    std::mutex mu;
    std::optional<platform::WinChild> child;
};

struct PtySlaveCell {
    std::mutex mu;
    std::optional<platform::ConsoleSlave> slave;
};

/// The output reader, lent to the reader thread one read at a time; emptied by close or by
/// the reaper, which then waits on `changed` for the reader thread to finish.
struct PtyReaderCell {
    std::mutex mu;
    std::condition_variable changed;
    std::shared_ptr<platform::ConsoleOutputReader> reader;
    bool ended = false;
};

struct PtyExitCell {
    std::mutex mu;
    std::optional<std::int32_t> code;
};

struct PtyBackend::Parts {
    platform::ConsoleMaster master;
    std::shared_ptr<PtyWriterCell> writer;
    std::shared_ptr<PtySlaveCell> slave;
    std::shared_ptr<PtyChildCell> child;
    std::shared_ptr<PtyReaderCell> reader;
    std::shared_ptr<PtyExitCell> exit_code;
    bool shell_integration = false;
    /// The nonce the shell was given; empty without shell integration.
    std::string marker_nonce;
    int shell_pid = -1;
    PtyWriteLimits limits;
    std::string shell;
};

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

/// How long the reader sleeps on an idle console before it looks at its cell again.
constexpr auto READER_IDLE_WAIT = std::chrono::milliseconds(10);
/// How often the reaper asks whether the shell has ended.
constexpr auto REAPER_POLL = std::chrono::milliseconds(100);
/// How long the reaper lets the reader drain what the shell wrote before it ended. Bounded
/// because a process the shell left behind may hold the console open.
constexpr auto REAPER_DRAIN_LIMIT = std::chrono::seconds(2);
/// A failed blocking write attempt is retried after this pause.
constexpr auto WRITE_RETRY_PAUSE = std::chrono::milliseconds(20);
/// How long a chunk write waits for room before it looks again whether it was cancelled.
constexpr auto ABANDON_CHECK_INTERVAL = std::chrono::milliseconds(50);
/// Tries interrupt makes for the writer lock, one millisecond apart.
constexpr int INTERRUPT_LOCK_ATTEMPTS = 8;
/// How long interrupt waits for the console to take its byte; a wedged input queue must not
/// hold it.
constexpr auto INTERRUPT_WRITE_LIMIT = std::chrono::milliseconds(200);
constexpr std::string_view CTRL_C = "\x03";

std::shared_ptr<spdlog::logger> log() {
    return component_logger("terminal");
}

std::uint64_t unix_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

/// Milliseconds from `then` to `now`; 0 when the clock went back.
std::uint64_t since_ms(std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : 0;
}

/// Clears the in-flight flag when the write it belongs to ends or is dropped unawaited.
class InFlightGuard {
  public:
    explicit InFlightGuard(std::shared_ptr<PtyWriteGate> gate) : gate_(std::move(gate)) {}
    InFlightGuard(InFlightGuard&& other) noexcept = default;
    InFlightGuard& operator=(InFlightGuard&&) = delete;
    ~InFlightGuard() { release(); }

    PtyWriteGate& gate() { return *gate_; }
    void release() {
        if (gate_) std::exchange(gate_, nullptr)->in_flight.store(false);
    }

  private:
    std::shared_ptr<PtyWriteGate> gate_;
};

/// Writes `chunk` under the writer lock, retrying until `limit` has passed; false when the
/// deadline stopped it with bytes left over, or when its write was cancelled (`abandoned`)
/// before all of it went in: a cancelled write types nothing after what comes next.
bool blocking_pty_write(PtyWriterCell& cell, std::string_view chunk,
                        std::chrono::milliseconds limit, const std::atomic<bool>& abandoned) {
    std::lock_guard lock(cell.mu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t written = 0;
    for (;;) {
        if (written >= chunk.size()) {
            (void)cell.writer.flush();
            return true;
        }
        // Looked at under the lock: a write queued after the cancellation finds the lock
        // free, or this chunk given up.
        if (abandoned.load()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        auto n = cell.writer.write_until(chunk.substr(written),
                                         std::min(deadline, now + ABANDON_CHECK_INTERVAL));
        if (n) {
            written += *n;
        } else {
            std::this_thread::sleep_for(WRITE_RETRY_PAUSE);
        }
    }
}

/// What the blocking part of one chunk write reports back.
struct ChunkOutcome {
    bool complete = false;
    /// Set when the blocking job itself failed.
    std::string failure;
};

using ChunkSignal =
    asio::experimental::concurrent_channel<void(boost::system::error_code, ChunkOutcome)>;

/// One chunk on the blocking pool, awaited no longer than the chunk time-out. A job that
/// outlives the time-out goes on in the background and reports into the void; one whose
/// awaiting write is cancelled writes no more, so that what the canceller sends next (an
/// interrupt) is not followed by the rest of it.
asio::awaitable<Result<void>> write_chunk_bounded(std::shared_ptr<PtyWriterCell> writer,
                                                  std::string chunk, PtyWriteLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<ChunkSignal>(ex, 1);
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    asio::post(blocking_pool(), [writer, chunk = std::move(chunk), deadline = limits.chunk_deadline,
                                 done, abandoned] {
        ChunkOutcome outcome;
        try {
            outcome.complete = blocking_pty_write(*writer, chunk, deadline, *abandoned);
        } catch (const std::exception& e) {
            outcome.failure = e.what();
        } catch (...) {
            outcome.failure = "unknown failure";
        }
        done->try_send(boost::system::error_code{}, std::move(outcome));
    });
    asio::steady_timer timer(ex, limits.chunk_timeout);
    std::variant<ChunkOutcome, std::monostate> first;
    try {
        first = co_await (done->async_receive(asio::use_awaitable) ||
                          timer.async_wait(asio::use_awaitable));
    } catch (...) {
        abandoned->store(true);
        throw;
    }
    if (first.index() == 1) co_return fail(pty_write_timeout_text(limits));
    const ChunkOutcome& outcome = std::get<0>(first);
    if (!outcome.failure.empty())
        co_return fail(fmt::format("pty write task failed: {}", outcome.failure));
    // Bytes the deadline left unwritten are a failed write, never a silent loss.
    if (!outcome.complete) co_return fail(pty_write_timeout_text(limits));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> pty_write_task(std::shared_ptr<PtyWriterCell> writer,
                                             InFlightGuard guard, std::string bytes,
                                             PtyWriteLimits limits) {
    Result<void> result;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t end = std::min(bytes.size(), offset + limits.chunk_bytes);
        result = co_await write_chunk_bounded(writer, bytes.substr(offset, end - offset), limits);
        if (!result) break;
        offset = end;
        if (offset < bytes.size()) {
            asio::steady_timer pause(co_await asio::this_coro::executor, limits.chunk_pause);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    if (!result) guard.gate().last_failure_ms.store(unix_ms());
    guard.release();
    co_return result;
}

asio::awaitable<Result<void>> refused_write(std::string_view text) {
    co_return fail(std::string(text));
}

// Both threads are handed their logger when they start: they are detached, and may still
// finish while the process is being torn down, when the logger registry is already gone.
using Logger = std::shared_ptr<spdlog::logger>;

/// Moves the console's output into the channel until the output ends, the reader is taken
/// away or the channel's receiver is gone.
void forward_output(const std::string& session_id, PtyReaderCell& cell, OutputSender& output) {
    BurstSender burst(output);
    for (;;) {
        std::shared_ptr<platform::ConsoleOutputReader> reader;
        {
            std::lock_guard lock(cell.mu);
            reader = cell.reader;
        }
        if (!reader) return;
        std::string data(PTY_READ_BYTES, '\0');
        auto n = reader->read(std::span<char>(data.data(), data.size()));
        if (n) {
            if (*n == 0) return;
            data.resize(*n);
            if (!burst.send(OutputChunk{session_id, std::move(data)})) return;
        } else if (platform::is_would_block(n.error())) {
            burst.end_burst();
            reader->wait_readable(READER_IDLE_WAIT);
        } else {
            return;
        }
    }
}

void pty_reader_loop(std::string session_id, std::shared_ptr<PtyReaderCell> cell,
                     OutputSender output, Logger logger) {
    try {
        forward_output(session_id, *cell, output);
    } catch (const std::exception& e) {
        logger->warn("[tarnwick-agent] PTY reader failed: {}: {}", session_id, e.what());
    }
    output.reset();
    {
        std::lock_guard lock(cell->mu);
        cell->ended = true;
    }
    cell->changed.notify_all();
    logger->debug("[tarnwick-agent] PTY reader ended: {}", session_id);
}

/// The shell's exit code once it has ended; none when the child was taken away or cannot be
/// asked.
std::optional<std::int32_t> wait_for_exit(PtyChildCell& child) {
    for (;;) {
        Result<std::optional<std::int32_t>> status = std::optional<std::int32_t>{};
        {
            std::lock_guard lock(child.mu);
            if (!child.child) return std::nullopt;
            status = child.child->try_wait();
        }
        if (!status) return std::nullopt;
        if (*status) return **status;
        std::this_thread::sleep_for(REAPER_POLL);
    }
}

void pty_reaper_loop(std::string session_id, std::shared_ptr<PtyChildCell> child,
                     std::shared_ptr<PtyExitCell> exit_code, std::shared_ptr<PtySlaveCell> slave,
                     std::shared_ptr<PtyReaderCell> reader, Logger logger) {
    std::optional<std::int32_t> code;
    try {
        code = wait_for_exit(*child);
    } catch (const std::exception& e) {
        logger->warn("[tarnwick-agent] PTY reaper failed: {}: {}", session_id, e.what());
    }
    // The code is in place before the output can end, so whoever sees the end finds it.
    if (code) {
        std::lock_guard lock(exit_code->mu);
        exit_code->code = code;
    }
    {
        std::lock_guard lock(child->mu);
        child->child.reset();
    }
    {
        std::lock_guard lock(slave->mu);
        slave->slave.reset();
    }
    {
        // What the shell wrote just before it ended is still in the console: let the reader
        // take it to the end of output before the reader is released.
        std::unique_lock lock(reader->mu);
        reader->changed.wait_for(lock, REAPER_DRAIN_LIMIT,
                                 [&] { return reader->ended || !reader->reader; });
        reader->reader.reset();
    }
    reader->changed.notify_all();
    logger->debug("[tarnwick-agent] PTY reaper: shell exited: {}", session_id);
}

CommandError internal(std::string_view what, const Error& error) {
    return CommandError(CommandError::Internal{fmt::format("{}: {}", what, error.text())});
}

}  // namespace

std::string pty_write_timeout_text(const PtyWriteLimits& limits) {
    return fmt::format(
        "pty write timed out after {}s (input queue full)",
        std::chrono::duration_cast<std::chrono::seconds>(limits.chunk_timeout).count());
}

PtyBackend::PtyBackend(Parts parts)
    : writer_(std::move(parts.writer)),
      gate_(std::make_shared<PtyWriteGate>()),
      master_(std::move(parts.master)),
      slave_(std::move(parts.slave)),
      child_(std::move(parts.child)),
      reader_(std::move(parts.reader)),
      exit_code_(std::move(parts.exit_code)),
      shell_integration_(parts.shell_integration),
      marker_nonce_(std::move(parts.marker_nonce)),
      shell_pid_(parts.shell_pid),
      limits_(parts.limits),
      shell_(std::move(parts.shell)) {}

PtyBackend::~PtyBackend() = default;

void PtyBackend::write(std::string_view bytes) {
    std::lock_guard lock(writer_->mu);
    if (writer_->writer.write_all(bytes)) (void)writer_->writer.flush();
}

boost::asio::awaitable<Result<void>> PtyBackend::write_async(std::string bytes) {
    // Admission runs now, at the call, on atomics only; nothing is written until awaited.
    std::uint64_t now = unix_ms();
    auto in_flight_ms = static_cast<std::uint64_t>(limits_.in_flight_limit.count());
    auto cooldown_ms = static_cast<std::uint64_t>(limits_.cooldown.count());
    if (gate_->in_flight.exchange(true)) {
        std::uint64_t started = gate_->started_ms.load();
        if (started == 0 || since_ms(now, started) < in_flight_ms)
            return refused_write(PTY_WRITE_IN_FLIGHT_TEXT);
        // The write in flight is stale; this one goes ahead.
        gate_->in_flight.store(false);
    }
    gate_->started_ms.store(now);
    std::uint64_t failed = gate_->last_failure_ms.load();
    if (failed != 0 && since_ms(now, failed) < cooldown_ms) {
        gate_->in_flight.store(false);
        return refused_write(PTY_WRITE_COOLDOWN_TEXT);
    }
    return pty_write_task(writer_, InFlightGuard(gate_), std::move(bytes), limits_);
}

void PtyBackend::resize(std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard lock(master_mu_);
    (void)master_.resize(platform::ConsoleSize{rows, cols, 0, 0});
}

void PtyBackend::close() {
    closed_.store(true);
    {
        // Killing takes the shell's whole session, so jobs it left in the background end too.
        std::lock_guard lock(child_->mu);
        try {
            if (child_->child) child_->child->kill();
        } catch (const std::exception&) {
            // Best effort: the reader is taken away below all the same.
        }
    }
    {
        std::lock_guard lock(reader_->mu);
        reader_->reader.reset();
    }
    reader_->changed.notify_all();
}

void PtyBackend::interrupt() {
    for (int attempt = 0; attempt < INTERRUPT_LOCK_ATTEMPTS; ++attempt) {
        std::unique_lock lock(writer_->mu, std::try_to_lock);
        if (lock.owns_lock()) {
            (void)writer_->writer.write_until(
                CTRL_C, std::chrono::steady_clock::now() + INTERRUPT_WRITE_LIMIT);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<std::int32_t> PtyBackend::exit_status() {
    if (closed_.load()) return std::nullopt;
    std::lock_guard lock(exit_code_->mu);
    return exit_code_->code;
}

Result<void> PtyBackend::send_break(std::chrono::milliseconds) {
    return fail(std::string(NO_SERIAL_LINE_TEXT));
}

std::expected<std::shared_ptr<PtyBackend>, CommandError> spawn_pty_shell(
    std::string shell, std::uint16_t rows, std::uint16_t cols, OutputSender output,
    std::string session_id, const PtyShellOptions& options) {
    ShellCommand command(shell, options.environment ? options.environment() : fresh_environment());
    if (shell.empty()) {
        // Chosen by full path in the shell's own environment, so that no bare name is handed on.
        const auto path = command.lookup_env("PATH");
        const auto pathext = command.lookup_env("PATHEXT");
        auto chosen = platform::default_shell_program(
            path ? std::optional<std::string_view>(*path) : std::nullopt,
            pathext ? std::optional<std::string_view>(*pathext) : std::nullopt);
        if (!chosen) {
            log()->error("[tarnwick-agent] PTY: {}", chosen.error().text());
            return std::unexpected(internal("spawn", chosen.error()));
        }
        shell = std::move(*chosen);
        command.args.front() = shell;
    }
    log()->debug("[tarnwick-agent] PTY: spawning shell={}", shell);

    auto pair = platform::open_console_pair(platform::ConsoleSize{
        rows == 0 ? DEFAULT_PTY_ROWS : rows, cols == 0 ? DEFAULT_PTY_COLS : cols, 0, 0});
    if (!pair) return std::unexpected(internal("PTY open", pair.error()));
    auto& [master, slave] = *pair;

    auto dir = options.integration_dir.empty() ? shell_integration_dir() : options.integration_dir;
    const auto nonce = apply_shell_integration(command, shell, dir);

    auto child = slave.spawn(command);
    if (!child) return std::unexpected(internal("spawn", child.error()));
    int pid = child->id();
    auto reader = master.clone_reader();
    if (!reader) return std::unexpected(internal("clone reader", reader.error()));
    auto writer = master.take_input_writer();
    if (!writer) return std::unexpected(internal("take writer", writer.error()));

    PtyBackend::Parts parts{
        .master = master,
        .writer = std::make_shared<PtyWriterCell>(),
        .slave = std::make_shared<PtySlaveCell>(),
        .child = std::make_shared<PtyChildCell>(),
        .reader = std::make_shared<PtyReaderCell>(),
        .exit_code = std::make_shared<PtyExitCell>(),
        .shell_integration = nonce.has_value(),
        .marker_nonce = nonce.value_or(""),
        .shell_pid = pid,
        .limits = options.write_limits,
        .shell = shell,
    };
    parts.writer->writer = std::move(*writer);
    parts.slave->slave.emplace(std::move(slave));
    parts.child->child.emplace(std::move(*child));
    parts.reader->reader = std::make_shared<platform::ConsoleOutputReader>(std::move(*reader));
    auto reader_cell = parts.reader;
    auto child_cell = parts.child;
    auto exit_cell = parts.exit_code;
    auto slave_cell = parts.slave;
    auto backend = std::make_shared<PtyBackend>(std::move(parts));

    // A session whose threads cannot start is taken down whole: the shell ends, the console
    // closes with the backend.
    try {
        std::thread(pty_reader_loop, session_id, reader_cell, std::move(output), log()).detach();
    } catch (const std::system_error& e) {
        backend->close();
        return std::unexpected(
            internal("spawn", Error(fmt::format("reader thread: {}", e.what()))));
    }
    try {
        std::thread(pty_reaper_loop, session_id, child_cell, exit_cell, slave_cell, reader_cell,
                    log())
            .detach();
    } catch (const std::system_error& e) {
        backend->close();
        return std::unexpected(
            internal("spawn", Error(fmt::format("reaper thread: {}", e.what()))));
    }
    return backend;
}

}  // namespace tarnwick::terminal
