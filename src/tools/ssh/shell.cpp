// The SSH shell channel and its channel thread.
#include "tools/ssh/shell.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"

namespace tarnwick::ssh {

namespace {

using Clock = std::chrono::steady_clock;

/// Longest wait of one turn for remote output when there is nothing else to do: input, window
/// changes and keep-alives are looked at least this often.
constexpr int CHANNEL_POLL_MS = 20;
/// Wait of one turn while a write waits for the remote window to open.
constexpr int WINDOW_POLL_MS = 2;
/// Pause of one turn while the output queue is full.
constexpr auto OUTPUT_FULL_PAUSE = std::chrono::milliseconds(1);
/// Reads one turn makes at most before it looks at the input again.
constexpr int READS_PER_TURN = 16;
/// Most bytes one turn writes into the channel.
constexpr std::size_t WRITE_SLICE_BYTES = 256 * 1024;

struct ChannelDeleter {
    void operator()(ssh_channel_struct* channel) const {
        if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
        ssh_channel_free(channel);
    }
};
using UniqueChannel = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

CommandError internal(const char* what, ssh_session session) {
    return CommandError(CommandError::Internal{std::string(what) + ssh_get_error(session)});
}

// Channel threads that have not yet finished.
std::atomic<std::size_t> g_channel_threads{0};

/// An input chunk to write and how far it got.
struct PendingWrite {
    ShellInput input;
    std::size_t sent = 0;
    /// When the remote last took some of it (or when it was taken from the queue).
    Clock::time_point progress;
    /// The Ctrl+C of an interrupt: it goes out whatever the pacing of input says.
    bool urgent = false;
    /// Ctrl+C only: it waits for the remote to go silent first.
    bool hold_until_quiet = false;

    static PendingWrite of(ShellInput chunk, bool urgent = false) {
        if (!chunk.bytes) chunk.bytes = std::make_shared<const std::string>();
        return PendingWrite{std::move(chunk), 0, Clock::now(), urgent};
    }

    std::size_t size() const { return input.bytes->size(); }
    void finish(Result<void> outcome) {
        input.done.try_send(std::move(outcome));
        input.done.reset();
    }
    void cut() {
        finish(fail(fmt::format("{}: {} of {} bytes sent", SSH_WRITE_CUT_TEXT, sent, size())));
    }
};

struct ChannelTask {
    SshConnection connection;
    UniqueChannel channel;
    async::ChannelSender<std::string> output;
    async::ChannelReceiver<ShellInput> input;
    async::ChannelReceiver<WindowSize> resize;
    std::shared_ptr<SshShellControl> control;
    SshKeepAlive keep_alive;
    std::chrono::milliseconds write_stall;

    std::string buffer = std::string(SSH_READ_BYTES, '\0');
    /// Remote output the output queue had no room for yet; nothing more is read meanwhile,
    /// so the remote window holds the remote back.
    std::optional<std::string> held{};
    std::optional<PendingWrite> writing{};
    /// Writes taken from the queue while an interrupt was served, to go after its Ctrl+C.
    std::deque<PendingWrite> backlog{};
    std::uint64_t interrupts_served = 0;
    Clock::time_point last_heard = Clock::now();
    Clock::time_point last_sent = last_heard;
    int unanswered = 0;
    /// Bytes of input written into the channel, and how many of them the remote's output has
    /// answered since.
    std::uint64_t input_sent = 0;
    std::uint64_t input_answered = 0;
    Clock::time_point last_output = last_heard;
    Clock::time_point last_input = last_heard;
    /// The remote stayed silent while input waited for its answer: it is taken not to echo
    /// until it prints again.
    bool echoless = false;

    ssh_session session() const { return connection.handle.get(); }

    std::string broken() const {
        return fmt::format("the connection broke: {}", ssh_get_error(session()));
    }

    /// Sends a keep-alive that asks for an answer and waits at most keep_alive.reply_wait for
    /// it. libssh reports neither whether the answer came nor a late one, so an early return
    /// means it came (a late one is taken in by the next keep-alive, which then returns at
    /// once). False when the connection is gone.
    bool send_keepalive(bool& answered) {
        long wait_ms = static_cast<long>(keep_alive.reply_wait.count());
        long wait_s = 0;
        long wait_us = wait_ms * 1000;
        long restore = SSH_CONNECT_TIMEOUT.count();
        ssh_options_set(session(), SSH_OPTIONS_TIMEOUT, &wait_s);
        ssh_options_set(session(), SSH_OPTIONS_TIMEOUT_USEC, &wait_us);
        const auto sent = Clock::now();
        int rc = ssh_send_keepalive(session());
        answered = Clock::now() - sent < keep_alive.reply_wait;
        long zero = 0;
        ssh_options_set(session(), SSH_OPTIONS_TIMEOUT, &restore);
        ssh_options_set(session(), SSH_OPTIONS_TIMEOUT_USEC, &zero);
        return rc == SSH_OK && ssh_is_connected(session());
    }

    /// Hands the held chunk to the output queue when it has room; false when the output
    /// receiver is gone.
    bool hand_over(bool& moved) {
        if (!held) return true;
        // A refused try_send drops its argument, so the held chunk is offered as a copy.
        if (output.try_send(*held)) {
            held.reset();
            moved = true;
            last_output = Clock::now();
            return true;
        }
        return !output.is_closed();
    }

    /// Moves remote output into the output queue, a bounded number of reads per turn, and
    /// drops the server's standard-error stream so its window stays open. The end reason
    /// once the channel or the output receiver is gone.
    std::optional<std::string> pump_output(bool& moved) {
        for (int i = 0; i < READS_PER_TURN; ++i) {
            if (!hand_over(moved)) return "the output receiver is gone";
            if (held) break;
            int n = ssh_channel_read_nonblocking(channel.get(), buffer.data(),
                                                 static_cast<std::uint32_t>(buffer.size()), 0);
            if (n == SSH_ERROR) return broken();
            if (n <= 0) break;
            last_heard = last_output = Clock::now();
            unanswered = 0;
            echoless = false;
            input_answered = std::min(input_sent, input_answered + static_cast<std::uint64_t>(n));
            held.emplace(buffer.data(), static_cast<std::size_t>(n));
            moved = true;
        }
        if (!hand_over(moved)) return "the output receiver is gone";
        while (ssh_channel_read_nonblocking(channel.get(), buffer.data(),
                                            static_cast<std::uint32_t>(buffer.size()), 1) > 0) {
        }
        if (!held && (ssh_channel_is_eof(channel.get()) || ssh_channel_is_closed(channel.get())))
            return "the remote shell ended";
        return std::nullopt;
    }

    /// Serves the interrupts asked for since the last look: the write under way and the input
    /// queued before them, none of which the remote has taken yet, are dropped and fail as
    /// cut, and Ctrl+C goes out next. Input queued after them stays, behind the Ctrl+C, as
    /// does a write of such input that is already partly out.
    void serve_interrupt(bool& moved) {
        const std::uint64_t asked = control->interrupts.load();
        if (asked == interrupts_served) return;
        interrupts_served = asked;
        moved = true;
        std::deque<PendingWrite> kept;
        const auto sort = [&](PendingWrite w) {
            if (w.urgent || w.input.interrupts_before >= asked)
                kept.push_back(std::move(w));
            else
                w.cut();
        };
        if (writing && !(writing->sent > 0 &&
                         (writing->urgent || writing->input.interrupts_before >= asked))) {
            sort(std::move(*writing));
            writing.reset();
        }
        for (auto& w : backlog) sort(std::move(w));
        ShellInput next;
        while (input.try_recv(next) == async::ChannelStatus::Value)
            sort(PendingWrite::of(std::move(next)));
        backlog = std::move(kept);
        auto ctrl_c = PendingWrite::of(
            ShellInput{std::make_shared<const std::string>("\x03"), {}, asked}, true);
        // Input the remote has not answered yet may still be being taken in.
        ctrl_c.hold_until_quiet = input_sent > input_answered;
        backlog.push_front(std::move(ctrl_c));
    }

    /// Takes the next write to work on, the backlog before the queue; the end reason once the
    /// queue has closed and nothing is left.
    std::optional<std::string> take_next(bool& moved) {
        for (;;) {
            if (!backlog.empty()) {
                writing.emplace(std::move(backlog.front()));
                backlog.pop_front();
                moved = true;
                return std::nullopt;
            }
            ShellInput next;
            auto got = input.try_recv(next);
            if (got == async::ChannelStatus::Closed) return "the session was closed";
            if (got == async::ChannelStatus::Empty) return std::nullopt;
            moved = true;
            backlog.push_back(PendingWrite::of(std::move(next)));
            // An interrupt asked for before this chunk was queued goes out ahead of it.
            serve_interrupt(moved);
        }
    }

    /// How much more of `w` the remote may be sent now: as much as keeps the input within
    /// SSH_INPUT_AHEAD_BYTES of the remote's answers; no limit for Ctrl+C (once a held one may
    /// go), nor for a remote taken not to echo. Output the queue has no room for does not
    /// count as silence.
    std::size_t input_allowance(PendingWrite& w) {
        if (w.hold_until_quiet) {
            const auto now = Clock::now();
            const bool quiet = !held && now - last_output >= SSH_INTERRUPT_QUIET;
            if (!quiet && now - w.progress < SSH_INTERRUPT_HOLD) return 0;
            w.hold_until_quiet = false;
            w.progress = now;
        }
        if (w.urgent || echoless) return SIZE_MAX;
        const std::uint64_t ahead = input_sent - input_answered;
        if (ahead < SSH_INPUT_AHEAD_BYTES)
            return static_cast<std::size_t>(SSH_INPUT_AHEAD_BYTES - ahead);
        if (!held && Clock::now() - std::max(last_output, last_input) >= SSH_ECHOLESS_AFTER) {
            echoless = true;
            return SIZE_MAX;
        }
        return 0;
    }

    /// Writes the next slice of the current input chunk, as much as the remote window and the
    /// pacing of input take without waiting, taking the next chunk when none is under way. A
    /// chunk the remote took nothing of for write_stall fails. The end reason when the input
    /// queue closed or the write broke.
    std::optional<std::string> pump_input(bool& moved) {
        serve_interrupt(moved);
        if (!writing) {
            if (auto end = take_next(moved)) return end;
            if (!writing) return std::nullopt;
        }
        PendingWrite& w = *writing;
        std::size_t slice = std::min(
            {w.size() - w.sent, static_cast<std::size_t>(ssh_channel_window_size(channel.get())),
             WRITE_SLICE_BYTES, input_allowance(w)});
        if (slice > 0) {
            // Non-blocking for this call only: libssh then sends what the window takes and
            // leaves unflushed bytes to the next turns' reads instead of waiting for them.
            ssh_set_blocking(session(), 0);
            int n = ssh_channel_write(channel.get(), w.input.bytes->data() + w.sent,
                                      static_cast<std::uint32_t>(slice));
            ssh_set_blocking(session(), 1);
            if (n < 0) return broken();
            if (n > 0) {
                w.sent += static_cast<std::size_t>(n);
                w.progress = last_input = Clock::now();
                input_sent += static_cast<std::uint64_t>(n);
                moved = true;
            }
        }
        if (w.sent == w.size()) {
            w.finish({});
            writing.reset();
            moved = true;
        } else if (!w.hold_until_quiet && Clock::now() - w.progress >= write_stall) {
            w.finish(fail(ssh_write_stalled_text(write_stall, w.sent, w.size())));
            writing.reset();
            moved = true;
        }
        return std::nullopt;
    }

    /// Applies the next window change; the end reason when the window queue closed.
    std::optional<std::string> pump_resize() {
        WindowSize size;
        auto got = resize.try_recv(size);
        if (got == async::ChannelStatus::Closed) return "the session was closed";
        if (got == async::ChannelStatus::Value)
            ssh_channel_change_pty_size(channel.get(), size.second, size.first);
        return std::nullopt;
    }

    /// Sends a keep-alive once the server has been silent for an interval; the end reason
    /// when the server is taken for dead.
    std::optional<std::string> keep_alive_turn() {
        auto now = Clock::now();
        if (now - last_heard < keep_alive.interval || now - last_sent < keep_alive.interval)
            return std::nullopt;
        if (unanswered >= keep_alive.max_unanswered)
            return "the server stopped answering keep-alives";
        bool answered = false;
        last_sent = now;
        if (!send_keepalive(answered)) return broken();
        if (answered) {
            unanswered = 0;
            last_heard = Clock::now();
        } else {
            ++unanswered;
        }
        return std::nullopt;
    }

    /// Waits for something to do, at most one poll interval; the end reason when the
    /// connection broke.
    std::optional<std::string> idle() {
        if (held) {
            std::this_thread::sleep_for(OUTPUT_FULL_PAUSE);
            return std::nullopt;
        }
        int rc =
            ssh_channel_poll_timeout(channel.get(), writing ? WINDOW_POLL_MS : CHANNEL_POLL_MS, 0);
        if (rc == SSH_ERROR) return broken();
        return std::nullopt;
    }

    std::optional<std::string> turn() {
        if (control->close_requested.load()) return "the session was closed";
        bool moved = false;
        if (auto end = pump_output(moved)) return end;
        if (auto end = pump_input(moved)) return end;
        // A non-blocking write may leave bytes in libssh's outgoing buffer, and a turn that
        // cannot hand remote output over reads nothing: push them out now, without waiting.
        if (ssh_blocking_flush(session(), 0) == SSH_ERROR) return broken();
        if (auto end = pump_resize()) return end;
        if (auto end = keep_alive_turn()) return end;
        if (!moved) return idle();
        return std::nullopt;
    }

    void run() {
        std::optional<std::string> ended;
        while (!ended) ended = turn();
        // Recorded before any write is answered or the queue closes: a write that finds the
        // queue closed, or its chunk dropped after the last look, says why as well.
        control->record_end(*ended);
        const auto closed = [&](PendingWrite& w) {
            w.finish(fail(ssh_write_closed_text(*ended, w.sent, w.size())));
        };
        if (writing) {
            closed(*writing);
            writing.reset();
        }
        // Writes taken but not begun, and chunks still queued, fail with the reason too.
        for (auto& w : backlog) closed(w);
        backlog.clear();
        for (ShellInput next; input.try_recv(next) == async::ChannelStatus::Value;) {
            auto w = PendingWrite::of(std::move(next));
            closed(w);
        }
        input = {};
        if (held && !control->close_requested.load()) output.send(std::move(*held));
        channel.reset();
        connection.handle.reset();
        output.reset();
    }
};

}  // namespace

std::size_t running_channel_threads() {
    return g_channel_threads.load();
}

std::string ssh_write_closed_text(std::string_view reason, std::size_t sent, std::size_t total) {
    return fmt::format("{}: {} ({} of {} bytes sent)", SSH_WRITE_CLOSED_TEXT, reason, sent, total);
}

void SshShellControl::record_end(std::string reason) {
    std::lock_guard lock(end_mutex_);
    end_reason_ = std::move(reason);
}

std::optional<std::string> SshShellControl::end_reason() const {
    std::lock_guard lock(end_mutex_);
    return end_reason_;
}

std::string ssh_write_stalled_text(std::chrono::milliseconds limit, std::size_t sent,
                                   std::size_t total) {
    return fmt::format("ssh write timed out after {:g}s (remote not draining): {} of {} bytes sent",
                       static_cast<double>(limit.count()) / 1000.0, sent, total);
}

std::expected<SshShell, CommandError> open_ssh_shell_channel_blocking(
    const std::string& host, std::uint16_t port, const std::string& user,
    const std::string& password, const std::string& key_path, std::uint16_t rows,
    std::uint16_t cols, const SshConnectOptions& options) {
    std::optional<std::string> pass, key;
    if (!password.empty()) pass = password;
    if (!key_path.empty()) key = key_path;
    auto connection = ssh_connect_blocking(host, port, user, pass, key, options);
    if (!connection) return std::unexpected(connection.error());
    ssh_session session = connection->handle.get();

    UniqueChannel channel(ssh_channel_new(session));
    if (!channel) return std::unexpected(internal("open channel: ", session));
    if (ssh_channel_open_session(channel.get()) != SSH_OK)
        return std::unexpected(internal("open channel: ", session));
    if (ssh_channel_request_pty_size(channel.get(), SSH_TERM, cols ? cols : SSH_DEFAULT_COLS,
                                     rows ? rows : SSH_DEFAULT_ROWS) != SSH_OK)
        return std::unexpected(internal("pty request: ", session));
    if (ssh_channel_request_shell(channel.get()) != SSH_OK)
        return std::unexpected(internal("shell request: ", session));

    auto [out_tx, out_rx] = async::bounded_channel<std::string>(SSH_OUTPUT_QUEUE);
    auto [in_tx, in_rx] = async::bounded_channel<ShellInput>(SSH_INPUT_QUEUE);
    auto [win_tx, win_rx] = async::bounded_channel<WindowSize>(SSH_INPUT_QUEUE);
    auto control = std::make_shared<SshShellControl>();
    SshShell shell{connection->host, connection->user,  std::move(out_rx),
                   std::move(in_tx), std::move(win_tx), control};
    auto task = std::make_unique<ChannelTask>(
        ChannelTask{std::move(*connection), std::move(channel), std::move(out_tx), std::move(in_rx),
                    std::move(win_rx), control, options.keep_alive, options.write_stall});
    // libssh blocks, so the channel runs on a thread of its own, which alone uses the session.
    g_channel_threads.fetch_add(1);
    std::thread([task = std::move(task)]() mutable {
        task->run();
        task.reset();
        g_channel_threads.fetch_sub(1);
    }).detach();
    return shell;
}

namespace {

/// An open on the blocking pool raced against the open deadline: whichever of the two comes
/// first under `mu` decides; a shell that arrives after the deadline is dropped there, which
/// closes it.
struct OpenRace {
    explicit OpenRace(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    std::mutex mu;
    std::optional<std::expected<SshShell, CommandError>> result;
    bool abandoned = false;
    boost::asio::steady_timer timer;
};

}  // namespace

boost::asio::awaitable<std::expected<SshShell, CommandError>> open_ssh_shell_channel(
    std::string host, std::uint16_t port, std::string user, std::string password,
    std::string key_path, std::uint16_t rows, std::uint16_t cols, SshConnectOptions options) {
    auto race = std::make_shared<OpenRace>(co_await boost::asio::this_coro::executor);
    race->timer.expires_after(options.open_deadline);
    boost::asio::post(blocking_pool(), [race, host, port, user, password, key_path, rows, cols,
                                        options] {
        std::expected<SshShell, CommandError> opened =
            std::unexpected(CommandError(CommandError::Internal{"ssh open failed unexpectedly"}));
        try {
            opened = open_ssh_shell_channel_blocking(host, port, user, password, key_path, rows,
                                                     cols, options);
        } catch (const std::exception& e) {
            opened = std::unexpected(CommandError(CommandError::Internal{e.what()}));
        }
        std::lock_guard lock(race->mu);
        if (race->abandoned) return;
        race->result = std::move(opened);
        boost::asio::post(race->timer.get_executor(), [race] { race->timer.cancel(); });
    });
    auto wait = race->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(wait);
    std::lock_guard lock(race->mu);
    // An open that finished as the deadline passed still counts.
    if (race->result) co_return std::move(*race->result);
    race->abandoned = true;
    co_return std::unexpected(CommandError(CommandError::SshTimeout{host}));
}

}  // namespace tarnwick::ssh
