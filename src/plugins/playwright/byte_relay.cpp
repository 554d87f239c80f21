// The byte pump and the refusal of the agent's loopback relays.
#include "plugins/playwright/byte_relay.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "platform/descriptors.h"

namespace tarnwick {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

/// Bytes moved per read in each direction of a relayed connection.
constexpr std::size_t RELAY_BUFFER_BYTES = 64 * 1024;
/// A refused connection: how long its answer may take to go out, how long and how much of
/// what the client sent meanwhile is read away before the close, and how many refused
/// connections may be read from at once (beyond, they are closed right after the answer).
constexpr std::chrono::seconds REFUSAL_WRITE_LIMIT{2};
constexpr std::chrono::milliseconds REFUSAL_LINGER_LIMIT{500};
constexpr std::size_t REFUSAL_DRAIN_BYTES = 64 * 1024;
constexpr unsigned REFUSAL_LINGER_MAX = 128;

/// Pause after a failed accept that no spare descriptor mends, before the next.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

// Makes every awaited operation return its error code as the first element of a tuple instead of
// throwing, so the loops below can branch on it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The later members read their executor from `client`, not from the moved-from `accepted`. This
// relies on `client` being declared first in the class, since members are initialised in
// declaration order.
RelayLink::RelayLink(tcp::socket accepted)
    : client(std::move(accepted)), upstream(client.get_executor()), hop(client.get_executor()) {}

// Has to run on the link's strand, because the pumps use the same streams there. Other threads
// therefore post it. Errors are ignored since `upstream` may never have been opened.
void RelayLink::close() {
    error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
    hop.close();
}

// The closed check and the insertion share one lock, so a link is either refused or seen by
// close(). None can slip in between.
bool RelayLinks::add(const std::shared_ptr<RelayLink>& link) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Links that ended by themselves are pruned here, which keeps the list from growing with every
    // connection ever accepted.
    std::erase_if(links_, [](const std::weak_ptr<RelayLink>& held) { return held.expired(); });
    links_.push_back(link);
    return true;
}

bool RelayLinks::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool RelayLinks::close() {
    std::vector<std::weak_ptr<RelayLink>> ending;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        closed_ = true;
        // Emptying the list under the lock lets the posting below run without holding it.
        ending.swap(links_);
    }
    for (auto& held : ending) {
        // Posting moves the close onto the link's strand, and the captured shared_ptr keeps the
        // link alive until it has run.
        if (auto link = held.lock())
            asio::post(link->client.get_executor(), [link] { link->close(); });
    }
    return true;
}

ConnectionBudget::Ticket admit_link(const std::shared_ptr<RelayLink>& link) {
    std::weak_ptr<RelayLink> weak = link;
    // The callback holds only a weak reference, so a place in the budget does not keep a finished
    // link alive. If the link is already gone, it does nothing.
    return connection_budget().admit([weak] {
        if (auto held = weak.lock())
            asio::post(held->client.get_executor(), [held] { held->close(); });
    });
}

asio::awaitable<void> accept_links(
    tcp::acceptor& acceptor, const asio::any_io_executor& executor,
    std::function<bool(const std::shared_ptr<RelayLink>&)> take,
    std::function<asio::awaitable<void>(std::shared_ptr<RelayLink>, ConnectionBudget::Ticket)>
        serve) {
    for (;;) {
        // The strand becomes the new socket's executor, so all work on one link is serialised
        // while different links may run in parallel.
        auto [error, socket] =
            co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
        // The acceptor is checked as well as the error, because an accept may have succeeded just
        // before the acceptor was closed.
        if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
        if (error) {
            if (platform::out_of_descriptors(error) &&
                platform::drop_waiting_connection(acceptor.native_handle()))
                continue;
            // Without this wait, an error that persists would make the loop spin.
            asio::steady_timer pause(co_await asio::this_coro::executor, ACCEPT_RETRY_PAUSE);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto link = std::make_shared<RelayLink>(std::move(socket));
        // Registration comes before the budget and the serving. On false, `link` is the last
        // reference, and leaving the function destroys its sockets.
        if (!take(link)) co_return;
        auto ticket = admit_link(link);
        asio::co_spawn(link->client.get_executor(), serve(link, std::move(ticket)), asio::detached);
    }
}

platform::TcpConnection connection_of(const tcp::socket& socket) {
    error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return {};
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return {};
    return {{local.address(), local.port()}, {remote.address(), remote.port()}};
}

std::string plain_reply(std::string_view status, std::string_view text) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}\n",
        status, text.size() + 1, text);
}

namespace {

// The two kinds of stream a pump moves bytes between, read and written alike.
asio::awaitable<std::pair<error_code, std::size_t>> read_some(tcp::socket& from,
                                                              std::span<char> buffer) {
    auto [error, n] =
        co_await from.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    co_return std::pair{error, n};
}

asio::awaitable<std::pair<error_code, std::size_t>> read_some(platform::HopStream& from,
                                                              std::span<char> buffer) {
    co_return co_await from.read_some(buffer);
}

// async_write finishes only when the whole span is sent or an error occurs, so the pump needs no
// handling of short writes.
asio::awaitable<error_code> write_all(tcp::socket& to, std::span<const char> bytes) {
    auto [error, written] =
        co_await asio::async_write(to, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    (void)written;
    co_return error;
}

asio::awaitable<error_code> write_all(platform::HopStream& to, std::span<const char> bytes) {
    co_return co_await to.write_all(bytes);
}

void end_output(tcp::socket& to) {
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

void end_output(platform::HopStream& to) {
    to.shutdown_send();
}

// Runs one direction of a link. On end of input only the output side of `to` is shut down, so the
// opposite pump can still deliver the rest of its data. Any other error closes the whole link,
// which also ends the opposite pump.
template <class From, class To>
asio::awaitable<void> pump_between(RelayLink& link, From& from, To& to) {
    std::vector<char> buffer(RELAY_BUFFER_BYTES);
    for (;;) {
        auto [read_error, n] = co_await read_some(from, buffer);
        // Bytes are passed on before the read error is examined, so data delivered together with
        // an error is not lost.
        if (n > 0) {
            const error_code write_error =
                co_await write_all(to, std::span<const char>(buffer.data(), n));
            if (write_error) break;
        }
        if (read_error == asio::error::eof) {
            end_output(to);
            co_return;
        }
        if (read_error) break;
    }
    link.close();
}

}  // namespace

asio::awaitable<void> pump(RelayLink& link, tcp::socket& from, tcp::socket& to) {
    co_await pump_between(link, from, to);
}

asio::awaitable<void> pump(RelayLink& link, tcp::socket& from, platform::HopStream& to) {
    co_await pump_between(link, from, to);
}

asio::awaitable<void> pump(RelayLink& link, platform::HopStream& from, tcp::socket& to) {
    co_await pump_between(link, from, to);
}

// `reply` and `lingering` are held by reference across suspensions, so the caller must keep both
// alive until this finishes.
asio::awaitable<void> refuse_connection(RelayLink& link, std::string_view reply,
                                        std::atomic<unsigned>& lingering) {
    using namespace asio::experimental::awaitable_operators;
    auto& client = link.client;
    {
        asio::steady_timer limit(client.get_executor(), REFUSAL_WRITE_LIMIT);
        // Whichever finishes first cancels the other. Index 0 means the write ended before the
        // limit, and its own error code must still be checked.
        const auto sent = co_await (asio::async_write(client, asio::buffer(reply), use_tuple) ||
                                    limit.async_wait(use_tuple));
        if (sent.index() != 0 || std::get<0>(std::get<0>(sent))) {
            link.close();
            co_return;
        }
    }
    error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
    // fetch_add returns the count before this connection: with 127 lingering it may drain, with
    // 128 it skips to the close.
    if (lingering.fetch_add(1) < REFUSAL_LINGER_MAX) {
        asio::steady_timer limit(client.get_executor(), REFUSAL_LINGER_LIMIT);
        // The capture lives in the lambda object, not in the coroutine, so `drain` must outlast
        // the co_await below.
        auto drain = [&client]() -> asio::awaitable<void> {
            std::array<char, 4096> buffer;
            // The bound is tested between reads, so the last read may overshoot it by up to 4095
            // bytes.
            for (std::size_t drained = 0; drained < REFUSAL_DRAIN_BYTES;) {
                auto [error, n] = co_await client.async_read_some(asio::buffer(buffer), use_tuple);
                if (error) co_return;
                drained += n;
            }
        };
        co_await (drain() || limit.async_wait(use_tuple));
    }
    // Undoes the increment on both paths, since a connection that skipped the drain was counted
    // too.
    --lingering;
    link.close();
}

}  // namespace tarnwick
