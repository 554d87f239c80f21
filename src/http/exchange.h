// One HTTP request and the way its answer goes back: either a whole response, or a streamed
// one (server-sent events). A socket connection implements it, and so does the in-process
// call that relayed requests use, so every handler serves both the same way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "async/cancellation.h"

namespace tarnwick::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using ResponseHeader = boost::beast::http::response_header<>;

/// Why a request body could not be read.
enum class BodyReadError {
    /// The body is longer than the limit asked for.
    TooLarge,
    /// The peer broke off or sent a malformed body.
    Failed,
};

class HttpExchange {
  public:
    virtual ~HttpExchange() = default;

    virtual const Request& request() const = 0;
    /// Makes sure the whole body is in request().body(), reading it now when the server left
    /// it unread; TooLarge when it holds (or announces) more than `limit` bytes. A server that
    /// read the body with the header only checks its size.
    virtual boost::asio::awaitable<std::expected<void, BodyReadError>> read_body(
        std::size_t limit) {
        if (request().body().size() > limit) co_return std::unexpected(BodyReadError::TooLarge);
        co_return std::expected<void, BodyReadError>{};
    }
    /// The peer's address (loopback for in-process calls).
    virtual const boost::asio::ip::address& peer() const = 0;
    /// The peer's port; 0 for in-process calls.
    virtual unsigned short peer_port() const { return 0; }
    /// The local address and port the connection reached (the listener's, or the interface's
    /// for a listener on every address); an unspecified address and port 0 for in-process
    /// calls.
    virtual boost::asio::ip::address local_address() const { return {}; }
    virtual unsigned short local_port() const { return 0; }
    /// The connection's socket (its native handle), for a look at its state that takes no
    /// byte; none for in-process calls.
    virtual std::optional<std::intptr_t> native_socket() const { return std::nullopt; }
    /// The connection's peer has shown the device token, or been found to run as the device's
    /// owner: the connection leaves the budget of those that have proven nothing
    /// (connection_budget.h). Nothing for in-process calls.
    virtual void connection_proven() {}
    /// Cancelled when the connection is closed to make room in that budget, so that a wait
    /// made on its behalf can be withdrawn; none for in-process calls and for connections
    /// outside any budget.
    virtual std::optional<CancellationToken> connection_closing() const { return std::nullopt; }
    /// The connection waits for an owner check (true), or no longer (false): while it waits,
    /// that budget closes it to make room only when every connection there waits for one.
    /// Nothing for in-process calls.
    virtual void connection_checking(bool waiting) { (void)waiting; }
    /// The request gets no answer: once the handler returns, the connection closes without
    /// one, where any answer would be the wrong one (a check withdrawn because the connection
    /// was closed to make room). In-process calls, which have no connection, answer 500.
    virtual void close_unanswered() {}

    /// Sends a whole response. Call at most once, and not after begin_stream.
    virtual boost::asio::awaitable<void> respond(Response response) = 0;
    /// Starts a streamed response with these headers; false when the peer is gone.
    virtual boost::asio::awaitable<bool> begin_stream(ResponseHeader header) = 0;
    /// Sends one piece of a streamed response; false when the peer is gone.
    virtual boost::asio::awaitable<bool> stream_write(std::string_view bytes) = 0;
    /// Completes once the peer has closed its side of the connection (or the connection
    /// failed); never for an exchange without a connection. For a streamed answer, which
    /// otherwise learns of a departed peer only at its next write.
    virtual boost::asio::awaitable<void> wait_peer_closed();
};

/// A request handler: answers one exchange.
using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

}  // namespace tarnwick::http
