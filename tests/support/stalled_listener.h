// A loopback listener that never accepts, its accept queue taken by a connection of its own:
// the system drops the handshakes of later connections (a full queue is not refused), so a
// connect to it neither succeeds nor fails, it waits. The peer of connects that hang.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnwick::test {

class StalledListener {
  public:
    StalledListener() : acceptor_(io_), filler_(io_), spare_(io_) {
        const boost::asio::ip::tcp::endpoint loopback{boost::asio::ip::address_v4::loopback(), 0};
        acceptor_.open(loopback.protocol());
        acceptor_.bind(loopback);
        // A queue of one place (Linux keeps backlog + 1), taken by the first connection.
        acceptor_.listen(0);
        filler_.connect(acceptor_.local_endpoint());
        // A second one that the queue may still take while the first is settling; waiting
        // when it is full already, like every later one. Started, never waited for: the
        // context never runs.
        spare_.async_connect(acceptor_.local_endpoint(), [](const boost::system::error_code&) {});
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket filler_;
    boost::asio::ip::tcp::socket spare_;
};

}  // namespace tarnwick::test
