// The listener side of the agent: the router that sends /mcp to the MCP service behind the
// bearer check and everything else to the web side, the MCP service as the agent configures
// it, the serve task, and the Ctrl+C watcher. Included only by start-up wiring and tests.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "async/cancellation.h"
#include "http/exchange.h"
#include "mcp/protocol/server.h"
#include "plugins/mod.h"

namespace tarnwick::mcp {

/// The MCP service of one start attempt: stateful sessions, no Host allow list, no Origin
/// accepted but the agent's own, sessions ended by `shutdown` (through a child token), a
/// handler per session over `state`.
protocol::McpService make_mcp_service(std::shared_ptr<const ServerState> state,
                                      const CancellationToken& shutdown);

/// The agent's HTTP router: the exact path /mcp (any method) goes through the bearer check
/// to the MCP service; every other path goes to the web side.
http::HttpHandler build_http_router(std::shared_ptr<const ServerState> state,
                                    protocol::McpService service);

/// Serves `acceptor` with `router` until `token` is cancelled (detached); a server failure is
/// logged as "Server: {}" and not retried.
void serve_task(boost::asio::any_io_executor executor, boost::asio::ip::tcp::acceptor acceptor,
                http::HttpHandler router, CancellationToken token);

/// How many servers that serve_task started still run: one runs on after its token is
/// cancelled until its last connection has written its answer and closed.
std::size_t servers_running();

/// Waits for the process's stop request (Ctrl+C, SIGINT or SIGTERM, one that came before this
/// call among them), logs "Ctrl+C received — shutting down" and cancels `token` as the agent's
/// stop (detached). Ends quietly when `token` is cancelled otherwise.
void ctrl_c_watcher(boost::asio::any_io_executor executor, CancellationToken token);

}  // namespace tarnwick::mcp
