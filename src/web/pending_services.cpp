// The least form of the Playwright services the web API calls.
#include "web/pending_services.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// Tests whether anything accepts TCP connections on the Playwright port and turns the result into
// an answer. playwright_start awaits playwright_port_open, which runs connect_within under this
// limit, and replies with the already-running object or a finished 500. No process is launched and
// the manager's state is neither read nor changed.
constexpr auto PORT_TEST_TIMEOUT = std::chrono::seconds(2);

// Name lookup and connecting share the one limit; a failed lookup, a refused connection and a
// timeout all come back as none.
asio::awaitable<std::optional<tcp::socket>> connect_within(std::string host, std::uint16_t port,
                                                           std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    asio::steady_timer timer(executor, limit);
    // The lambda works on this coroutine's locals by reference, so it must finish before they go
    // out of scope.
    auto connect = [&]() -> asio::awaitable<bool> {
        auto [ec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port),
                                                               asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        auto [connect_ec, endpoint] =
            co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
        co_return !connect_ec;
    };
    auto connecting = connect();
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The first side to finish cancels the other, and both have ended before this resumes. Errors
    // arrive as values, not exceptions, so a refused connection ends the wait at once instead of
    // running out the timer.
    auto outcome = co_await (std::move(connecting) || std::move(waiting));
    // Index 0 only says that connecting ended before the timer; the bool tells whether it
    // succeeded.
    if (outcome.index() == 0 && std::get<0>(outcome)) co_return std::move(socket);
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::variant<json, http::Response>> playwright_start(PlaywrightManager&) {
    if (co_await playwright_port_open()) {
        co_return json{{"external", true},
                       {"ok", true},
                       {"port", PLAYWRIGHT_PORT},
                       {"status", "already_running"}};
    }
    http::Response response{bhttp::status::internal_server_error, 11};
    response.set(bhttp::field::content_type, "application/json");
    response.body() = json{
        {"error", "the Playwright MCP server is not available in this build"},
        {"ok", false}}.dump();
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    co_return response;
}

asio::awaitable<bool> playwright_port_open() {
    auto socket = co_await connect_within(
        "127.0.0.1", PLAYWRIGHT_PORT,
        std::chrono::duration_cast<std::chrono::milliseconds>(PORT_TEST_TIMEOUT));
    // Nothing is sent or read, so any listener on the port counts; the probe connection closes
    // when the socket is destroyed here.
    co_return socket.has_value();
}

}  // namespace tarnwick
