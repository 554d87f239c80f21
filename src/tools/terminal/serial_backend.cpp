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

#include "logging.h"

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

struct SerialBackend::Parts {
    std::shared_ptr<async::ChannelSender<std::string>> write_queue;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<SerialCurrentPort> current;
    std::shared_ptr<PortClaim> claim;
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

/// Writes one vector, each byte at most once: after a failure the next attempt goes on from
/// the first byte the port did not accept.
void write_vector(const std::string& bytes, SerialCurrentPort& current, SerialNoticeCell& notices,
                  const std::string& port_name, const SerialWriteRetry& retry,
                  const Logger& logger) {
    std::size_t sent = 0;
    std::string failure = "the port is not open";
    for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
        if (current.is_closed()) return;
        if (auto port = current.get()) {
            PortUse use(*port);
            if (!use.handle()) return;
            while (sent < bytes.size()) {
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
    notices.send(red_notice(
        fmt::format("[serial] {}: {} byte(s) not sent (write failed)", port_name, lost)));
}

void serial_writer_loop(async::ChannelReceiver<std::string> queue,
                        std::shared_ptr<SerialCurrentPort> current,
                        std::shared_ptr<SerialNoticeCell> notices, std::string port_name,
                        SerialWriteRetry retry, Logger logger) {
    std::string bytes;
    for (;;) {
        auto status = queue.recv_for(bytes, QUEUE_WAIT);
        if (status == async::ChannelStatus::Closed) return;
        if (status == async::ChannelStatus::Empty) continue;
        try {
            write_vector(bytes, *current, *notices, port_name, retry, logger);
        } catch (const std::exception& e) {
            logger->warn("[tarnwick-agent] Serial writer failed: {}: {}", port_name, e.what());
        }
    }
}

asio::awaitable<Result<void>> serial_write_future(
    std::shared_ptr<async::ChannelSender<std::string>> queue, std::string bytes) {
    // A copy of the sending side: the writer keeps going while this offer runs.
    async::ChannelSender<std::string> sender = *queue;
    queue.reset();
    for (int offer = 0; offer < WRITE_ASYNC_OFFERS; ++offer) {
        if (sender.try_send(bytes)) co_return Result<void>{};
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
      claim_(std::move(parts.claim)) {}

SerialBackend::~SerialBackend() {
    stop_->store(true);
}

void SerialBackend::write(std::string_view bytes) {
    (void)write_queue_->try_send(std::string(bytes));
}

boost::asio::awaitable<Result<void>> SerialBackend::write_async(std::string bytes) {
    return serial_write_future(write_queue_, std::move(bytes));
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
    auto [queue_tx, queue_rx] = async::bounded_channel<std::string>(SERIAL_WRITE_QUEUE_CAPACITY);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto notices = std::make_shared<SerialNoticeCell>();
    notices->output = output;
    notices->session_id = session_id;

    auto backend = std::make_shared<SerialBackend>(SerialBackend::Parts{
        .write_queue = std::make_shared<async::ChannelSender<std::string>>(std::move(queue_tx)),
        .stop = stop,
        .current = current,
        .claim = claim,
    });
    const std::string port_name = target.port_name;
    try {
        std::thread(serial_writer_loop, std::move(queue_rx), current, notices, port_name,
                    write_retry, log())
            .detach();
        std::thread(serial_reader_loop, ReaderState{stop, std::move(session_id), std::move(target),
                                                    current, std::move(output), notices, claim,
                                                    std::move(context), auto_reconnect, log()})
            .detach();
    } catch (const std::system_error& e) {
        backend->close();
        return fail(fmt::format("serial threads: {}", e.what()));
    }
    return backend;
}

}  // namespace tarnwick::terminal
