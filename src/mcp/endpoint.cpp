// The listener side of the agent.
#include "mcp/endpoint.h"

#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "async/cancellation_asio.h"
#include "http/server.h"
#include "logging.h"
#include "mcp/server.h"
#include "web/auth.h"
#include "web/mod.h"

namespace tarnwick::mcp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view MCP_PATH = "/mcp";

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

}  // namespace

protocol::McpService make_mcp_service(std::shared_ptr<const ServerState> state,
                                      const CancellationToken& shutdown) {
    protocol::McpSettings settings;
    settings.allowed_hosts.clear();
    settings.allowed_origins.clear();
    settings.cancellation = shutdown.child();
    return protocol::McpService(mcp_handler_factory(std::move(state)), std::move(settings));
}

http::HttpHandler build_http_router(std::shared_ptr<const ServerState> state,
                                    protocol::McpService service) {
    http::HttpHandler mcp = web::mcp_auth_layer(state, service.handler());
    http::HttpHandler web = web::web_handler(state);
    return [mcp = std::move(mcp), web = std::move(web)](http::HttpExchange& exchange) {
        std::string_view target(exchange.request().target().data(),
                                exchange.request().target().size());
        return path_of(target) == MCP_PATH ? mcp(exchange) : web(exchange);
    };
}

void serve_task(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor,
                http::HttpHandler router, CancellationToken token) {
    asio::co_spawn(
        executor,
        [acceptor = std::move(acceptor), router = std::move(router),
         token = std::move(token)]() mutable -> asio::awaitable<void> {
            auto result = co_await http::serve_http(std::move(acceptor), std::move(router), token);
            if (!result) component_logger("server")->error("Server: {}", result.error().message);
        },
        asio::detached);
}

void ctrl_c_watcher(asio::any_io_executor executor, CancellationToken token) {
    asio::co_spawn(
        executor,
        [executor, token = std::move(token)]() -> asio::awaitable<void> {
            auto log = component_logger("server");
            asio::signal_set signals(executor);
            boost::system::error_code ec;
            signals.add(SIGINT, ec);
            if (!ec) signals.add(SIGTERM, ec);
            if (ec) {
                log->error("Ctrl+C cannot be watched: {}", ec.message());
                co_return;
            }
            auto waited =
                co_await (signals.async_wait(asio::use_awaitable) || wait_cancelled(token));
            if (waited.index() == 0) {
                log->info("Ctrl+C received — shutting down");
                token.cancel();
            }
        },
        asio::detached);
}

}  // namespace tarnwick::mcp
