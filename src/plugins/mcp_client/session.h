// The MCP client bridge's one session: the process-wide slot that holds it, the two kinds of
// session (http with the server's session id, stdio with the running client over a child's
// pipes), the request that goes over either, the reading of an http reply (JSON or an event
// stream), the handshake, the tool listing and the recovery after the server recycled its
// session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/async_mutex.h"
#include "async/cancellation.h"
#include "command-core/command_error.h"
#include "doors/helper_temp_watch.h"
#include "mcp/protocol/stdio_client.h"

namespace tarnwick {

/// Largest decoded http reply text accepted.
inline constexpr std::size_t MCP_REPLY_CAP_BYTES = 16 * 1024 * 1024;
/// Bytes of a reply that go into a "[rpc]" line.
inline constexpr std::size_t MCP_DIAG_BODY_HEAD_BYTES = 80;
/// Bytes of a reply the redaction looks at before the "[rpc]" excerpt is cut.
inline constexpr std::size_t MCP_DIAG_REDACT_WINDOW_BYTES = 4096;
/// Bytes of a reply quoted in an error text.
inline constexpr std::size_t MCP_ERROR_EXCERPT_BYTES = 200;

/// What every request on a stdio session says once its server has ended.
inline constexpr std::string_view MCP_CONNECTION_GONE =
    "connection gone: the MCP server has ended \xE2\x80\x94 call mcp_client_connect to connect "
    "again";

/// Time limits of the requests, by call site.
inline constexpr std::chrono::seconds MCP_INITIALIZE_TIMEOUT{30};
inline constexpr std::chrono::seconds MCP_INITIALIZED_TIMEOUT{10};
inline constexpr std::chrono::seconds MCP_LIST_TIMEOUT{30};
inline constexpr std::chrono::seconds MCP_RESTORE_TIMEOUT{60};
inline constexpr std::chrono::seconds MCP_CALL_TIMEOUT{180};
inline constexpr std::chrono::seconds MCP_TAB_TIMEOUT{15};
inline constexpr std::chrono::seconds MCP_DELETE_TIMEOUT{5};

/// What a bridge operation yields.
using McpOutcome = std::expected<nlohmann::json, CommandError>;

struct McpHttpSession {
    McpHttpSession(std::string url_text, std::vector<std::pair<std::string, std::string>> extra)
        : url(std::move(url_text)), headers(std::move(extra)) {}
    std::atomic<std::uint64_t> next_id{1};
    std::optional<std::string> session_id;
    std::optional<std::string> last_page_url;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;

    /// The next request id (fetch-and-add).
    std::uint64_t take_id() { return next_id.fetch_add(1); }
};

struct McpStdioSession {
    explicit McpStdioSession(std::shared_ptr<mcp::protocol::StdioClient> client,
                             HelperTempWatch watch = {})
        : service(std::move(client)), temp_watch(std::move(watch)) {}
    std::shared_ptr<mcp::protocol::StdioClient> service;
    std::optional<std::string> last_page_url;
    /// The child's temporary folder under watch: once it is lost, the child is closed at once
    /// and the next use of the session starts another (mcp_stdio_renew).
    HelperTempWatch temp_watch;
};

/// The bridge's session: one of the two kinds. Dropping a stdio session ends its child.
struct McpClientSession {
    template <class Kind, class... Args>
    explicit McpClientSession(std::in_place_type_t<Kind> kind_tag, Args&&... args)
        : kind(kind_tag, std::forward<Args>(args)...) {}

    std::variant<McpHttpSession, McpStdioSession> kind;

    bool is_http() const { return std::holds_alternative<McpHttpSession>(kind); }
    McpHttpSession* http() { return std::get_if<McpHttpSession>(&kind); }
    McpStdioSession* stdio() { return std::get_if<McpStdioSession>(&kind); }
    std::optional<std::string>& last_page_url();
    /// The id of the next request: the http session's counter, 0 on stdio.
    std::uint64_t take_request_id();
};

/// The process-wide slot: at most one session, behind an asynchronous mutex.
struct McpClientSlot {
    AsyncMutex mutex;
    std::unique_ptr<McpClientSession> session;
};

/// The one slot of the process.
McpClientSlot& mcp_client_slot();

struct McpToolSummary {
    std::string name;
    std::string description;
};

/// Time limits of the stdio transport, which the http limits above bound: connect and
/// listing, and each tool call. Test builds may scale them down.
std::chrono::milliseconds stdio_connect_timeout();
std::chrono::milliseconds stdio_call_timeout();

/// Sends `method` over the session; `id` absent makes it a notification. On http the result
/// is the reply's "result" (null for an empty reply); on stdio only "tools/list" and
/// "tools/call" exist and `id` and `timeout` are not used (the stdio bounds apply).
boost::asio::awaitable<McpOutcome> mcp_client_rpc(McpClientSession& session,
                                                  std::string_view method, nlohmann::json params,
                                                  std::optional<std::uint64_t> id,
                                                  std::chrono::seconds timeout,
                                                  CancellationToken cancel = {});

/// The answer in an http reply text to the request `id`: the text as one JSON message, else
/// the latest event of the text read as an event stream that carries it.
McpOutcome parse_mcp_reply(std::string_view text, std::optional<std::uint64_t> id);

/// The outcome a JSON-RPC reply object carries.
McpOutcome mcp_rpc_result(const nlohmann::json& reply, bool expect_result);

/// "initialize" and "notifications/initialized" on an http session; yields the serverInfo.
boost::asio::awaitable<McpOutcome> mcp_client_handshake(McpClientSession& session,
                                                        CancellationToken cancel = {});

/// The server's tools (first page on http).
boost::asio::awaitable<std::expected<std::vector<McpToolSummary>, CommandError>> mcp_list_tools_rpc(
    McpClientSession& session, CancellationToken cancel = {});

/// Re-handshakes a recycled session and navigates back to its last page.
boost::asio::awaitable<std::expected<void, CommandError>> mcp_client_heal(
    McpClientSession& session, CancellationToken cancel = {});

/// True when a failure says the server no longer knows the session: a text holding "Session
/// not found" or "HTTP 404", or an HTTP 400 whose reply names the session.
bool is_session_recycled(const CommandError& error);

/// A browser child of the bridge, started and initialised, and the watch over its temporary
/// folder, which closes the child at once when that folder is lost.
struct McpStdioStart {
    std::shared_ptr<mcp::protocol::StdioClient> service;
    HelperTempWatch temp_watch;
};

/// Starts the bridge's browser child (browser_mcp_child_command) and runs the MCP
/// initialisation; fails with "spawn playwright stdio: {}" or "MCP stdio handshake failed: {}".
boost::asio::awaitable<std::expected<McpStdioStart, CommandError>> mcp_stdio_start(
    CancellationToken cancel = {});

/// When the session's browser child was closed as its temporary folder was lost, starts
/// another in its place (it gets a new folder) and takes it back to the session's last page;
/// the failure says why the child was ended and why no other started. Nothing for any other
/// session.
boost::asio::awaitable<std::expected<void, CommandError>> mcp_stdio_renew(
    McpClientSession& session, CancellationToken cancel = {});

/// True when the session's transport has ended (a stdio server whose process or output is
/// gone): such a session counts as not connected.
bool transport_ended(McpClientSession& session);

/// The text an internal CommandError carries (its display text for other kinds).
std::string error_text(const CommandError& error);

/// Empties the slot and closes what it held; always {"status": "disconnected"}.
boost::asio::awaitable<nlohmann::json> mcp_client_disconnect();

/// True when a connect-time header `name` goes with requests to `url`: never one the
/// transport sets itself, and credentials over plain http only to a loopback host.
bool extra_header_sent(std::string_view name, std::string_view url);

/// Why a connect-time header (name and value as the caller gave them) cannot go with requests
/// to `url`, or nothing when it can: a CR, LF or NUL in the name or the value (it would start
/// header lines of its own), or a credential header bound for plain http beyond this machine.
std::optional<std::string> connect_header_refusal(std::string_view name, std::string_view value,
                                                  std::string_view url);

/// `text` with its secrets and credentials redacted, for the diagnostics log (before any cut,
/// so that a cut never leaves part of one behind).
std::string redacted_for_log(std::string_view text);

/// `text` when at most 200 bytes, else its first 200 bytes on a character boundary and "…".
std::string error_excerpt(std::string_view text);

}  // namespace tarnwick
