// The serial port backend: the reader and writer threads, reconnection, the break and the
// input queue.
#include "tools/terminal/serial_backend.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/logging.h"

namespace tarnwick::terminal {

/// The session's handle on the port; every use of the port (one read, one write with its
/// flush, one whole break) holds `mu`.
struct SerialPortCell {
    explicit SerialPortCell(platform::SerialPortHandle h) : handle(std::move(h)) {}
    std::mutex mu;
    platform::SerialPortHandle handle;
    /// Writers and breaks waiting for `mu`; the reader steps aside for them, since it
    /// would otherwise take the lock straight back after each read.
    std::atomic<int> waiting{0};
};

/// Which port the session uses now; replaced after a reconnection, emptied by close.
struct SerialCurrentPort {
    std::mutex mu;
    std::shared_ptr<SerialPortCell> port;
    bool closed = false;

    std::shared_ptr<SerialPortCell> get() {
        std::lock_guard lock(mu);
        return port;
    }
    bool is_closed() {
        std::lock_guard lock(mu);
        return closed;
    }
};

/// The writer's way into the session's output for its notices; emptied when the reader
/// ends, so that the output can end.
struct SerialNoticeCell {
    std::mutex mu;
    std::optional<OutputSender> output;
    std::string session_id;

    void send(std::string text) {
        std::lock_guard lock(mu);
        if (output) (void)output->try_send(OutputChunk{session_id, std::move(text)});
    }
};

/// What the session's threads and its backend share about the line: the interrupts asked
/// for, and when the reader last got bytes and the writer last sent input.
struct SerialLineState {
    std::atomic<std::uint64_t> interrupts{0};
    std::atomic<std::chrono::steady_clock::rep> last_read{0};
    std::atomic<std::chrono::steady_clock::rep> last_written{0};

    static std::chrono::steady_clock::rep now() {
        return std::chrono::steady_clock::now().time_since_epoch().count();
    }
    static std::chrono::steady_clock::duration since(
        const std::atomic<std::chrono::steady_clock::rep>& at) {
        return std::chrono::steady_clock::duration(now() - at.load());
    }
};

struct SerialBackend::Parts {
    std::shared_ptr<async::ChannelSender<SerialInput>> write_queue;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<SerialCurrentPort> current;
    std::shared_ptr<PortClaim> claim;
    std::shared_ptr<SerialLineState> line;
};

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// How long one read waits for data.
constexpr auto READ_TIMEOUT = 50ms;
/// How long one write call waits for room in the port.
constexpr auto WRITE_WAIT = 50ms;
/// write_async's offers to a full queue, and the pause after each refusal.
constexpr int WRITE_ASYNC_OFFERS = 10;
constexpr auto WRITE_ASYNC_PAUSE = 20ms;
/// Pauses between reopen attempts: after attempts 1 to 4, then from the 5th on.
constexpr auto REOPEN_PAUSE_FIRST = 500ms;
constexpr auto REOPEN_PAUSE_LATER = 2000ms;
constexpr int REOPEN_QUICK_ATTEMPTS = 5;
/// Steps in which the reconnecting reader sleeps, looking for a stop between them.
constexpr auto STOP_CHECK_STEP = 50ms;
/// How long the writer's queue wait lasts before it looks again.
constexpr auto QUEUE_WAIT = 1s;
/// Steps in which a held interrupt looks at the line.
constexpr auto HOLD_CHECK_STEP = 10ms;

// The threads are detached and may outlive the logger registry at exit: they hold their own.
using Logger = std::shared_ptr<spdlog::logger>;

Logger log() {
    return component_logger("terminal");
}

std::string yellow_notice(std::string_view text) {
    return fmt::format("\r\n\x1b[33m{}\x1b[0m\r\n", text);
}
std::string green_notice(std::string_view text) {
    return fmt::format("\r\n\x1b[32m{}\x1b[0m\r\n", text);
}
std::string red_notice(std::string_view text) {
    return fmt::format("\r\n\x1b[31m{}\x1b[0m\r\n", text);
}

/// Holds the port's lock for one use, announced to the reader so that it steps aside.
class PortUse {
  public:
    explicit PortUse(SerialPortCell& cell) : cell_(cell) {
        cell_.waiting.fetch_add(1);
        lock_ = std::unique_lock(cell_.mu);
        cell_.waiting.fetch_sub(1);
    }
    platform::SerialPortHandle& handle() { return cell_.handle; }

  private:
    SerialPortCell& cell_;
    std::unique_lock<std::mutex> lock_;
};

/// Sleeps `pause` in short steps; false when a stop came meanwhile.
bool sleep_unless_stopped(std::chrono::milliseconds pause, const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (stop.load()) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            STOP_CHECK_STEP, until - std::chrono::steady_clock::now()));
    }
    return !stop.load();
}

struct ReaderState {
    std::shared_ptr<std::atomic<bool>> stop;
    std::string session_id;
    SerialTarget target;
    std::shared_ptr<SerialCurrentPort> current;
    OutputSender output;
    std::shared_ptr<SerialNoticeCell> notices;
    std::shared_ptr<PortClaim> claim;
    SharedSerialContext context;
    bool auto_reconnect = false;
    Logger logger;
    std::shared_ptr<SerialLineState> line;
};

/// Reopens the port after a lost link; false when the reader is to end instead.
bool reconnect(ReaderState& s) {
    const std::string& name = s.target.port_name;
    s.logger->info("[tarnwick-agent] Serial {}: link lost, auto-reconnecting…", name);
    (void)s.output.send(OutputChunk{
        s.session_id,
        yellow_notice(fmt::format(
            "[serial] {}: link lost — waiting for the port to reappear (auto-reconnect)…", name))});
    {
        std::lock_guard lock(s.current->mu);
        s.current->port.reset();
    }
    s.claim->release();

    for (int attempt = 1;; ++attempt) {
        if (s.stop->load()) return false;
        auto opened = open_serial_for_session(*s.context, s.target);
        if (!opened) {
            auto pause = attempt < REOPEN_QUICK_ATTEMPTS ? REOPEN_PAUSE_FIRST : REOPEN_PAUSE_LATER;
            if (!sleep_unless_stopped(pause, *s.stop)) return false;
            continue;
        }
        s.logger->info("[tarnwick-agent] Serial {}: reconnected (attempt {})", name, attempt);
        (void)s.output.send(
            OutputChunk{s.session_id, green_notice(fmt::format("[serial] {}: reconnected", name))});
        std::lock_guard lock(s.current->mu);
        if (s.current->closed) {
            // Closed while the port was being reopened: the new entry is nobody's.
            remove_open_port(*s.context, opened->port_id);
            return false;
        }
        s.current->port = std::make_shared<SerialPortCell>(std::move(opened->handle));
        s.claim->replace(std::move(opened->port_id));
        return true;
    }
}

/// Reads until a stop, the end of the output, or a lost link without reconnection.
void read_port(ReaderState& s) {
    std::string buffer(SERIAL_READ_BYTES, '\0');
    BurstSender burst(s.output);
    for (;;) {
        if (s.stop->load()) return;
        auto port = s.current->get();
        if (!port) return;
        Result<std::size_t> n = 0;
        {
            std::lock_guard lock(port->mu);
            if (!port->handle) return;
            // Within a burst only a look: the consumer is not kept waiting for what it was sent.
            n = port->handle.read(std::span<char>(buffer.data(), buffer.size()),
                                  burst.in_burst() ? std::chrono::milliseconds(0) : READ_TIMEOUT);
        }
        while (port->waiting.load() > 0 && !s.stop->load()) std::this_thread::yield();
        if (n && *n == 0) {
            burst.end_burst();
            continue;
        }
        if (n) {
            s.line->last_read.store(SerialLineState::now());
            if (!burst.send(OutputChunk{s.session_id, buffer.substr(0, *n)})) return;
            continue;
        }
        burst.end_burst();
        s.logger->debug("[tarnwick-agent] Serial {}: read failed: {}", s.target.port_name,
                        n.error().text());
        if (!s.auto_reconnect || !reconnect(s)) return;
    }
}

void serial_reader_loop(ReaderState s) {
    try {
        read_port(s);
    } catch (const std::exception& e) {
        s.logger->warn("[tarnwick-agent] Serial reader failed: {}: {}", s.session_id, e.what());
    }
    {
        std::lock_guard lock(s.notices->mu);
        s.notices->output.reset();
    }
    s.output.reset();
    s.logger->debug("[tarnwick-agent] Serial reader ended: {}", s.session_id);
}

/// The writer thread's state.
struct WriterState {
    std::shared_ptr<SerialCurrentPort> current;
    std::shared_ptr<SerialNoticeCell> notices;
    std::shared_ptr<SerialLineState> line;
    std::string port_name;
    SerialWriteRetry retry;
    Logger logger;
    /// The interrupts served so far.
    std::uint64_t served = 0;

    bool interrupt_pending() const { return line->interrupts.load() != served; }

    /// Writes one vector, each byte at most once: after a failure the next attempt goes on
    /// from the first byte the port did not accept. With `cuttable`, an interrupt asked for
    /// meanwhile drops the rest.
    void write_vector(const std::string& bytes, bool cuttable) {
        std::size_t sent = 0;
        std::string failure = "the port is not open";
        for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
            if (current->is_closed() || (cuttable && interrupt_pending())) return;
            if (auto port = current->get()) {
                PortUse use(*port);
                if (!use.handle()) return;
                while (sent < bytes.size()) {
                    if (cuttable && interrupt_pending()) return;
                    auto n = use.handle().write(std::string_view(bytes).substr(sent), WRITE_WAIT);
                    if (!n) {
                        failure = n.error().text();
                        break;
                    }
                    if (*n == 0) {
                        failure = "the port took no bytes";
                        break;
                    }
                    sent += *n;
                    line->last_written.store(SerialLineState::now());
                }
                if (sent == bytes.size()) {
                    auto flushed = use.handle().flush();
                    if (flushed) return;
                    failure = flushed.error().text();
                }
            }
            if (attempt < retry.attempts) std::this_thread::sleep_for(retry.pause);
        }
        // Every byte went out; only the flush kept failing.
        if (sent == bytes.size()) return;
        const std::size_t lost = bytes.size() - sent;
        logger->warn("[tarnwick-agent] Serial {}: {} byte(s) discarded after write failures: {}",
                     port_name, lost, failure);
        notices->send(red_notice(
            fmt::format("[serial] {}: {} byte(s) not sent (write failed)", port_name, lost)));
    }

    /// Serves the interrupts asked for: what the port still holds of earlier input is dropped,
    /// then Ctrl+C goes out, held until the line is quiet when input went out just before.
    void serve_interrupt() {
        served = line->interrupts.load();
        if (auto port = current->get()) {
            PortUse use(*port);
            if (use.handle()) (void)use.handle().discard_output();
        }
        const auto held_since = std::chrono::steady_clock::now();
        if (SerialLineState::since(line->last_written) < SERIAL_INTERRUPT_HOLD) {
            while (!current->is_closed() &&
                   SerialLineState::since(line->last_read) < SERIAL_INTERRUPT_QUIET &&
                   std::chrono::steady_clock::now() - held_since < SERIAL_INTERRUPT_HOLD)
                std::this_thread::sleep_for(HOLD_CHECK_STEP);
        }
        write_vector("\x03", false);
    }
};

void serial_writer_loop(async::ChannelReceiver<SerialInput> queue, WriterState w) {
    SerialInput input;
    for (;;) {
        const auto status =
            w.interrupt_pending() ? async::ChannelStatus::Empty : queue.recv_for(input, QUEUE_WAIT);
        if (status == async::ChannelStatus::Closed) return;
        try {
            if (w.interrupt_pending()) w.serve_interrupt();
            // Input queued before an interrupt is dropped by it.
            if (status == async::ChannelStatus::Value && input.interrupts_before >= w.served &&
                !input.bytes.empty())
                w.write_vector(input.bytes, true);
        } catch (const std::exception& e) {
            w.logger->warn("[tarnwick-agent] Serial writer failed: {}: {}", w.port_name, e.what());
        }
    }
}

asio::awaitable<Result<void>> serial_write_future(
    std::shared_ptr<async::ChannelSender<SerialInput>> queue, SerialInput input) {
    // A copy of the sending side: the writer keeps going while this offer runs.
    async::ChannelSender<SerialInput> sender = *queue;
    queue.reset();
    for (int offer = 0; offer < WRITE_ASYNC_OFFERS; ++offer) {
        if (sender.try_send(input)) co_return Result<void>{};
        asio::steady_timer pause(co_await asio::this_coro::executor, WRITE_ASYNC_PAUSE);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return fail(std::string(SERIAL_WRITE_TIMEOUT_TEXT));
}

}  // namespace

SerialBackend::SerialBackend(Parts parts)
    : write_queue_(std::move(parts.write_queue)),
      stop_(std::move(parts.stop)),
      current_(std::move(parts.current)),
      claim_(std::move(parts.claim)),
      line_(std::move(parts.line)) {}

SerialBackend::~SerialBackend() {
    stop_->store(true);
}

void SerialBackend::write(std::string_view bytes) {
    (void)write_queue_->try_send(SerialInput{std::string(bytes), line_->interrupts.load()});
}

boost::asio::awaitable<Result<void>> SerialBackend::write_async(std::string bytes) {
    return serial_write_future(write_queue_,
                               SerialInput{std::move(bytes), line_->interrupts.load()});
}

void SerialBackend::interrupt() {
    const std::uint64_t asked = line_->interrupts.fetch_add(1) + 1;
    // Wakes a writer that waits for input; one busy writing sees the interrupt between writes.
    (void)write_queue_->try_send(SerialInput{{}, asked});
}

void SerialBackend::close() {
    stop_->store(true);
    std::shared_ptr<SerialPortCell> old;
    {
        std::lock_guard lock(current_->mu);
        current_->closed = true;
        old = std::move(current_->port);
    }
    if (old) {
        // The session's own handle goes now too, once the read or write in progress (at most
        // about 50 ms) is over, so that the port is free for anyone at once.
        PortUse use(*old);
        use.handle() = platform::SerialPortHandle();
    }
    claim_->release();
}

Result<void> SerialBackend::send_break(std::chrono::milliseconds duration) {
    auto port = current_->get();
    if (!port) return fail("break refused by the port: the port is not open");
    Result<void> result;
    try {
        std::thread pulse([&] {
            try {
                PortUse use(*port);
                if (!use.handle()) {
                    result = fail("break refused by the port: the port is not open");
                    return;
                }
                if (auto set = use.handle().set_break(); !set) {
                    result = fail(fmt::format("break refused by the port: {}", set.error().text()));
                    return;
                }
                std::this_thread::sleep_for(duration);
                if (auto cleared = use.handle().clear_break(); !cleared)
                    result =
                        fail(fmt::format("break held but not cleared: {}", cleared.error().text()));
            } catch (...) {
                result = fail("break thread panicked");
            }
        });
        pulse.join();
    } catch (const std::system_error&) {
        return fail("break thread panicked");
    }
    return result;
}

Result<std::shared_ptr<SerialBackend>> start_serial_backend(
    SessionSerialPort port, SharedSerialContext context, std::string session_id,
    SerialTarget target, OutputSender output, bool auto_reconnect, SerialWriteRetry write_retry) {
    auto current = std::make_shared<SerialCurrentPort>();
    current->port = std::make_shared<SerialPortCell>(std::move(port.handle));
    auto claim = new_port_claim(context, std::move(port.port_id));
    auto [queue_tx, queue_rx] = async::bounded_channel<SerialInput>(SERIAL_WRITE_QUEUE_CAPACITY);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto line = std::make_shared<SerialLineState>();
    auto notices = std::make_shared<SerialNoticeCell>();
    notices->output = output;
    notices->session_id = session_id;

    auto backend = std::make_shared<SerialBackend>(SerialBackend::Parts{
        .write_queue = std::make_shared<async::ChannelSender<SerialInput>>(std::move(queue_tx)),
        .stop = stop,
        .current = current,
        .claim = claim,
        .line = line,
    });
    const std::string port_name = target.port_name;
    try {
        std::thread(serial_writer_loop, std::move(queue_rx),
                    WriterState{current, notices, line, port_name, write_retry, log()})
            .detach();
        std::thread(
            serial_reader_loop,
            ReaderState{stop, std::move(session_id), std::move(target), current, std::move(output),
                        notices, claim, std::move(context), auto_reconnect, log(), line})
            .detach();
    } catch (const std::system_error& e) {
        backend->close();
        return fail(fmt::format("serial threads: {}", e.what()));
    }
    return backend;
}

}  // namespace tarnwick::terminal
