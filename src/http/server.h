// http/: HTTP/1.1: the server of the agent's listeners (this header), the client behind every
// request the agent makes, and the exchange record both share. It includes doors/ (the
// connection budget), files/, text/, platform/, async/ and command-core/.
//
// The HTTP/1.1 server: serves every connection accepted on a listener with one handler
// (keep-alive, body limit, streamed answers, graceful stop on a token), and the in-process
// call that runs a handler without a socket and collects its answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "async/cancellation.h"
#include "command-core/result.h"
#include "http/exchange.h"

namespace tarnwick {
class ConnectionBudget;
}

namespace tarnwick::http {

/// Largest request body the server reads by default; larger requests get 413.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 8 * 1024 * 1024;
/// Largest request header the server takes; a longer one gets 431. Until its handler reads its
/// body, a request holds nothing but its header: the body stays with the socket.
inline constexpr std::size_t REQUEST_HEADER_LIMIT = 8 * 1024;
/// How long a connection may wait for the next request (its first byte) before it is closed,
/// and for the rest of a body.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{60};
/// How long the header of a request may take to arrive whole, counted from its first byte.
inline constexpr std::chrono::seconds HEADER_TIMEOUT{10};
/// How long one write to a peer may take before the connection is given up.
inline constexpr std::chrono::seconds WRITE_TIMEOUT{60};
/// The fewest connections open at once that make a flood: once half of the most open since
/// the last time have ended, and that most was at least this, the flood has receded, and
/// FLOOD_GIVE_BACK_DELAY later the memory it took is given back.
inline constexpr std::size_t FLOOD_CONNECTIONS_MIN = 64;
/// Time for the connections that end as a flood recedes to free their memory.
inline constexpr std::chrono::milliseconds FLOOD_GIVE_BACK_DELAY{500};

struct ServerOptions {
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    /// Leaves each request's body unread until its handler asks for it (read_body), so that a
    /// handler can refuse a request before its body is taken in. A connection whose body the
    /// handler left unread is closed after the answer.
    bool defer_body = false;
    std::chrono::steady_clock::duration idle_timeout = IDLE_TIMEOUT;
    /// Counted from the first byte of a request; never more than the idle limit.
    std::chrono::steady_clock::duration header_timeout = HEADER_TIMEOUT;
    std::chrono::steady_clock::duration write_timeout = WRITE_TIMEOUT;
    /// Where connections that have proven nothing hold their place (none: nowhere). Each
    /// accepted connection is admitted to it, is noted active at every read and write, and
    /// leaves it once a handler calls connection_proven(); the budget closes the one idle
    /// longest when a new one needs room.
    ConnectionBudget* budget = nullptr;
    /// Run on the blocking pool once a flood of connections has receded (FLOOD_CONNECTIONS_MIN);
    /// none: platform::release_free_memory, which gives the heap's free memory back to the
    /// system.
    std::function<void()> flood_receded = {};
};

/// Serves the connections accepted on `acceptor` with `handler`, each connection on a strand
/// of its own, until `token` is cancelled. An accept that fails for want of descriptors takes
/// the connection waiting first off the queue and closes it (platform::
/// drop_waiting_connection), so the queue never stalls. Every handler sees the peer address of its
/// connection. A handler that throws, or returns without answering, gets a 500 sent for it;
/// a request with a body over the limit gets 413 and its connection is closed, and so does
/// one whose header is over REQUEST_HEADER_LIMIT (431) or whose body length is not plain (400:
/// a Transfer-Encoding other than a single "chunked", one beside a Content-Length, or one on
/// HTTP/1.0). The answer to a HEAD request is its header alone, Content-Length included.
/// A connection holds a buffer only for a header that arrives in pieces and for a body its
/// handler reads, and gives it back between requests. Before a connection closes after a
/// refusal, what its peer still sends is dropped as it arrives for a moment, so that the answer
/// is not lost to a reset: up to a megabyte, but for a connection in the budget (one that has
/// proven nothing) only a little. On
/// cancellation the server closes its listener at once, on the cancelling thread (connections
/// not yet accepted are reset, later ones refused), closes connections that wait for a request,
/// lets running handlers finish (they see the token through their own means), and returns
/// once every connection is closed. Fails only when accepting fails for good.
boost::asio::awaitable<Result<void>> serve_http(boost::asio::ip::tcp::acceptor acceptor,
                                                HttpHandler handler, CancellationToken token,
                                                ServerOptions options = {});

/// Runs `handler` for `request` without a socket and returns its answer; a streamed answer's
/// bytes are collected until the handler returns (or `max_stream_bytes` is exceeded, after
/// which the handler's writes report the peer as gone). A handler that throws or gives no
/// answer yields a 500. The answer to a HEAD request keeps its Content-Length but no body.
boost::asio::awaitable<Response> call_in_process(
    HttpHandler handler, Request request,
    boost::asio::ip::address peer = boost::asio::ip::address_v4::loopback(),
    std::size_t max_stream_bytes = DEFAULT_BODY_LIMIT);

/// What a bounded in-process call got: the answer, whole or (after the time limit) as far as
/// it came, and whether a streamed body outgrew the collection limit.
struct InProcessOutcome {
    /// The answer; none when the limit passed before the handler gave a head.
    std::optional<Response> response;
    /// False when the limit passed first: the handler has been cancelled and `response` holds
    /// only what it had sent by then.
    bool complete = false;
    /// A streamed body went past `max_stream_bytes`; its later writes were refused.
    bool overflowed = false;
};

/// Like call_in_process, but waits at most `limit` for the handler. When the limit passes
/// first, the handler is cancelled (it finishes on its own, unobserved) and the outcome holds
/// the head and the body sent so far.
boost::asio::awaitable<InProcessOutcome> call_in_process_bounded(
    HttpHandler handler, Request request, boost::asio::ip::address peer,
    std::size_t max_stream_bytes, std::chrono::steady_clock::duration limit);

}  // namespace tarnwick::http
