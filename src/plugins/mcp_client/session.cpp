// The bridge session: the slot, the http and stdio requests, reply reading, handshake,
// listing, recovery and disconnect.
#include "plugins/mcp_client/session.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/this_coro.hpp>

#include "async/blocking.h"
#include "doors/helper_temp.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/text_file.h"
#include "http/client.h"
#include "life/test_hooks.h"
#include "mcp/diag.h"
#include "mcp/protocol/event_stream.h"
#include "plugins/mcp_client/browser_child.h"
#include "plugins/playwright/manager.h"
#include "text/redact.h"
#include "text/sanitize.h"
#include "text/text.h"

namespace tarnwick {

namespace {

using nlohmann::json;

// Carries one MCP client session over either http or the pipes of a child process, and turns
// replies into JSON results or error texts. mcp_client_rpc picks the transport; an http reply then
// passes the size cap, redacted logging, the status check and the JSON-RPC reading in turn. There
// are two repairs: mcp_stdio_renew replaces a child whose temporary folder was lost, and
// mcp_client_heal repeats the handshake and reopens the last page. Functions that are handed a
// session do not lock the slot, so a caller using the slot's session must hold its lock.
CommandError internal(std::string text) {
    return CommandError(CommandError::Internal{std::move(text)});
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // The size test has to come first: this form of std::equal reads as many characters from `b`
    // as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Names the transport sets itself; a caller's header of that name is never sent.
bool protocol_managed_header(std::string_view name) {
    // Matched without regard to case, so a caller's "Mcp-Session-Id" cannot go out beside the id
    // that the session itself keeps.
    for (std::string_view managed :
         {"host", "accept", "connection", "content-type", "content-length", "mcp-session-id"}) {
        if (ascii_iequals(name, managed)) return true;
    }
    return false;
}

// A session id header value made only of tab and visible ASCII (and space).
bool valid_session_id(std::string_view value) {
    // The id is later sent back as a header, so line breaks, other control characters, 127 and
    // bytes from 128 up are refused.
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == 9 || (b >= 32 && b <= 126);
    });
}

// `text` as a JSON string: quoted, with control characters escaped.
std::string quoted(std::string_view text) {
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw, and a header name comes from the caller.
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string id_text(std::optional<std::uint64_t> id) {
    return id ? fmt::format("Some({})", *id) : std::string("None");
}

// The stdio bound in test builds may come from the environment, so tests need not wait.
std::chrono::milliseconds stdio_bound(std::chrono::milliseconds normal) {
    if (auto value = test_hook_env("TARNWICK_TEST_STDIO_TIMEOUT_MS")) {
        try {
            // "250" gives 250 ms to the connect bound and the call bound alike, as both pass
            // through here. A value that stoull cannot read leaves the normal bound in force.
            return std::chrono::milliseconds(std::stoull(*value));
        } catch (const std::exception&) {
        }
    }
    return normal;
}

// Rebuilds the call from its name and arguments, so other members of `params` do not reach the
// child. Missing arguments become an empty object, an object is copied, and a value of another
// type leaves the member out.
json call_params_for_stdio(const json& params, std::string& name) {
    name = params.is_object() && params.contains("name") && params["name"].is_string()
               ? params["name"].get<std::string>()
               : std::string();
    json call = {{"name", name}};
    if (!params.is_object() || !params.contains("arguments")) {
        call["arguments"] = json::object();
    } else if (params["arguments"].is_object()) {
        call["arguments"] = params["arguments"];
    }
    return call;
}

// A failed stdio request: once the server has ended, every failure says the connection is
// gone and how to get a new one, whatever the request was told.
CommandError stdio_failure(McpStdioSession& session, std::string_view what,
                           const std::string& text) {
    if (session.service->ended()) return internal(fmt::format("{}: {}", what, MCP_CONNECTION_GONE));
    return internal(fmt::format("{}: {}", what, text));
}

// Supports the two methods below and refuses others, "initialize" included. A listing is sent with
// empty parameters whatever `params` holds.
boost::asio::awaitable<McpOutcome> stdio_rpc(McpStdioSession& session, std::string_view method,
                                             const json& params, CancellationToken cancel) {
    if (method == "tools/list") {
        auto result = co_await session.service->request("tools/list", json::object(),
                                                        stdio_call_timeout(), cancel);
        if (!result)
            co_return std::unexpected(stdio_failure(session, "MCP list failed", result.error()));
        co_return std::move(*result);
    }
    if (method == "tools/call") {
        std::string name;
        auto call = call_params_for_stdio(params, name);
        auto result = co_await session.service->request("tools/call", std::move(call),
                                                        stdio_call_timeout(), cancel);
        if (!result)
            co_return std::unexpected(stdio_failure(session, "MCP call failed", result.error()));
        // A result that is not an object becomes null and not an error, so whoever reads a call's
        // result has to accept null.
        co_return result->is_object() ? std::move(*result) : json();
    }
    co_return std::unexpected(
        internal(fmt::format("stdio transport: unsupported method {}", method)));
}

// Posts one JSON-RPC message and reads its answer. A message without an id is a notification, for
// which no result is demanded. The session is changed by "initialize" alone, which stores the id
// that later requests send.
boost::asio::awaitable<McpOutcome> http_rpc(McpHttpSession& session, std::string_view method,
                                            json params, std::optional<std::uint64_t> id,
                                            std::chrono::seconds timeout,
                                            CancellationToken cancel) {
    json request_object = json::object();
    if (id) request_object["id"] = *id;
    request_object["jsonrpc"] = "2.0";
    request_object["method"] = method;
    // Null parameters leave the member out altogether, as for the initialized notification; an
    // empty object is still sent.
    if (!params.is_null()) request_object["params"] = std::move(params);

    http_client::Request request;
    request.method = "POST";
    request.url = session.url;
    request.headers = {{"content-type", "application/json"},
                       {"accept", "application/json, text/event-stream"}};
    request.timeout = timeout;
    request.body = compact_json(request_object);
    for (const auto& [name, value] : session.headers) {
        // Applied at each request and not at connect: connect_header_refusal lets protocol-managed
        // names through, and here they are left out without an error.
        if (extra_header_sent(name, session.url)) request.headers.emplace_back(name, value);
    }
    if (session.session_id) request.headers.emplace_back("mcp-session-id", *session.session_id);
    // One byte over the cap is enough to know the decoded text is over it too.
    request.max_body_bytes = MCP_REPLY_CAP_BYTES + 1;
    request.cancel = cancel;
    // Whatever answers on the browser server's port must be the owner's: another account's
    // program there never gets the session's requests.
    request.owner_only_port = PLAYWRIGHT_PORT;

    // The request is moved into the closure, so the other thread works on its own copy of url,
    // headers and body and does not touch the session.
    auto send = [request = std::move(request)]() { return http_client::perform(request); };
    auto reply = co_await run_on_own_thread(std::move(send));
    if (!reply) {
        co_return std::unexpected(internal("MCP request failed: " + reply.error().message));
    }
    if (method == "initialize") {
        // Stored before the cap and status checks below. An id with refused characters is ignored,
        // and the session then goes on without one if it had none.
        if (auto sid = reply->header("mcp-session-id"); sid && valid_session_id(*sid)) {
            session.session_id = *sid;
        }
    }
    if (reply->truncated) co_return std::unexpected(internal("MCP response exceeds 16 MiB cap"));
    const std::string text = utf8_lossy(reply->body);
    // Measured again after decoding, because replacing invalid bytes can make the text longer than
    // the body that arrived.
    if (text.size() > MCP_REPLY_CAP_BYTES) {
        co_return std::unexpected(internal("MCP response exceeds 16 MiB cap"));
    }
    // Secrets are taken out of a wider window first, so a cut never leaves part of one.
    const auto head = clip_utf8(redacted_for_log(clip_utf8(text, MCP_DIAG_REDACT_WINDOW_BYTES)),
                                MCP_DIAG_BODY_HEAD_BYTES);
    mcp_diag(diag_rpc(method, id_text(id), session.session_id.value_or(""), reply->status, head));
    if (reply->status < 200 || reply->status > 299) {
        // is_session_recycled recognises this wording: it looks for "HTTP 404" and for the exact
        // start "MCP server returned HTTP 400: ". A change to the text here has to be made there
        // too, or recovery stops working.
        co_return std::unexpected(internal(
            fmt::format("MCP server returned HTTP {}: {}", reply->status, error_excerpt(text))));
    }
    // A notification is normally answered without a body. The same holds for a request with an id:
    // an empty answer gives its caller null, not an error.
    if (is_blank(text)) co_return json();
    co_return parse_mcp_reply(text, id);
}

}  // namespace

bool extra_header_sent(std::string_view name, std::string_view url) {
    if (protocol_managed_header(name)) return false;
    // Credentials never travel in clear beyond this machine: over plain http they go to a
    // loopback host only.
    if (ascii_iequals(name, "authorization") || ascii_iequals(name, "proxy-authorization")) {
        return http_client::token_allowed(url);
    }
    return true;
}

std::optional<std::string> connect_header_refusal(std::string_view name, std::string_view value,
                                                  std::string_view url) {
    // Tested first and for protocol-managed names as well. The refusal quotes the name but not the
    // value, as the value may be a secret and the text goes back to the caller.
    if (http_client::breaks_header_line(name) || http_client::breaks_header_line(value)) {
        return fmt::format(
            "header {} holds a line break (CR or LF) or a NUL character, which would add "
            "header lines of its own — nothing was sent",
            quoted(name));
    }
    if (http_client::credential_header(name) && !protocol_managed_header(name) &&
        !http_client::token_allowed(url)) {
        return fmt::format(
            "header {} carries a credential, and {} — use an https URL for this server; "
            "nothing was sent",
            quoted(name), http_client::CREDENTIAL_RULE);
    }
    return std::nullopt;
}

std::optional<std::string>& McpClientSession::last_page_url() {
    if (auto* h = http()) return h->last_page_url;
    // Relies on a session holding one of the two transports: when http() is null, stdio() must not
    // be.
    return stdio()->last_page_url;
}

std::uint64_t McpClientSession::take_request_id() {
    if (auto* h = http()) return h->take_id();
    // A filler for stdio: mcp_client_rpc does not hand the id on to stdio_rpc, so this 0 is not
    // sent.
    return 0;
}

McpClientSlot& mcp_client_slot() {
    // A function-local static is built at its first use, once, even when several threads arrive
    // together, so all callers share one lock and one session.
    static McpClientSlot slot;
    return slot;
}

std::chrono::milliseconds stdio_connect_timeout() {
    return stdio_bound(MCP_INITIALIZE_TIMEOUT);
}

std::chrono::milliseconds stdio_call_timeout() {
    return stdio_bound(MCP_CALL_TIMEOUT);
}

std::string redacted_for_log(std::string_view text) {
    auto cleaned = redact_secrets_in_text(text);
    // The second pass works on the first one's output, or on the original text when the first gave
    // none. `cleaned` has to stay a named local, since the view points into it.
    return redact_credentials(cleaned ? std::string_view(*cleaned) : text);
}

std::string error_excerpt(std::string_view text) {
    if (text.size() <= MCP_ERROR_EXCERPT_BYTES) return std::string(text);
    // The limit counts bytes before the ellipsis, whose three bytes come on top, so the result can
    // be up to three bytes longer than the limit. A text of exactly the limit is returned
    // unchanged.
    return clip_utf8(text, MCP_ERROR_EXCERPT_BYTES) + "\xE2\x80\xA6";
}

// Gives the bare message of the two common kinds, with nothing put before it. is_session_recycled
// depends on that, because it tests how the text starts.
std::string error_text(const CommandError& error) {
    if (const auto* e = std::get_if<CommandError::Internal>(&error.value())) return e->message;
    if (const auto* e = std::get_if<CommandError::InvalidParams>(&error.value())) return e->message;
    return error.to_string();
}

bool is_session_recycled(const CommandError& error) {
    const auto text = error_text(error);
    if (text.find("Session not found") != std::string::npos ||
        text.find("HTTP 404") != std::string::npos)
        return true;
    // Many servers answer a session they no longer know (after a restart, say) with 400 and a
    // text naming the session rather than with the 404 that MCP asks for.
    constexpr std::string_view bad_request = "MCP server returned HTTP 400: ";
    // "MCP server returned HTTP 400: Unknown Session" counts, as the lowered rest contains
    // "session"; the same start followed by "bad JSON" does not. The rest is the shortened
    // excerpt, so a word beyond the cut is not seen.
    if (!text.starts_with(bad_request)) return false;
    std::string body = text.substr(bad_request.size());
    std::transform(body.begin(), body.end(), body.begin(), ascii_lower);
    return body.find("session") != std::string::npos;
}

bool transport_ended(McpClientSession& session) {
    auto* stdio = session.stdio();
    // An http session is not reported as ended here, as there is no process to ask; its loss shows
    // in the reply to a later request.
    return stdio && stdio->service->ended();
}

McpOutcome mcp_rpc_result(const json& reply, bool expect_result) {
    if (reply.is_object()) {
        // Looked for before the result, so a reply holding both is an error. Without a string
        // message the general text above is used.
        if (auto error = reply.find("error"); error != reply.end()) {
            std::string message = "unknown MCP error";
            if (error->is_object()) {
                if (auto m = error->find("message"); m != error->end() && m->is_string()) {
                    message = m->get<std::string>();
                }
            }
            return std::unexpected(internal("MCP error: " + message));
        }
        if (auto result = reply.find("result"); result != reply.end()) return *result;
    }
    // False for notifications, where a reply with neither member gives null.
    if (expect_result) return std::unexpected(internal("MCP response missing result"));
    return json();
}

// Reads a plain JSON body first and falls back to event-stream data. With an id, a message must
// carry that same id to be taken; without one, the first readable value is accepted.
McpOutcome parse_mcp_reply(std::string_view text, std::optional<std::uint64_t> id) {
    const auto answers = [&](const json& value) {
        if (!id) return true;
        if (!value.is_object()) return false;
        auto member = value.find("id");
        // The sign test comes before the conversion, since -1 read as unsigned would become
        // 18446744073709551615 and might equal a real id. An id sent as the string "7" does not
        // match 7.
        return member != value.end() && member->is_number_integer() &&
               !(member->is_number_integer() && !member->is_number_unsigned() &&
                 member->get<std::int64_t>() < 0) &&
               member->get<std::uint64_t>() == *id;
    };
    auto whole = json::parse(trim_unicode(text), nullptr, false);
    if (!whole.is_discarded() && answers(whole)) return mcp_rpc_result(whole, id.has_value());
    auto events = mcp::protocol::event_stream_data(text);
    // Read from the end, as the answer usually follows any progress messages. For id 3, events
    // holding a notification, id 3 and id 2 are tried as 2, then 3, which matches.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        auto value = json::parse(*it, nullptr, false);
        if (!value.is_discarded() && answers(value)) return mcp_rpc_result(value, id.has_value());
    }
    return std::unexpected(
        internal("MCP response did not contain a usable JSON-RPC message: " + error_excerpt(text)));
}

boost::asio::awaitable<McpOutcome> mcp_client_rpc(McpClientSession& session,
                                                  std::string_view method, json params,
                                                  std::optional<std::uint64_t> id,
                                                  std::chrono::seconds timeout,
                                                  CancellationToken cancel) {
    // `id` and `timeout` serve http alone; the stdio side uses stdio_call_timeout() whatever the
    // caller passes.
    if (auto* h = session.http()) {
        co_return co_await http_rpc(*h, method, std::move(params), id, timeout, cancel);
    }
    co_return co_await stdio_rpc(*session.stdio(), method, params, cancel);
}

boost::asio::awaitable<McpOutcome> mcp_client_handshake(McpClientSession& session,
                                                        CancellationToken cancel) {
    auto* h = session.http();
    // A stdio session is built after mcp_stdio_start has done its handshake, so nothing is sent
    // and a fixed description is returned. mcp_client_heal can therefore call this for both
    // transports.
    if (!h) co_return json{{"name", "playwright-mcp"}, {"version", "stdio"}};
    json params = {{"capabilities", json::object()},
                   {"clientInfo", {{"name", "tarnwick-agent"}, {"version", "1"}}},
                   {"protocolVersion", "2025-03-26"}};
    // Must precede the notification: the reply supplies the session id that the notification's
    // header carries.
    auto init = co_await mcp_client_rpc(session, "initialize", std::move(params), h->take_id(),
                                        MCP_INITIALIZE_TIMEOUT, cancel);
    if (!init) co_return init;
    auto initialized = co_await mcp_client_rpc(session, "notifications/initialized", json(),
                                               std::nullopt, MCP_INITIALIZED_TIMEOUT, cancel);
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    if (init->is_object() && init->contains("serverInfo")) co_return (*init)["serverInfo"];
    // A server that sends no serverInfo still counts as connected, with null in its place.
    co_return json();
}

boost::asio::awaitable<std::expected<std::vector<McpToolSummary>, CommandError>> mcp_list_tools_rpc(
    McpClientSession& session, CancellationToken cancel) {
    json result;
    if (auto* s = session.stdio()) {
        // Asks the client directly because stdio_rpc would apply the call bound; a listing waits
        // for the connect bound.
        auto listed = co_await s->service->request("tools/list", json::object(),
                                                   stdio_connect_timeout(), cancel);
        if (!listed)
            co_return std::unexpected(stdio_failure(*s, "MCP stdio list failed", listed.error()));
        result = std::move(*listed);
    } else {
        auto listed = co_await mcp_client_rpc(session, "tools/list", json::object(),
                                              session.take_request_id(), MCP_LIST_TIMEOUT, cancel);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        result = std::move(*listed);
    }
    // A reply without a "tools" array gives an empty list and no error. An entry with a missing or
    // non-string field keeps its place, with an empty string for that field.
    std::vector<McpToolSummary> tools;
    if (result.is_object() && result.contains("tools") && result["tools"].is_array()) {
        for (const auto& tool : result["tools"]) {
            const auto text = [&](const char* key) {
                return tool.is_object() && tool.contains(key) && tool[key].is_string()
                           ? tool[key].get<std::string>()
                           : std::string();
            };
            tools.push_back({text("name"), text("description")});
        }
    }
    co_return tools;
}

boost::asio::awaitable<std::expected<void, CommandError>> mcp_client_heal(
    McpClientSession& session, CancellationToken cancel) {
    // Cleared before the handshake, or the initialize request would still carry the id that the
    // server no longer knows.
    if (auto* h = session.http()) h->session_id.reset();
    mcp_diag(DIAG_HEAL);
    auto handshake = co_await mcp_client_handshake(session, cancel);
    if (!handshake) co_return std::unexpected(std::move(handshake.error()));
    if (const auto url = session.last_page_url()) {
        mcp_diag(redacted_for_log(diag_restore(*url)));
        json params = {{"arguments", {{"url", *url}}}, {"name", "browser_navigate"}};
        // Reopening the page is a best effort: its outcome is dropped, so a page that fails to
        // load does not stop the caller from repeating its request on the new session.
        auto restored =
            co_await mcp_client_rpc(session, "tools/call", std::move(params),
                                    session.take_request_id(), MCP_RESTORE_TIMEOUT, cancel);
        (void)restored;
    }
    co_return std::expected<void, CommandError>{};
}

boost::asio::awaitable<std::expected<McpStdioStart, CommandError>> mcp_stdio_start(
    CancellationToken cancel) {
    auto command = co_await run_blocking([] { return browser_mcp_child_command(); });
    if (!command) co_return std::unexpected(std::move(command.error()));
    // Read before the command is moved into spawn below. An empty path stands for a command that
    // was given no temporary folder.
    const std::filesystem::path folder =
        helper_temp_given(*command).value_or(std::filesystem::path());
    const auto executor = co_await boost::asio::this_coro::executor;
    auto client = mcp::protocol::StdioClient::spawn(executor, std::move(*command));
    if (!client) co_return std::unexpected(internal("spawn playwright stdio: " + client.error()));
    // A start that hangs or is abandoned drops the client, which ends the child.
    McpStdioStart started{std::move(*client), {}};
    // Set up before the handshake, so a folder lost while the child starts also stops it. The
    // callback holds the child weakly: a watch must not keep a dropped child running, and finds
    // nothing to close once it is gone.
    started.temp_watch = helper_temp_watcher().watch(
        executor, folder, {.stop = [child = std::weak_ptr(started.service)](const std::string&) {
            if (auto service = child.lock()) service->close();
        }});
    auto init = co_await started.service->initialize(stdio_connect_timeout(), cancel);
    if (!init) co_return std::unexpected(internal("MCP stdio handshake failed: " + init.error()));
    co_return started;
}

boost::asio::awaitable<std::expected<void, CommandError>> mcp_stdio_renew(
    McpClientSession& session, CancellationToken cancel) {
    auto* stdio = session.stdio();
    // A value of its own, not a view into the watch, because the log line below still needs it
    // after temp_watch has been replaced.
    const auto lost = stdio ? stdio->temp_watch.lost() : std::nullopt;
    if (!lost) co_return std::expected<void, CommandError>{};
    // The session is left alone until the new child has finished its handshake; on failure it
    // keeps the ended child and the old watch.
    auto started = co_await mcp_stdio_start(cancel);
    if (!started)
        co_return std::unexpected(internal(fmt::format(
            "the browser child was ended, as its temporary folder was lost ({}); starting "
            "another failed: {}",
            *lost, error_text(started.error()))));
    // Replaced inside the same session object, so last_page_url survives and the heal below can
    // reopen that page in the new child.
    stdio->service = std::move(started->service);
    stdio->temp_watch = std::move(started->temp_watch);
    component_logger("mcp")->info(
        "mcp bridge: the browser child was started again with a new temporary folder, as its "
        "folder was lost ({})",
        *lost);
    co_return co_await mcp_client_heal(session, cancel);
}

boost::asio::awaitable<json> mcp_client_disconnect() {
    auto& slot = mcp_client_slot();
    std::unique_ptr<McpClientSession> session;
    {
        auto guard = co_await slot.mutex.lock();
        // Taken out under the lock but closed after it is released, so a slow server does not hold
        // up a new connect. A second disconnect finds the slot empty and gives the same answer.
        session = std::move(slot.session);
    }
    if (session) {
        if (auto* h = session->http()) {
            http_client::Request request;
            request.method = "DELETE";
            request.url = h->url;
            request.headers = {{"content-type", "application/json"}};
            if (h->session_id) request.headers.emplace_back("mcp-session-id", *h->session_id);
            request.timeout = MCP_DELETE_TIMEOUT;
            request.owner_only_port = PLAYWRIGHT_PORT;
            auto send = [request = std::move(request)]() { return http_client::perform(request); };
            // The outcome is ignored: the session has already left the slot, so a peer that
            // refuses or does not answer within the timeout cannot make the disconnect fail.
            auto ignored = co_await run_on_own_thread(std::move(send));
            (void)ignored;
        } else {
            session->stdio()->service->close();
        }
    }
    co_return json{{"status", "disconnected"}};
}

}  // namespace tarnwick
