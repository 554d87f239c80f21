// The MCP client over a child's standard input and output: one JSON-RPC message per line each
// way. A drain on the async runtime takes the child's output apart and hands each response to
// the request waiting for it; requests are bounded in time and cancellable. Closing the client
// (or dropping it) ends the child with everything it started, at once, and never waits for
// its output to end.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/cancellation.h"
#include "platform/async_child.h"

namespace tarnwick::mcp::protocol {

/// The protocol version this client offers in its initialize request.
inline constexpr std::string_view STDIO_CLIENT_PROTOCOL_VERSION = "2025-06-18";
/// Most pages of a tool listing followed.
inline constexpr std::size_t STDIO_MAX_TOOL_PAGES = 1000;
/// Longest line the child may send; a longer one ends the connection.
inline constexpr std::size_t STDIO_MAX_LINE_BYTES = 64 * 1024 * 1024;

class StdioClient {
  public:
    ~StdioClient();
    StdioClient(const StdioClient&) = delete;
    StdioClient& operator=(const StdioClient&) = delete;

    /// Starts the child with its standard input and output as pipes (standard error as the
    /// options say), served by `executor`. Fails with the system's text when the child cannot
    /// be created.
    static std::expected<std::shared_ptr<StdioClient>, std::string> spawn(
        const boost::asio::any_io_executor& executor, platform::SpawnOptions options);

    /// The MCP initialisation: "initialize" and, once answered, "notifications/initialized".
    /// Yields the initialize result.
    boost::asio::awaitable<std::expected<nlohmann::json, std::string>> initialize(
        std::chrono::milliseconds timeout, CancellationToken cancel);

    /// One request: the "result" of the answer, or the failure's text (the server's error,
    /// the time limit, the cancellation, a closed connection).
    boost::asio::awaitable<std::expected<nlohmann::json, std::string>> request(
        std::string method, nlohmann::json params, std::chrono::milliseconds timeout,
        CancellationToken cancel);

    /// Every tool of the server, following the pagination cursor; each page has `timeout`.
    boost::asio::awaitable<std::expected<nlohmann::json, std::string>> list_all_tools(
        std::chrono::milliseconds timeout, CancellationToken cancel);

    /// Ends the child's tree and stops the reader, without waiting for either; waiting
    /// requests fail. Idempotent, and safe from any thread.
    void close();

    /// Whether the connection has ended: closed here, its output ended, or the child exited.
    /// An ended client never answers again: a child seen gone closes the connection as close()
    /// does, so waiting requests fail. Safe from any thread.
    bool ended();

    /// The child's process id.
    int pid() const { return pid_; }

    struct State;

  private:
    StdioClient() = default;
    std::shared_ptr<State> state_;
    int pid_ = -1;
};

}  // namespace tarnwick::mcp::protocol
