// One TCP connection attempt under a deadline.
#include "async/tcp_connect.h"

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarnwick {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Ending = TcpConnectOutcome::Ending;

// The parts of one attempt, all used on one strand. Whichever comes first (a connection, a
// failure, the deadline, the cancellation of the coroutine that waits) finishes the attempt;
// what comes after finds it finished. The resolver's handler keeps the attempt alive until the
// resolver thread answers, however late.
class Attempt : public std::enable_shared_from_this<Attempt> {
  public:
    explicit Attempt(const asio::strand<asio::any_io_executor>& strand)
        : resolver_(strand), socket_(strand), deadline_(strand), done_(strand) {
        done_.expires_at(asio::steady_timer::time_point::max());
    }

    /// Starts the attempt and waits for its end; runs on the attempt's strand.
    static asio::awaitable<TcpConnectOutcome> run(std::shared_ptr<Attempt> self, std::string host,
                                                  std::uint16_t port,
                                                  std::chrono::steady_clock::duration limit) {
        self->start(host, port, limit);
        try {
            if (!self->finished_) co_await self->done_.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            // The wait ends as aborted both when the attempt finishes and when the waiting
            // coroutine is cancelled: which one it was shows below.
        }
        if (!self->finished_) {
            self->finish({Ending::Failed, asio::error::operation_aborted});
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_return self->outcome_;
    }

  private:
    void start(const std::string& host, std::uint16_t port,
               std::chrono::steady_clock::duration limit) {
        auto self = shared_from_this();
        deadline_.expires_after(limit);
        deadline_.async_wait([self](const error_code& ec) {
            if (!ec) self->finish({Ending::TimedOut, {}});
        });
        error_code not_ip;
        const auto address = asio::ip::make_address(host, not_ip);
        if (!not_ip) {
            connecting_ = true;
            socket_.async_connect(
                {address, port},
                asio::bind_cancellation_slot(
                    stop_connect_.slot(), [self](const error_code& ec) { self->connected(ec); }));
            return;
        }
        resolver_.async_resolve(
            host, std::to_string(port),
            [self](const error_code& ec, const tcp::resolver::results_type& found) {
                if (self->finished_) return;
                if (ec) return self->finish({Ending::Failed, ec});
                if (found.empty()) return self->finish({Ending::NoAddress, {}});
                self->connecting_ = true;
                asio::async_connect(self->socket_, found,
                                    asio::bind_cancellation_slot(
                                        self->stop_connect_.slot(),
                                        [self](const error_code& error, const tcp::endpoint&) {
                                            self->connected(error);
                                        }));
            });
    }

    void connected(const error_code& ec) {
        connecting_ = false;
        finish(ec ? TcpConnectOutcome{Ending::Failed, ec}
                  : TcpConnectOutcome{Ending::Connected, {}});
    }

    void finish(TcpConnectOutcome outcome) {
        if (finished_) return;
        finished_ = true;
        outcome_ = outcome;
        deadline_.cancel();
        resolver_.cancel();
        // A connect that goes through the resolver's addresses would otherwise try the next.
        if (connecting_) stop_connect_.emit(asio::cancellation_type::terminal);
        error_code ignored;
        socket_.close(ignored);
        done_.cancel();
    }

    tcp::resolver resolver_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    asio::steady_timer done_;
    asio::cancellation_signal stop_connect_;
    // A connect is pending, bound to stop_connect_.
    bool connecting_ = false;
    bool finished_ = false;
    TcpConnectOutcome outcome_;
};

}  // namespace

asio::awaitable<TcpConnectOutcome> connect_within(std::string host, std::uint16_t port,
                                                  std::chrono::steady_clock::duration limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto attempt = std::make_shared<Attempt>(strand);
    auto run = Attempt::run(attempt, std::move(host), port, limit);
    co_return co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

}  // namespace tarnwick
