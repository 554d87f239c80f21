// The Beast HTTP/1.1 server (accept loop, one coroutine per connection, the socket-backed
// exchange) and the in-process exchange.
#include "http/server.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "async/blocking.h"
#include "async/cancellation_asio.h"
#include "doors/connection_budget.h"
#include "files/logging.h"
#include "platform/descriptors.h"
#include "platform/memory.h"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

/// After refusing a request whose body is still arriving, the server reads and drops this
/// much of it (for at most LINGER_TIMEOUT) before closing, so that the peer sees the answer
/// instead of a connection reset.
constexpr std::size_t LINGER_MAX_BYTES = 1024 * 1024;
/// The same for a connection that has proven nothing: only a little, so that a client whose
/// small body was on its way sees the answer, while one that keeps sending is closed on.
constexpr std::size_t LINGER_UNPROVEN_BYTES = 16 * 1024;
constexpr std::chrono::seconds LINGER_TIMEOUT{2};
/// Pause after a failed accept that may succeed later (out of descriptors with nothing to
/// drop, aborted handshake), so that a persistent condition does not spin.
constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{100};

/// The most connections accepted in one go when many wait.
constexpr std::size_t ACCEPT_BATCH_MAX = 64;
/// The most a connection's buffer holds while a body is read: the body parser takes each read
/// whole, and Beast reads at most 64 KiB at once.
constexpr std::size_t BODY_READ_BUFFER_MAX = 128 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

spdlog::logger& log() {
    static const auto logger = component_logger("http");
    return *logger;
}

Response plain_response(bhttp::status status, unsigned version, std::string_view text) {
    Response response{status, version};
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::string(text);
    return response;
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

/// Room for bytes that a connection has sent and nobody keeps: a look at a header before it is
/// taken, and what a lingering connection still sends. One per thread, used only within a
/// synchronous call, never across an await.
std::span<char> scratch_space() {
    thread_local std::array<char, REQUEST_HEADER_LIMIT> space;
    return space;
}

/// Takes from `socket` (in non-blocking mode) the header of the request that has begun to
/// arrive, as far as it has arrived, into `parser`, and leaves what follows the header where it
/// is: looks at the bytes there without taking them, then takes as many as the parser used.
/// need_more when the header is not whole yet (or nothing was there after all); eof when the
/// peer has ended the connection.
error_code take_arrived_header(tcp::socket& socket, RequestParser& parser) {
    const auto space = scratch_space();
    error_code ec;
    const std::size_t arrived =
        socket.receive(asio::buffer(space.data(), space.size()), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return bhttp::error::need_more;
    if (ec) return ec;
    error_code parsed;
    std::size_t used = parser.put(asio::buffer(space.data(), arrived), parsed);
    while (used > 0) {
        const std::size_t taken = socket.receive(asio::buffer(space.data(), used), 0, ec);
        if (ec) return ec;
        used -= taken;
    }
    return parsed;
}

/// Takes from `socket` (in non-blocking mode) what has arrived, at most `most` bytes, and
/// drops it; how many. Sets `ec` when the peer has ended the connection (eof) or it failed.
std::size_t drop_arrived(tcp::socket& socket, std::size_t most, error_code& ec) {
    const auto space = scratch_space();
    std::size_t dropped = 0;
    while (dropped < most) {
        dropped += socket.receive(
            asio::buffer(space.data(), std::min(space.size(), most - dropped)), 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            break;
        }
        if (ec) break;
    }
    return dropped;
}

bool expects_continue(const Request& request) {
    auto expect = request[bhttp::field::expect];
    return request.version() >= 11 && beast::iequals(expect, "100-continue");
}

/// What the connections of one server share.
struct ServerState : std::enable_shared_from_this<ServerState> {
    HttpHandler handler;
    CancellationToken token;
    ServerOptions options;
    /// Where the server's own timer runs: the listener's executor.
    asio::any_io_executor executor;
    std::atomic<std::size_t> open{0};
    std::atomic<bool> stopping{false};
    /// Accepts that failed for want of descriptors; the first is worth a warning.
    std::atomic<std::uint64_t> out_of_descriptors{0};
    /// Cancelled once the server is stopping and no connection is open any more.
    CancellationToken all_closed;

    /// The header limit, never beyond the idle limit.
    std::chrono::steady_clock::duration header_limit() const {
        return std::min(options.header_timeout, options.idle_timeout);
    }

    void connection_opened() {
        const std::size_t now_open = open.fetch_add(1) + 1;
        std::lock_guard lock(flood_mutex_);
        most_open_ = std::max(most_open_, now_open);
    }

    void connection_closed() {
        const std::size_t left = open.fetch_sub(1) - 1;
        if (left == 0 && stopping.load()) all_closed.cancel();
        note_closed(left);
    }

    /// Drops a give-back that waits (the server is stopping).
    void cancel_give_back() {
        std::lock_guard lock(flood_mutex_);
        if (give_back_) give_back_->cancel();
    }

  private:
    /// Half of the most connections open at once, when they were a flood, have ended: once
    /// the others ending meanwhile have freed theirs, what they took goes back; the rest goes at
    /// the next halving.
    void note_closed(std::size_t left) {
        std::lock_guard lock(flood_mutex_);
        if (most_open_ < FLOOD_CONNECTIONS_MIN || left * 2 > most_open_) return;
        most_open_ = left;
        if (give_back_ || stopping.load()) return;
        give_back_ = std::make_shared<asio::steady_timer>(executor, FLOOD_GIVE_BACK_DELAY);
        give_back_->async_wait(
            [self = shared_from_this(), timer = give_back_](const error_code& ec) {
                {
                    std::lock_guard lock(self->flood_mutex_);
                    self->give_back_.reset();
                }
                if (ec) return;
                auto give_back = self->options.flood_receded
                                     ? self->options.flood_receded
                                     : std::function<void()>(platform::release_free_memory);
                asio::post(blocking_pool(), std::move(give_back));
            });
    }

    std::mutex flood_mutex_;
    /// The most connections open at once since the last halving of a flood.
    std::size_t most_open_ = 0;
    /// The give-back that waits, if one does.
    std::shared_ptr<asio::steady_timer> give_back_;
};

/// One connection's stream, shared with the token callback that interrupts a connection
/// waiting for its next request, and its one deadline.
///
/// Every read and write of the connection runs under the deadline armed before it with the
/// limit that applies (idle, header, write, linger); the deadline is cleared while the handler
/// works. Arming only moves a time point: one timer per connection wakes at the deadline it
/// last saw, or after `step` at the latest, and, finding the deadline moved later, sleeps
/// again, so that a request costs no timer operation of its own (with `step` the header
/// limit, arming that limit never finds the timer set later). A deadline that has passed
/// closes the socket, which ends the read or write that waited. Every read and write counts as
/// the connection's activity in the budget of connections that have proven nothing. Everything
/// here runs on the connection's strand.
struct Connection : std::enable_shared_from_this<Connection> {
    using Clock = asio::steady_timer::clock_type;

    Connection(tcp::socket socket, const asio::strand<asio::any_io_executor>& strand,
               Clock::duration step)
        : stream(std::move(socket)), timer(strand), step(step) {}

    /// Gives the next read or write `limit` to complete.
    void arm(Clock::duration limit) {
        ticket.active();
        due = Clock::now() + limit;
        if (!waiting) {
            watch();
        } else if (timer.expiry() > due) {
            timer.cancel();  // wakes the watch, which sleeps again until the nearer deadline
        }
    }
    /// No deadline until the next arm.
    void clear() { due = Clock::time_point::max(); }
    /// Ends the watch for good.
    void stop() {
        stopped = true;
        timer.cancel();
    }

    /// Closes the connection to make room in the budget: whatever it waits for ends.
    void close_for_room() {
        error_code ignored;
        stream.close(ignored);
    }

    tcp::socket stream;
    /// True while the connection waits for a request; read and written on its strand only.
    bool reading = false;
    /// Its place in the budget of connections that have proven nothing (none outside one).
    ConnectionBudget::Ticket ticket;

  private:
    void watch() {
        waiting = true;
        timer.expires_at(std::min(due, Clock::now() + step));
        timer.async_wait([self = shared_from_this()](const error_code&) {
            self->waiting = false;
            if (self->stopped || self->due == Clock::time_point::max()) return;
            if (Clock::now() < self->due) {
                self->watch();
                return;
            }
            error_code ignored;
            self->stream.close(ignored);
        });
    }

    asio::steady_timer timer;
    const Clock::duration step;
    Clock::time_point due = Clock::time_point::max();
    bool waiting = false;
    bool stopped = false;
};

/// Holds a connection's deadline armed for the read or write made in its scope.
class Deadline {
  public:
    Deadline(Connection& connection, Connection::Clock::duration limit) : connection_(connection) {
        connection_.arm(limit);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { connection_.clear(); }

  private:
    Connection& connection_;
};

/// The exchange of one request on a socket.
class SocketExchange final : public HttpExchange {
  public:
    SocketExchange(Connection& connection, const Request& request, const asio::ip::address& peer,
                   unsigned short peer_port, const tcp::endpoint& local, const ServerState& server,
                   RequestParser* unread_body = nullptr, beast::flat_buffer* buffer = nullptr)
        : connection_(connection),
          stream_(connection.stream),
          request_(request),
          parser_(unread_body),
          buffer_(buffer),
          peer_(peer),
          peer_port_(peer_port),
          local_(local),
          server_(server),
          keep_alive_(request.keep_alive()),
          head_(request.method() == bhttp::verb::head) {}

    const Request& request() const override { return request_; }

    asio::awaitable<std::expected<void, BodyReadError>> read_body(std::size_t limit) override {
        if (body_complete()) co_return co_await HttpExchange::read_body(limit);
        if (body_failed_) co_return std::unexpected(BodyReadError::Failed);
        if (const auto length = parser_->content_length(); length && *length > limit)
            co_return std::unexpected(BodyReadError::TooLarge);
        error_code ec;
        if (expects_continue(request_)) {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            const Deadline deadline(connection_, server_.options.write_timeout);
            std::tie(ec, std::ignore) = co_await asio::async_write(
                stream_, asio::buffer(CONTINUE.data(), CONTINUE.size()), use_tuple);
        }
        if (!ec) {
            parser_->body_limit(limit);
            // Asked for by the handler: the request has proven itself, and its body may take
            // more room than its header.
            buffer_->max_size(BODY_READ_BUFFER_MAX);
            const Deadline deadline(connection_, server_.options.idle_timeout);
            std::tie(ec, std::ignore) =
                co_await bhttp::async_read(stream_, *buffer_, *parser_, use_tuple);
        }
        if (!ec) co_return std::expected<void, BodyReadError>{};
        body_failed_ = true;
        co_return std::unexpected(ec == bhttp::error::body_limit ? BodyReadError::TooLarge
                                                                 : BodyReadError::Failed);
    }

    /// Whether the body has been read whole (the connection can carry another request).
    bool body_complete() const { return !parser_ || parser_->is_done(); }

    const asio::ip::address& peer() const override { return peer_; }
    unsigned short peer_port() const override { return peer_port_; }
    std::optional<std::intptr_t> native_socket() const override {
        return static_cast<std::intptr_t>(stream_.native_handle());
    }
    void connection_proven() override { connection_.ticket.prove(); }
    std::optional<CancellationToken> connection_closing() const override {
        return connection_.ticket.closing();
    }
    void connection_checking(bool waiting) override { connection_.ticket.checking(waiting); }
    void close_unanswered() override { unanswered_ = true; }
    asio::ip::address local_address() const override { return local_.address(); }
    unsigned short local_port() const override { return local_.port(); }

    asio::awaitable<void> respond(Response response) override {
        if (state_ != State::Fresh) {
            log().warn("a handler answered {} {} a second time; ignored",
                       std::string(request_.method_string()), std::string(request_.target()));
            co_return;
        }
        state_ = State::Responded;
        response.version(request_.version());
        keep_alive_ = keep_alive_ && response.keep_alive() && !server_.token.is_cancelled() &&
                      body_complete();
        response.keep_alive(keep_alive_);
        response.prepare_payload();
        const Deadline deadline(connection_, server_.options.write_timeout);
        error_code ec;
        if (head_) {
            // The header of the answer a GET would get, Content-Length included; no body.
            bhttp::response_serializer<bhttp::string_body> serializer{response};
            std::tie(ec, std::ignore) =
                co_await bhttp::async_write_header(stream_, serializer, use_tuple);
        } else {
            std::tie(ec, std::ignore) = co_await bhttp::async_write(stream_, response, use_tuple);
        }
        if (ec) state_ = State::Broken;
    }

    asio::awaitable<bool> begin_stream(ResponseHeader header) override {
        if (state_ != State::Fresh) co_return false;
        state_ = State::Streaming;
        bhttp::response<bhttp::empty_body> message{std::move(header)};
        message.version(request_.version());
        message.erase(bhttp::field::content_length);
        // HTTP/1.0 has no chunked encoding: the end of the stream is the end of the connection.
        chunked_ = request_.version() >= 11;
        keep_alive_ = chunked_ && keep_alive_ && message.keep_alive() &&
                      !server_.token.is_cancelled() && body_complete();
        message.keep_alive(keep_alive_);
        message.chunked(chunked_);
        bhttp::response_serializer<bhttp::empty_body> serializer{message};
        const Deadline deadline(connection_, server_.options.write_timeout);
        auto [ec, n] = co_await bhttp::async_write_header(stream_, serializer, use_tuple);
        if (ec) {
            state_ = State::Broken;
            co_return false;
        }
        co_return true;
    }

    asio::awaitable<void> wait_peer_closed() override {
        auto& socket = stream_;
        for (;;) {
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
            // Cancelled: the caller stopped watching; nothing is known of the peer.
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) {
                peer_gone_ = true;
                co_return;
            }
            // A look at the next byte tells the peer's end of stream (nothing to read) from a
            // further request (the peer is still there) and from a wake-up with nothing ready.
            char byte = 0;
            const bool was_non_blocking = socket.non_blocking();
            socket.non_blocking(true, ec);
            const std::size_t peeked =
                ec ? 0 : socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
            error_code ignored;
            socket.non_blocking(was_non_blocking, ignored);
            if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
            if (ec || peeked == 0) {
                peer_gone_ = true;
                co_return;
            }
            break;
        }
        co_await HttpExchange::wait_peer_closed();
    }

    asio::awaitable<bool> stream_write(std::string_view bytes) override {
        // A HEAD answer ends with its header: nobody reads what would follow.
        if (state_ != State::Streaming || head_) co_return false;
        if (bytes.empty()) co_return true;
        const Deadline deadline(connection_, server_.options.write_timeout);
        error_code ec;
        auto data = asio::buffer(bytes.data(), bytes.size());
        if (chunked_) {
            std::tie(ec, std::ignore) =
                co_await asio::async_write(stream_, bhttp::make_chunk(data), use_tuple);
        } else {
            std::tie(ec, std::ignore) = co_await asio::async_write(stream_, data, use_tuple);
        }
        if (ec) {
            state_ = State::Broken;
            co_return false;
        }
        co_return true;
    }

    /// Completes the exchange once the handler has returned (or thrown): answers 500 when
    /// nothing was sent, ends a stream. True when the connection may carry another request.
    asio::awaitable<bool> finish(bool handler_failed) {
        switch (state_) {
            case State::Fresh:
                // A handler dropped because its peer left has nobody to answer.
                if (peer_gone_ || unanswered_) co_return false;
                if (!handler_failed) {
                    log().error("the handler of {} {} returned without an answer",
                                std::string(request_.method_string()),
                                std::string(request_.target()));
                }
                co_await respond(plain_response(bhttp::status::internal_server_error,
                                                request_.version(), "Internal Server Error"));
                co_return state_ == State::Responded&& keep_alive_;
            case State::Responded:
                co_return keep_alive_;
            case State::Streaming: {
                if (head_) co_return keep_alive_;
                // A stream cut short by a failure must not look complete to the peer.
                if (handler_failed || !chunked_) co_return false;
                const Deadline deadline(connection_, server_.options.write_timeout);
                auto [ec, n] =
                    co_await asio::async_write(stream_, bhttp::make_chunk_last(), use_tuple);
                co_return !ec && keep_alive_;
            }
            case State::Broken:
                co_return false;
        }
        co_return false;
    }

  private:
    enum class State { Fresh, Responded, Streaming, Broken };

    Connection& connection_;
    tcp::socket& stream_;
    const Request& request_;
    RequestParser* parser_;
    beast::flat_buffer* buffer_;
    bool body_failed_ = false;
    bool peer_gone_ = false;
    bool unanswered_ = false;
    const asio::ip::address& peer_;
    const unsigned short peer_port_;
    const tcp::endpoint& local_;
    const ServerState& server_;
    State state_ = State::Fresh;
    bool keep_alive_;
    const bool head_;
    bool chunked_ = false;
};

bool is_parse_error(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

/// Whether the request's Transfer-Encoding, if any, is one this server decodes: a single
/// "chunked" on HTTP/1.1, which the parser has taken as such. Beast takes any other coding
/// list (gzip; chunked, gzip) as a body of length zero, so that the body's bytes would be
/// read as the next request; and a Transfer-Encoding next to a Content-Length leaves the
/// length ambiguous.
bool plain_framing(const bhttp::request_parser<bhttp::string_body>& parser) {
    const Request& request = parser.get();
    auto [first, last] = request.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return true;
    if (!parser.chunked() || request.version() < 11 ||
        request.count(bhttp::field::content_length) != 0) {
        return false;
    }
    int codings = 0;
    bool chunked = false;
    for (auto field = first; field != last; ++field) {
        std::string_view list(field->value().data(), field->value().size());
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            if (item.empty()) continue;
            ++codings;
            chunked = beast::iequals(item, "chunked");
        }
    }
    return codings == 1 && chunked;
}

asio::awaitable<void> linger_and_drain(Connection& connection, beast::flat_buffer& buffer);

/// Answers a request that could not be read (when the failure is the peer's fault and the
/// peer is still there) and drains what it is still sending.
asio::awaitable<void> refuse_request(Connection& connection, beast::flat_buffer& buffer,
                                     const error_code& ec, const ServerState& server) {
    std::optional<Response> answer;
    if (ec == bhttp::error::body_limit) {
        answer = plain_response(bhttp::status::payload_too_large, 11, "Payload Too Large");
    } else if (ec == bhttp::error::header_limit) {
        answer = plain_response(bhttp::status::request_header_fields_too_large, 11,
                                "Request Header Fields Too Large");
    } else if (is_parse_error(ec)) {
        answer = plain_response(bhttp::status::bad_request, 11, "Bad Request");
    }
    if (!answer) co_return;
    answer->keep_alive(false);
    answer->prepare_payload();
    {
        const Deadline deadline(connection, server.options.write_timeout);
        auto [write_ec, written] =
            co_await bhttp::async_write(connection.stream, *answer, use_tuple);
        if (write_ec) co_return;
    }
    co_await linger_and_drain(connection, buffer);
}

/// Ends the sending side and drops what the peer is still sending for a short while, so that
/// the answer already sent is not lost to a connection reset; the connection gives its buffer
/// back first and takes none for it. A connection that has proven nothing drops only a little.
asio::awaitable<void> linger_and_drain(Connection& connection, beast::flat_buffer& buffer) {
    auto& stream = connection.stream;
    error_code ec;
    stream.shutdown(tcp::socket::shutdown_send, ec);
    buffer.consume(buffer.size());
    buffer.shrink_to_fit();
    const std::size_t most =
        connection.ticket.in_budget() ? LINGER_UNPROVEN_BYTES : LINGER_MAX_BYTES;
    std::size_t drained = 0;
    const Deadline deadline(connection, LINGER_TIMEOUT);
    while (drained < most) {
        std::tie(ec) = co_await stream.async_wait(tcp::socket::wait_read, use_tuple);
        if (ec) break;
        drained += drop_arrived(stream, most - drained, ec);
        if (ec) break;
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                       std::shared_ptr<ServerState> server) {
    auto executor = co_await asio::this_coro::executor;
    auto& stream = connection->stream;
    error_code ec;
    stream.set_option(tcp::no_delay(true), ec);
    // Its own reads that must not wait (a look at what has arrived) find nothing instead;
    // its waits are asynchronous all the same.
    stream.non_blocking(true, ec);
    auto endpoint = stream.remote_endpoint(ec);
    const asio::ip::address peer = ec ? asio::ip::address() : endpoint.address();
    const unsigned short peer_port = ec ? 0 : endpoint.port();
    tcp::endpoint local = stream.local_endpoint(ec);
    if (ec) local = tcp::endpoint();

    // Cancellation interrupts a connection only while it waits for a request; a running
    // handler finishes its answer first.
    std::weak_ptr<Connection> weak = connection;
    const auto callback = server->token.on_cancel([executor, weak] {
        asio::post(executor, [weak] {
            if (auto c = weak.lock(); c && c->reading) {
                error_code ignored;
                c->stream.cancel(ignored);
            }
        });
    });

    try {
        beast::flat_buffer buffer;
        for (;;) {
            // Between requests the connection holds no buffer, and until a request has proven
            // itself (its handler reads its body) nothing but its header; bytes of the next
            // requests that came with the last one stay.
            if (buffer.size() == 0) buffer.shrink_to_fit();
            buffer.max_size(std::max(REQUEST_HEADER_LIMIT, buffer.size()));
            RequestParser parser;
            parser.header_limit(static_cast<std::uint32_t>(REQUEST_HEADER_LIMIT));
            parser.body_limit(server->options.body_limit);
            connection->reading = true;
            if (server->token.is_cancelled()) break;
            error_code read_ec;
            std::size_t n = 0;
            // The next request may take the idle limit to begin; once its first bytes are in,
            // its header has the header limit to arrive whole. What has arrived usually holds
            // the whole header: parsed at once, it costs no second trip through the runtime,
            // and only the header is taken from the socket, into no buffer; the body stays
            // there until the handler asks for it. A header that has not arrived whole is
            // read on into the buffer.
            parser.eager(false);
            if (buffer.size() == 0) {
                connection->arm(server->options.idle_timeout);
                std::tie(read_ec) = co_await stream.async_wait(tcp::socket::wait_read, use_tuple);
                if (!read_ec) read_ec = take_arrived_header(stream, parser);
            } else {
                buffer.consume(parser.put(buffer.data(), read_ec));
            }
            if (read_ec == bhttp::error::need_more) {
                read_ec = {};
                connection->arm(server->header_limit());
                std::tie(read_ec, n) =
                    co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
            }
            if (!read_ec && !plain_framing(parser)) {
                read_ec = bhttp::error::bad_transfer_encoding;
            }
            const bool defer = server->options.defer_body && !read_ec && !parser.is_done();
            if (!read_ec && !defer && expects_continue(parser.get())) {
                static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                connection->arm(server->options.write_timeout);
                std::tie(read_ec, n) = co_await asio::async_write(
                    stream, asio::buffer(CONTINUE.data(), CONTINUE.size()), use_tuple);
            }
            if (!read_ec && !defer && !parser.is_done()) {
                connection->arm(server->options.idle_timeout);
                buffer.max_size(BODY_READ_BUFFER_MAX);
                std::tie(read_ec, n) =
                    co_await bhttp::async_read(stream, buffer, parser, use_tuple);
            }
            connection->clear();
            connection->reading = false;
            if (read_ec) {
                co_await refuse_request(*connection, buffer, read_ec, *server);
                break;
            }

            Request released;
            if (!defer) released = parser.release();
            const Request& request = defer ? parser.get() : released;
            SocketExchange exchange(*connection, request, peer, peer_port, local, *server,
                                    defer ? &parser : nullptr, &buffer);
            bool failed = false;
            try {
                co_await server->handler(exchange);
            } catch (const std::exception& e) {
                failed = true;
                log().error("handler of {} {} failed: {}", std::string(request.method_string()),
                            std::string(request.target()), e.what());
            } catch (...) {
                failed = true;
                log().error("handler of {} {} failed", std::string(request.method_string()),
                            std::string(request.target()));
            }
            const bool reuse = co_await exchange.finish(failed);
            if (!exchange.body_complete()) {
                co_await linger_and_drain(*connection, buffer);
                break;
            }
            if (!reuse || server->token.is_cancelled()) break;
        }
    } catch (const std::exception& e) {
        log().debug("connection from {} ended: {}", peer.to_string(), e.what());
    }

    server->token.remove_callback(callback);
    connection->stop();
    error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
    stream.close(ignored);
    connection->ticket = ConnectionBudget::Ticket();
    server->connection_closed();
}

/// Errors after which the listener cannot accept again.
bool accept_failed_for_good(const error_code& ec) {
    return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
           ec == asio::error::not_socket || ec == asio::error::operation_not_supported;
}

/// The listener, shared by the accept loop and the stop. The stop closes it on the thread that
/// cancels the token, before the stop reaches any connection, so that nothing connects once a
/// stop has begun, however busy the server's threads are; the mutex keeps that close apart from
/// the loop's starting of an accept.
class Listener {
  public:
    explicit Listener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
        // Only accept_waiting() accepts without waiting; accept() waits all the same.
        error_code ignored;
        acceptor_.non_blocking(true, ignored);
    }

    asio::any_io_executor executor() { return acceptor_.get_executor(); }

    /// Accepts one connection; fails (bad descriptor, aborted) once the listener is closed.
    auto accept() {
        return asio::async_initiate<decltype(use_tuple), void(error_code, tcp::socket)>(
            [this](auto handler) {
                std::lock_guard lock(mutex_);
                acceptor_.async_accept(std::move(handler));
            },
            use_tuple);
    }

    /// A connection waiting already, accepted without waiting; none when none waits, or when
    /// accepting fails (the next accept() meets the failure again and deals with it).
    std::optional<tcp::socket> accept_waiting() {
        std::lock_guard lock(mutex_);
        error_code ec;
        tcp::socket socket = acceptor_.accept(ec);
        if (ec) return std::nullopt;
        return socket;
    }

    /// Out of descriptors: accepts and closes the connection waiting first, through the spare
    /// descriptor (platform::drop_waiting_connection); false once closed or with none to spare.
    bool drop_waiting() {
        std::lock_guard lock(mutex_);
        return acceptor_.is_open() && platform::drop_waiting_connection(acceptor_.native_handle());
    }

    /// Stops listening: connections waiting in the listener's queue are reset and later ones
    /// refused; a pending accept ends as aborted.
    void close() {
        std::lock_guard lock(mutex_);
        error_code ignored;
        acceptor_.close(ignored);
    }

  private:
    std::mutex mutex_;
    tcp::acceptor acceptor_;
};

/// Serves an accepted connection on a strand of its own, admitted to the budget when there is
/// one.
void start_connection(tcp::socket socket, const asio::any_io_executor& executor,
                      const std::shared_ptr<ServerState>& server) {
    server->connection_opened();
    auto strand = asio::make_strand(executor);
    auto connection =
        std::make_shared<Connection>(std::move(socket), strand, server->header_limit());
    if (server->options.budget) {
        std::weak_ptr<Connection> weak = connection;
        connection->ticket = server->options.budget->admit([weak, strand] {
            asio::post(strand, [weak] {
                if (auto held = weak.lock()) held->close_for_room();
            });
        });
    }
    asio::co_spawn(strand, serve_connection(std::move(connection), server), asio::detached);
}

asio::awaitable<Result<void>> accept_loop(std::shared_ptr<Listener> listener,
                                          std::shared_ptr<ServerState> server) {
    std::array<std::optional<tcp::socket>, ACCEPT_BATCH_MAX> batch;
    while (!server->token.is_cancelled()) {
        auto outcome = co_await (listener->accept() || wait_cancelled(server->token));
        if (outcome.index() == 1) break;
        auto [ec, socket] = std::move(std::get<0>(outcome));
        if (ec) {
            // The stop closes the listener under a pending or starting accept.
            if (server->token.is_cancelled()) break;
            if (accept_failed_for_good(ec)) co_return fail("accept: " + ec.message());
            if (platform::out_of_descriptors(ec)) {
                const bool dropped = listener->drop_waiting();
                const auto level = server->out_of_descriptors.fetch_add(1) == 0
                                       ? spdlog::level::warn
                                       : spdlog::level::debug;
                log().log(level, "accept: {}: {}", ec.message(),
                          dropped ? "the connection waiting first is closed"
                                  : "no descriptor to spare; accepting again shortly");
                if (dropped) continue;
                co_await sleep_or_cancelled(ACCEPT_RETRY_DELAY, server->token);
                continue;
            }
            if (ec != asio::error::operation_aborted) {
                log().warn("accept: {}", ec.message());
                co_await sleep_or_cancelled(ACCEPT_RETRY_DELAY, server->token);
            }
            continue;
        }
        // The connections that wait already are accepted together, before any of them is
        // served: the state the runtime keeps for a socket, for as long as the runtime lives,
        // is then made for all of them in one place, not between the connections' own memory,
        // where it would keep the allocator from giving that memory back once they end.
        std::size_t taken = 0;
        batch[taken++].emplace(std::move(socket));
        while (taken < batch.size()) {
            auto waiting = listener->accept_waiting();
            if (!waiting) break;
            batch[taken++].emplace(std::move(*waiting));
        }
        for (std::size_t i = 0; i < taken; ++i) {
            start_connection(std::move(*batch[i]), listener->executor(), server);
            batch[i].reset();
        }
    }
    co_return Result<void>{};
}

/// The exchange of an in-process call: collects the answer instead of sending it.
class CollectingExchange final : public HttpExchange {
  public:
    CollectingExchange(Request request, asio::ip::address peer, std::size_t max_stream_bytes)
        : request_(std::move(request)), peer_(peer), max_stream_bytes_(max_stream_bytes) {}

    const Request& request() const override { return request_; }
    const asio::ip::address& peer() const override { return peer_; }

    asio::awaitable<void> respond(Response response) override {
        std::lock_guard lock(mutex_);
        if (!response_) response_ = std::move(response);
        co_return;
    }

    asio::awaitable<bool> begin_stream(ResponseHeader header) override {
        std::lock_guard lock(mutex_);
        if (response_ || abandoned_) co_return false;
        response_.emplace(std::move(header));
        streaming_ = true;
        co_return true;
    }

    asio::awaitable<bool> stream_write(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        if (!streaming_ || overflowed_ || abandoned_) co_return false;
        if (response_->body().size() + bytes.size() > max_stream_bytes_) {
            overflowed_ = true;
            co_return false;
        }
        response_->body().append(bytes);
        co_return true;
    }

    /// The collected answer; 500 when the handler gave none.
    Response take() {
        std::lock_guard lock(mutex_);
        if (!response_) {
            return plain_response(bhttp::status::internal_server_error, request_.version(),
                                  "Internal Server Error");
        }
        return finish(std::move(*response_));
    }

    /// What has arrived so far, and no more: later writes report the peer as gone.
    std::optional<Response> abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        if (!response_) return std::nullopt;
        return finish(*response_);
    }

    bool overflowed() const {
        std::lock_guard lock(mutex_);
        return overflowed_;
    }

  private:
    Response finish(Response response) const {
        response.chunked(false);
        response.prepare_payload();
        // A HEAD answer keeps the Content-Length of its body but not the body.
        if (request_.method() == bhttp::verb::head) response.body().clear();
        return response;
    }

    Request request_;
    asio::ip::address peer_;
    std::size_t max_stream_bytes_;
    // The bounded call reads the answer while the handler may still be writing it.
    mutable std::mutex mutex_;
    std::optional<Response> response_;
    bool streaming_ = false;
    bool overflowed_ = false;
    bool abandoned_ = false;
};

asio::awaitable<void> run_collecting(HttpHandler handler,
                                     std::shared_ptr<CollectingExchange> exchange) {
    try {
        co_await handler(*exchange);
    } catch (const std::exception& e) {
        log().error("in-process handler of {} failed: {}",
                    std::string(exchange->request().target()), e.what());
    } catch (...) {
        log().error("in-process handler of {} failed", std::string(exchange->request().target()));
    }
}

}  // namespace

asio::awaitable<void> HttpExchange::wait_peer_closed() {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(use_tuple);
}

asio::awaitable<Result<void>> serve_http(tcp::acceptor acceptor, HttpHandler handler,
                                         CancellationToken token, ServerOptions options) {
    auto server = std::make_shared<ServerState>();
    server->handler = std::move(handler);
    server->token = token;
    server->options = options;
    server->executor = acceptor.get_executor();
    auto strand = asio::make_strand(acceptor.get_executor());
    auto listener = std::make_shared<Listener>(std::move(acceptor));
    // Registered before any connection's own callback, so that it runs first.
    const auto closing = token.on_cancel([listener] { listener->close(); });
    Result<void> result =
        co_await asio::co_spawn(strand, accept_loop(listener, server), asio::use_awaitable);
    token.remove_callback(closing);
    listener->close();
    if (!result) co_return result;
    server->stopping.store(true);
    if (server->open.load() != 0) co_await wait_cancelled(server->all_closed);
    server->cancel_give_back();
    co_return result;
}

asio::awaitable<Response> call_in_process(HttpHandler handler, Request request,
                                          asio::ip::address peer, std::size_t max_stream_bytes) {
    auto exchange =
        std::make_shared<CollectingExchange>(std::move(request), peer, max_stream_bytes);
    co_await run_collecting(std::move(handler), exchange);
    co_return exchange->take();
}

asio::awaitable<InProcessOutcome> call_in_process_bounded(
    HttpHandler handler, Request request, asio::ip::address peer, std::size_t max_stream_bytes,
    std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    auto exchange =
        std::make_shared<CollectingExchange>(std::move(request), peer, max_stream_bytes);
    // The handler runs on a strand of its own, so that cancelling it from here is serialised
    // with its own steps; it signals its end through a one-slot channel.
    auto strand = asio::make_strand(executor);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto done =
        std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(executor, 1);
    auto work = run_collecting(std::move(handler), exchange);
    auto finished = [done, cancel](std::exception_ptr) { done->try_send(error_code{}); };
    asio::co_spawn(strand, std::move(work), asio::bind_cancellation_slot(cancel->slot(), finished));

    asio::steady_timer timer(executor, limit);
    auto received = done->async_receive(use_tuple);
    auto expired = timer.async_wait(use_tuple);
    const auto first = co_await (std::move(received) || std::move(expired));
    InProcessOutcome outcome;
    if (first.index() == 0) {
        outcome.response = exchange->take();
        outcome.complete = true;
    } else {
        outcome.response = exchange->abandon();
        asio::dispatch(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    }
    outcome.overflowed = exchange->overflowed();
    co_return outcome;
}

}  // namespace tarnwick::http
