// A bare Beast HTTP/1.1 server answering every request with a small JSON body: the yardstick
// the web API's request rate is compared with. One coroutine per connection, keep-alive, as
// many worker threads as the agent's runtime.
//
// Usage: beast_hello_server <port> [--timeouts]   (prints "listening <port>" once it accepts)
//   --timeouts  arms a read and a write time-out on every operation, as the agent's server does
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto TIMEOUT = std::chrono::seconds(60);
bool g_timeouts = false;

asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request<bhttp::string_body> request;
        if (g_timeouts) stream.expires_after(TIMEOUT);
        auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, request, use_tuple);
        if (read_ec) break;
        bhttp::response<bhttp::string_body> response{bhttp::status::ok, request.version()};
        response.set(bhttp::field::content_type, "application/json");
        response.body() = R"({"hello":"world","ok":true})";
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        if (g_timeouts) stream.expires_after(TIMEOUT);
        auto [write_ec, written] = co_await bhttp::async_write(stream, response, use_tuple);
        if (write_ec || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) continue;
        auto executor = asio::make_strand(acceptor.get_executor());
        asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <port> [--timeouts]\n", argv[0]);
        return 2;
    }
    g_timeouts = argc == 3 && std::string(argv[2]) == "--timeouts";
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
    std::printf("listening %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::co_spawn(io, accept_loop(std::move(acceptor)), asio::detached);
    const unsigned workers = tarnwick::runtime_worker_count(std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
}
