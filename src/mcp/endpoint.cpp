// The listener side of the agent.
#include "mcp/endpoint.h"

#include <atomic>
#include <memory>

#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/cancellation_asio.h"
#include "doors/connection_budget.h"
#include "files/logging.h"
#include "http/server.h"
#include "life/stop_request.h"
#include "mcp/server.h"
#include "web/auth.h"
#include "web/mod.h"

namespace tarnwick::mcp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Splits incoming exchanges between the MCP service and the web side, and runs the server that
// feeds them. An exchange for /mcp passes the auth layer, then has its body read, and only then
// reaches the service. The router takes that service ready-made, and serve_task runs the router on
// an acceptor until its token is cancelled. A shared counter tracks the servers still winding
// down.
constexpr std::string_view MCP_PATH = "/mcp";

// Without a '?' find gives npos and substr keeps the whole target. "/mcp?x=1" gives "/mcp", while
// "/mcp/" stays as it is and so goes to the web side.
std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// The service looks at request().body() directly, so the body has to be in place before inner
// runs. When reading fails, inner is never called and the answer is sent from here.
asio::awaitable<void> read_body_then(http::HttpHandler inner, http::HttpExchange& exchange) {
    auto body = co_await exchange.read_body(http::DEFAULT_BODY_LIMIT);
    if (body) {
        co_await inner(exchange);
        co_return;
    }
    const bool too_large = body.error() == http::BodyReadError::TooLarge;
    http::Response response{too_large ? boost::beast::http::status::payload_too_large
                                      : boost::beast::http::status::bad_request,
                            exchange.request().version()};
    response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    response.body() = too_large ? "Payload Too Large" : "Bad Request";
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    co_await exchange.respond(std::move(response));
}

}  // namespace

protocol::McpService make_mcp_service(std::shared_ptr<const ServerState> state,
                                      const CancellationToken& shutdown) {
    protocol::McpSettings settings;
    // With this list empty, check_origin skips the Host test instead of refusing every host.
    settings.allowed_hosts.clear();
    settings.allowed_origins.clear();
    // When this token fires, the service clears its session store and answers further exchanges
    // with 503.
    settings.cancellation = shutdown.child();
    return protocol::McpService(mcp_handler_factory(std::move(state)), std::move(settings));
}

http::HttpHandler build_http_router(std::shared_ptr<const ServerState> state,
                                    protocol::McpService service) {
    // The body of an MCP request is taken in only once its token has passed.
    http::HttpHandler with_body = [inner = service.handler()](http::HttpExchange& exchange) {
        return read_body_then(inner, exchange);
    };
    http::HttpHandler mcp = web::mcp_auth_layer(state, std::move(with_body));
    http::HttpHandler web = web::web_handler(state);
    return [mcp = std::move(mcp), web = std::move(web)](http::HttpExchange& exchange) {
        std::string_view target(exchange.request().target().data(),
                                exchange.request().target().size());
        return path_of(target) == MCP_PATH ? mcp(exchange) : web(exchange);
    };
}

namespace {
std::atomic<std::size_t> running_servers{0};

// One server's place in running_servers, from its start until its coroutine ends.
struct RunningServer {
    // Copying is deleted so that each increment is matched by exactly one decrement.
    RunningServer() { running_servers.fetch_add(1); }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;
    ~RunningServer() { running_servers.fetch_sub(1); }
};
}  // namespace

void serve_task(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor,
                http::HttpHandler router, CancellationToken token) {
    // Taken before the spawn, so servers_running() counts this server by the time serve_task
    // returns, even if the coroutine has not begun.
    auto running = std::make_shared<RunningServer>();
    asio::co_spawn(
        executor,
        [acceptor = std::move(acceptor), router = std::move(router), token = std::move(token),
         running = std::move(running)]() mutable -> asio::awaitable<void> {
            http::ServerOptions options;
            // Leaves the body unread until read_body_then asks for it, behind the token check.
            options.defer_body = true;
            options.budget = &connection_budget();
            auto result =
                co_await http::serve_http(std::move(acceptor), std::move(router), token, options);
            // The coroutine is detached and nobody receives its result, so the failure is reported
            // here.
            if (!result) component_logger("server")->error("Server: {}", result.error().message);
        },
        asio::detached);
}

std::size_t servers_running() {
    return running_servers.load();
}

void ctrl_c_watcher(asio::any_io_executor executor, CancellationToken token) {
    asio::co_spawn(
        executor,
        [token = std::move(token)]() -> asio::awaitable<void> {
            // The first wait to finish ends the other; index 0 means the stop request came first,
            // index 1 that the token was already cancelled.
            auto waited = co_await (wait_cancelled(stop_request()) || wait_cancelled(token));
            if (waited.index() == 0) {
                component_logger("server")->info("Ctrl+C received — shutting down");
                token.cancel_for_stop();
            }
        },
        asio::detached);
}

}  // namespace tarnwick::mcp
