// HTTP test helpers: a server running serve_http on a free loopback port with its own
// worker threads, and a blocking client that writes raw request bytes and reads answers
// with Beast's parser, every operation bounded by a deadline.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/cancellation.h"
#include "http/server.h"

namespace tarnwick::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

/// Bound of every client operation and of a server's stop.
inline constexpr std::chrono::seconds TEST_DEADLINE{10};

/// serve_http on a free port of `address` (127.0.0.1 unless given), run by a few worker
/// threads.
class TestServer {
  public:
    explicit TestServer(http::HttpHandler handler, http::ServerOptions options = {},
                        int threads = 3,
                        asio::ip::address address = asio::ip::address_v4::loopback())
        : work_(asio::make_work_guard(io_)) {
        asio::ip::tcp::acceptor acceptor(io_, {address, 0});
        port_ = acceptor.local_endpoint().port();
        auto done = std::make_shared<std::promise<bool>>();
        finished_ = done->get_future();
        asio::co_spawn(
            io_, http::serve_http(std::move(acceptor), std::move(handler), token, options),
            [done](std::exception_ptr e, Result<void> r) { done->set_value(!e && r.has_value()); });
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    ~TestServer() {
        stop();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        // The runtime is left to the process's exit, never destroyed here: work a handler
        // handed to the blocking pool may still be running, and hands its completion back to
        // this runtime when it ends (which destroying it would turn into a use after free);
        // and under wine a connection that did not wind down (a send to a client that reset
        // it) may never complete, so that destroying the runtime would wait for it for ever.
    }

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    unsigned short port() const { return port_; }
    asio::io_context& io() { return io_; }

    /// Cancels the server's token; true once serve_http has returned without error (within
    /// the deadline).
    bool stop() {
        token.cancel();
        if (!finished_.valid()) return result_;
        if (finished_.wait_for(TEST_DEADLINE) != std::future_status::ready) return false;
        result_ = finished_.get();
        return result_;
    }

    /// Whether serve_http has returned already.
    bool finished() const {
        return !finished_.valid() ||
               finished_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    CancellationToken token;

  private:
    asio::io_context& io_ = *new asio::io_context;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    unsigned short port_ = 0;
    std::future<bool> finished_;
    bool result_ = false;
};

/// Raw request bytes: request line, the headers given (plus Host, and Content-Length when
/// there is a body and no Transfer-Encoding header), blank line, body.
inline std::string raw_request(std::string_view method, std::string_view target,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view body = {}, std::string_view version = "1.1") {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/" +
                      std::string(version) + "\r\nHost: localhost\r\n";
    bool chunked = false;
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
        if (name == "Transfer-Encoding") chunked = true;
    }
    if (!body.empty() && !chunked) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

/// One client connection.
class RawClient {
  public:
    explicit RawClient(unsigned short port) : io_(thread_io()), stream_(io_) {
        stream_.expires_after(TEST_DEADLINE);
        connected_ = !run([&](auto done) {
            stream_.async_connect({asio::ip::address_v4::loopback(), port},
                                  [done](boost::system::error_code ec) { done(ec, 0); });
        });
    }

    bool connected() const { return connected_; }

    /// Writes these bytes; false on failure.
    bool send(std::string_view bytes) {
        return !run([&](auto done) {
            asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), done);
        });
    }

    /// Reads one whole answer (a streamed one until its end); nothing on error or timeout.
    /// The answer to a HEAD request (`head`) ends with its header, whatever it announces.
    std::optional<http::Response> read_response(bool head = false) {
        if (!read_header(head)) return std::nullopt;
        if (!read_until([](const std::string&) { return false; })) return std::nullopt;
        return parser_->release();
    }

    /// Starts reading an answer: its header only.
    bool read_header(bool head = false) {
        parser_.emplace();
        parser_->body_limit(64 * 1024 * 1024);
        parser_->skip(head);
        return !run([&](auto done) { bhttp::async_read_header(stream_, buffer_, *parser_, done); });
    }

    const http::ResponseHeader& header() const { return parser_->get().base(); }
    const std::string& body() const { return parser_->get().body(); }

    /// Reads body pieces until `enough` holds for the body read so far or the answer ends;
    /// false on error or timeout before either.
    bool read_until(const std::function<bool(const std::string&)>& enough) {
        while (!enough(parser_->get().body())) {
            if (parser_->is_done()) return true;
            if (run([&](auto done) { bhttp::async_read_some(stream_, buffer_, *parser_, done); }))
                return false;
        }
        return true;
    }

    /// Whether the current answer has ended.
    bool answer_done() const { return parser_ && parser_->is_done(); }

    /// True when the server closes the connection (end of stream or reset) within the
    /// deadline, without sending anything more.
    bool closed_by_peer() {
        // An answer whose body ran until the end of the stream has seen the close already.
        if (answer_done() && !parser_->content_length() && !parser_->chunked()) {
            return true;
        }
        char byte;
        auto ec = run([&](auto done) { stream_.async_read_some(asio::buffer(&byte, 1), done); });
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

  private:
    template <class Start>
    boost::system::error_code run(Start start) {
        boost::system::error_code result = asio::error::timed_out;
        stream_.expires_after(TEST_DEADLINE);
        start([&result](boost::system::error_code ec, std::size_t) { result = ec; });
        io_.restart();
        io_.run();
        return result;
    }

    // One context per thread for the life of the process: destroying a context whose timers
    // ran joins its timer thread, which wine (the Windows tests) sometimes never wakes.
    static asio::io_context& thread_io() {
        thread_local auto* io = new asio::io_context;
        return *io;
    }

    asio::io_context& io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
    bool connected_ = false;
};

}  // namespace tarnwick::test
