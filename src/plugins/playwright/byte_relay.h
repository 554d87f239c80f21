// What the agent's loopback relays share: a connection paired with the one it is passed on to,
// its place in the budget of connections that have proven nothing, the accept that keeps going
// when the process is out of descriptors, the byte pump between the two sockets, and the
// plain-text refusal that a connection gets when it is not passed on.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "doors/connection_budget.h"
#include "platform/peer_account.h"
#include "platform/private_hop.h"

namespace tarnwick {

/// One relayed connection: the client's socket and the one to the server behind it, a TCP
/// socket (`upstream`) or a private hop to a helper of the agent's own (`hop`), all on the
/// client's executor (a strand of its own).
struct RelayLink {
    explicit RelayLink(boost::asio::ip::tcp::socket accepted);

    /// Ends every stream; any read or write waiting on them ends.
    void close();

    boost::asio::ip::tcp::socket client;
    boost::asio::ip::tcp::socket upstream;
    platform::HopStream hop;
};

/// The links a listener has passed on, ended together when it closes.
class RelayLinks {
  public:
    /// Registers `link`; false once closed.
    bool add(const std::shared_ptr<RelayLink>& link);
    /// Whether close() was called.
    bool closed() const;
    /// Refuses further links and ends every registered one on its own executor; false when
    /// already closed.
    bool close();

  private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::weak_ptr<RelayLink>> links_;
};

/// Takes `link` into the process's budget of connections that have proven nothing; when the
/// budget needs its place, the link is closed on its own executor.
ConnectionBudget::Ticket admit_link(const std::shared_ptr<RelayLink>& link);

/// Accepts connections on `acceptor` until it is closed, each on a strand of its own on
/// `executor`: `take` registers the new link (false: the listener is closing, and the loop
/// ends), then `serve` runs on the link's strand with the link's place in the budget of
/// connections that have proven nothing (admit_link). Out of descriptors, the connection
/// waiting first is accepted and closed through the spare descriptor, so the listener's queue
/// keeps moving; other failures pause the loop briefly.
boost::asio::awaitable<void> accept_links(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& executor,
    std::function<bool(const std::shared_ptr<RelayLink>&)> take,
    std::function<boost::asio::awaitable<void>(std::shared_ptr<RelayLink>,
                                               ConnectionBudget::Ticket)>
        serve);

/// Both ends of the connected `socket` as the owner check reads them; empty when either cannot
/// be read.
platform::TcpConnection connection_of(const boost::asio::ip::tcp::socket& socket);

/// An HTTP/1.1 answer with `status` (such as "403 Forbidden") and `text` as its plain-text
/// body, which closes the connection.
std::string plain_reply(std::string_view status, std::string_view text);

/// Moves bytes from `from` to `to` until the first ends: an end of input passes on as the end
/// of output, and a failure ends both sockets of `link`.
boost::asio::awaitable<void> pump(RelayLink& link, boost::asio::ip::tcp::socket& from,
                                  boost::asio::ip::tcp::socket& to);
/// The same from the client's socket to the link's hop.
boost::asio::awaitable<void> pump(RelayLink& link, boost::asio::ip::tcp::socket& from,
                                  platform::HopStream& to);
/// The same from the link's hop to the client's socket.
boost::asio::awaitable<void> pump(RelayLink& link, platform::HopStream& from,
                                  boost::asio::ip::tcp::socket& to);

/// Answers a connection that is not passed on with `reply`, then lets the client read it: the
/// end of output goes after it, and what the client sent meanwhile is read away (bounded in
/// time and bytes), so that the close does not reset the connection before the answer is
/// read. `lingering` counts the refused connections of one listener that are being read from;
/// beyond a bound they are closed right after the answer. Closes `link`.
boost::asio::awaitable<void> refuse_connection(RelayLink& link, std::string_view reply,
                                               std::atomic<unsigned>& lingering);

}  // namespace tarnwick
