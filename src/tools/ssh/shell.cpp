// The SSH shell channel and its channel thread.
#include "tools/ssh/shell.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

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

/// How long one turn of the channel thread waits for remote output before it looks at its
/// queues again.
constexpr int CHANNEL_POLL_MS = 20;
/// Most bytes one read of the channel takes.
constexpr std::size_t CHANNEL_READ_BYTES = 16 * 1024;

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

struct ChannelTask {
    SshConnection connection;
    UniqueChannel channel;
    async::ChannelSender<std::string> output;
    async::ChannelReceiver<std::string> input;
    async::ChannelReceiver<WindowSize> resize;
    std::shared_ptr<SshShellControl> control;
    SshKeepAlive keep_alive;

    /// Sends a keep-alive that asks for an answer and waits at most keep_alive.reply_wait for
    /// it. libssh reports neither whether the answer came nor a late one, so an early return
    /// means it came (a late one is taken in by the next keep-alive, which then returns at
    /// once). False when the connection is gone.
    bool send_keepalive(bool& answered) {
        ssh_session session = connection.handle.get();
        long wait_ms = static_cast<long>(keep_alive.reply_wait.count());
        long wait_s = 0;
        long wait_us = wait_ms * 1000;
        long restore = SSH_CONNECT_TIMEOUT.count();
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &wait_s);
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &wait_us);
        const auto sent = std::chrono::steady_clock::now();
        int rc = ssh_send_keepalive(session);
        answered = std::chrono::steady_clock::now() - sent < keep_alive.reply_wait;
        long zero = 0;
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &restore);
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &zero);
        return rc == SSH_OK && ssh_is_connected(session);
    }

    /// Writes all of `bytes`; false when the channel refuses.
    bool write_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            int n = ssh_channel_write(channel.get(), bytes.data() + done,
                                      static_cast<std::uint32_t>(bytes.size() - done));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void run() {
        std::string buffer(CHANNEL_READ_BYTES, '\0');
        auto last_heard = std::chrono::steady_clock::now();
        auto last_sent = last_heard;
        int unanswered = 0;
        while (!control->close_requested.load()) {
            int n = ssh_channel_read_timeout(channel.get(), buffer.data(),
                                             static_cast<std::uint32_t>(buffer.size()), 0,
                                             CHANNEL_POLL_MS);
            if (n == SSH_ERROR) break;
            if (n > 0) {
                last_heard = std::chrono::steady_clock::now();
                unanswered = 0;
                if (!output.send(buffer.substr(0, static_cast<std::size_t>(n)))) break;
                continue;
            }
            // The server's standard-error stream is read and dropped so its window stays open.
            while (ssh_channel_read_nonblocking(channel.get(), buffer.data(),
                                                static_cast<std::uint32_t>(buffer.size()), 1) > 0) {
            }
            if (ssh_channel_is_eof(channel.get()) || ssh_channel_is_closed(channel.get())) break;
            std::string chunk;
            auto got = input.try_recv(chunk);
            if (got == async::ChannelStatus::Closed) break;
            if (got == async::ChannelStatus::Value && !write_all(chunk)) break;
            WindowSize size;
            auto resized = resize.try_recv(size);
            if (resized == async::ChannelStatus::Closed) break;
            if (resized == async::ChannelStatus::Value)
                ssh_channel_change_pty_size(channel.get(), size.second, size.first);
            auto now = std::chrono::steady_clock::now();
            if (now - last_heard >= keep_alive.interval && now - last_sent >= keep_alive.interval) {
                // The server has been silent too long: the peer is taken for dead.
                if (unanswered >= keep_alive.max_unanswered) break;
                bool answered = false;
                last_sent = now;
                if (!send_keepalive(answered)) break;
                if (answered) {
                    unanswered = 0;
                    last_heard = std::chrono::steady_clock::now();
                } else {
                    ++unanswered;
                }
            }
        }
        channel.reset();
        connection.handle.reset();
        output.reset();
    }
};

}  // namespace

std::size_t running_channel_threads() {
    return g_channel_threads.load();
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
    auto [in_tx, in_rx] = async::bounded_channel<std::string>(SSH_INPUT_QUEUE);
    auto [win_tx, win_rx] = async::bounded_channel<WindowSize>(SSH_INPUT_QUEUE);
    auto control = std::make_shared<SshShellControl>();
    SshShell shell{connection->host, connection->user,  std::move(out_rx),
                   std::move(in_tx), std::move(win_tx), control};
    auto task = std::make_unique<ChannelTask>(
        ChannelTask{std::move(*connection), std::move(channel), std::move(out_tx), std::move(in_rx),
                    std::move(win_rx), control, options.keep_alive});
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
