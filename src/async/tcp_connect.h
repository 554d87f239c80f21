// One TCP connection attempt under a deadline, on the runtime: the name resolved by the system
// resolver (an IP address used as it is), its addresses tried in the resolver's order, and the
// connection closed at once, nothing sent. No thread of the blocking pool waits for it, so any
// number of attempts to hosts that never answer hold nothing but their sockets and timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick {

/// How a connection attempt ended.
struct TcpConnectOutcome {
    enum class Ending {
        /// A connection was established (and closed again).
        Connected,
        /// The resolver or the last connection attempt failed with `error`.
        Failed,
        /// The name resolved to no address at all.
        NoAddress,
        /// The deadline passed first.
        TimedOut,
    };
    Ending ending = Ending::TimedOut;
    boost::system::error_code error;
};

/// Connects to `host`:`port` within `limit`, then closes the connection. A name is resolved on
/// Asio's resolver thread, which cannot be interrupted: the deadline ends the attempt whatever
/// that thread still does, and its late answer is dropped. Cancelling the awaiting coroutine
/// ends the attempt at once (its socket closed) and throws operation_aborted, as Asio waits do.
boost::asio::awaitable<TcpConnectOutcome> connect_within(std::string host, std::uint16_t port,
                                                         std::chrono::steady_clock::duration limit);

}  // namespace tarnwick
