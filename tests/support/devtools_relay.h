// What the tests of the relay to the desktop view share: a runtime that opens and closes
// relays, a stand-in view of this process's own that answers every request with one JSON text,
// and a plain GET.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "plugins/playwright/desktop_relay.h"

namespace tarnwick::test {

/// 127.0.0.1:`port`.
inline boost::asio::ip::tcp::endpoint loopback_endpoint(std::uint16_t port) {
    return {boost::asio::ip::address_v4::loopback(), port};
}

/// A GET of `target` on 127.0.0.1:`port`, read to the end of the answer.
inline boost::beast::http::response<boost::beast::http::string_body> http_get(
    std::uint16_t port, const std::string& target) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect(loopback_endpoint(port));
    http::request<http::string_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    boost::system::error_code ec;
    http::read(socket, buffer, response, ec);
    EXPECT_FALSE(ec) << ec.message();
    return response;
}

/// The owner's stand-in view on 127.0.0.1:`port` (a free one when 0): answers every request
/// with `body` as JSON, noting each connection and the head of the last request.
class JsonView {
  public:
    explicit JsonView(std::string body, std::uint16_t port = 0)
        : body_(std::move(body)),
          acceptor_(io_, loopback_endpoint(port)),
          thread_([this] { serve(); }) {}
    ~JsonView() {
        stopping_ = true;
        boost::asio::ip::tcp::socket wake(io_);
        boost::system::error_code ignored;
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    JsonView(const JsonView&) = delete;
    JsonView& operator=(const JsonView&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return connections_; }
    std::string last_head() {
        std::lock_guard lock(mutex_);
        return last_head_;
    }

  private:
    void serve() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (stopping_) return;
            if (ec) continue;
            ++connections_;
            std::string head;
            boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
            {
                std::lock_guard lock(mutex_);
                last_head_ = head;
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
                "Content-Length: " +
                std::to_string(body_.size()) + "\r\n\r\n" + body_;
            boost::asio::write(socket, boost::asio::buffer(answer), ec);
        }
    }

    const std::string body_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string last_head_;
    std::thread thread_;
};

/// A runtime of two threads that relays run on, for the length of a test.
class RelayTest : public ::testing::Test {
  protected:
    ~RelayTest() override {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    std::shared_ptr<DesktopViewRelay> open_relay(std::uint16_t upstream) {
        auto opened = DesktopViewRelay::open(io_.get_executor(), upstream);
        EXPECT_TRUE(opened) << opened.error().message();
        return opened ? *opened : nullptr;
    }

    void close_relay(DesktopViewRelay& relay) {
        boost::asio::co_spawn(io_, relay.close(), boost::asio::use_future).get();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_);
    std::vector<std::thread> threads_ = [this] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io_.run(); });
        return threads;
    }();
};

}  // namespace tarnwick::test
