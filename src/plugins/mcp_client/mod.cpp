// The mcp-client tools: definitions, connect and list.
#include "plugins/mcp_client/mod.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "doors/helper_temp_watch.h"
#include "http/client.h"
#include "plugins/mcp_client/browser_child.h"
#include "plugins/mcp_client/call.h"
#include "plugins/mcp_client/tabs.h"
#include "plugins/results.h"

namespace tarnwick {

namespace {

using nlohmann::json;

// Registers the bridge's tools and carries out connecting and listing on a session kept in a
// process-wide slot. A connect first asks whether an equal session is held, then opens a new one
// outside the slot's lock and stores it after both the handshake and the tool listing have
// succeeded. Listing instead keeps the lock through its requests, and repairs the session once
// before it gives up. Stopping the plugin closes the session, but waits no longer than its
// deadline.
CommandError invalid(std::string text) {
    return CommandError(CommandError::InvalidParams{std::move(text)});
}

CommandError internal(std::string text) {
    return CommandError(CommandError::Internal{std::move(text)});
}

json tool_names(const std::vector<McpToolSummary>& tools) {
    json names = json::array();
    for (const auto& tool : tools) names.push_back(tool.name);
    return names;
}

// Answers a connect that found its session already in place. The missing url is what marks the
// stdio transport, so callers must pass nullopt there and not an empty string.
json already_connected(const std::optional<std::string>& url) {
    json reply = {{"status", "already_connected"}, {"transport", url ? "http" : "stdio"}};
    if (url) reply["url"] = *url;
    return reply;
}

// True when `held` is a live session of the kind this connect asks for (http to `url`, or
// stdio without one). A session whose transport has ended is none: it is connected anew.
bool same_session(const std::unique_ptr<McpClientSession>& held,
                  const std::optional<std::string>& url) {
    if (!held || transport_ended(*held)) return false;
    auto* http = held->http();
    return url ? (http && http->url == *url) : !http;
}

// Puts `fresh` into the slot unless an equal session got there first; true when stored.
boost::asio::awaitable<bool> store_session(std::unique_ptr<McpClientSession> fresh,
                                           const std::optional<std::string>& url) {
    auto& slot = mcp_client_slot();
    // Declared before the guard so that it is destroyed after the lock is released: tearing down
    // the replaced session then does not hold up others waiting for the slot.
    std::unique_ptr<McpClientSession> replaced;
    auto guard = co_await slot.mutex.lock();
    // Asked again because holds_same released the lock before the new session was opened. Of two
    // equal connects running side by side, the later one to arrive here drops its own session and
    // the caller reports already_connected.
    if (same_session(slot.session, url)) co_return false;
    replaced = std::exchange(slot.session, std::move(fresh));
    guard.unlock();
    co_return true;
}

// True when the slot holds the session this connect asks for.
boost::asio::awaitable<bool> holds_same(const std::optional<std::string>& url) {
    auto& slot = mcp_client_slot();
    auto guard = co_await slot.mutex.lock();
    co_return same_session(slot.session, url);
}

// Checks the url and the headers before anything is sent. Until store_session runs, the new
// session belongs to this coroutine alone, so a refusal, a failed handshake or a failed listing
// drops it and leaves the slot's session as it was.
boost::asio::awaitable<McpOutcome> connect_http(std::string url, const json& headers,
                                                CancellationToken cancel) {
    const auto scheme = http_client::url_scheme(url);
    if (!scheme) co_return std::unexpected(invalid("bad MCP url: not an absolute URL"));
    const auto host = http_client::url_host(url);
    // https passes with whatever host it names; http needs a non-empty host that the policy
    // accepts; another scheme stays refused.
    bool accepted = *scheme == "https";
    if (*scheme == "http" && host && !host->empty()) {
        // The policy reads hosts as a URL writes them: IPv6 addresses in brackets.
        const auto written = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
        accepted = mcp_url_host_allowed(written);
    }
    if (!accepted) {
        co_return std::unexpected(
            invalid("MCP url must be https, or http to a loopback/private-network host"));
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, value] : headers.items()) {
        // A value that is not a string is skipped without an error, whereas a single refused
        // header ends the whole connect.
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        if (auto refusal = connect_header_refusal(name, text, url)) {
            co_return std::unexpected(invalid(std::move(*refusal)));
        }
        pairs.emplace_back(name, text);
    }
    // Comes after the checks, so a bad url or header is reported even while connected. Headers
    // take no part in the comparison: to use new ones with the same url, the session has to be
    // disconnected first.
    if (co_await holds_same(url)) co_return already_connected(url);

    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    auto session = std::make_unique<McpClientSession>(std::in_place_type<McpHttpSession>, url,
                                                      std::move(pairs));
    // The handshake has to come before the listing, because it stores the session id that the
    // listing request then carries.
    auto server = co_await mcp_client_handshake(*session, cancel);
    if (!server) co_return std::unexpected(std::move(server.error()));
    auto tools = co_await mcp_list_tools_rpc(*session, cancel);
    if (!tools) co_return std::unexpected(std::move(tools.error()));
    if (!co_await store_session(std::move(session), url)) co_return already_connected(url);
    // An http server may be any MCP server, so its list is searched for the tab tool; the stdio
    // path passes true without looking.
    const bool tabs = std::any_of(tools->begin(), tools->end(),
                                  [](const auto& tool) { return tool.name == "browser_tabs"; });
    co_await select_embedded_view_tab(tabs);
    co_return json{{"server", std::move(*server)}, {"status", "connected"},
                   {"tool_count", tools->size()},  {"tools", tool_names(*tools)},
                   {"transport", "http"},          {"url", url}};
}

// mcp_stdio_start has already done the handshake, so the listing is the last thing that can fail
// here. Until the session is built, `started` owns both the client and the folder watch, and an
// early return releases them together.
boost::asio::awaitable<McpOutcome> connect_stdio(CancellationToken cancel) {
    if (co_await holds_same(std::nullopt)) co_return already_connected(std::nullopt);
    // A connect that hangs or is abandoned drops the client, which ends the child.
    auto started = co_await mcp_stdio_start(cancel);
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto listed = co_await started->service->list_all_tools(stdio_connect_timeout(), cancel);
    if (!listed) {
        co_return std::unexpected(internal("MCP stdio list_tools failed: " + listed.error()));
    }
    json names = json::array();
    for (const auto& tool : (*listed)["tools"]) {
        // A malformed entry becomes an empty name instead of being dropped, so tool_count still
        // matches the length of the server's list.
        names.push_back(tool.is_object() && tool.contains("name") && tool["name"].is_string()
                            ? tool["name"].get<std::string>()
                            : std::string());
    }
    // The client and its watch move into the session together, so the temporary folder stays
    // watched for as long as the session holds the child.
    auto session = std::make_unique<McpClientSession>(std::in_place_type<McpStdioSession>,
                                                      std::move(started->service),
                                                      std::move(started->temp_watch));
    if (!co_await store_session(std::move(session), std::nullopt)) {
        co_return already_connected(std::nullopt);
    }
    co_await select_embedded_view_tab(true);
    // Braced initialisers are evaluated left to right, so the size is read before the names are
    // moved out; swapping the two entries would break the count.
    co_return json{{"status", "connected"},
                   {"tool_count", names.size()},
                   {"tools", std::move(names)},
                   {"transport", "stdio"}};
}

json string_property(std::string_view description) {
    return json{{"description", description}, {"type", "string"}};
}

ToolRoute route(std::string name, std::string description, json schema,
                std::function<boost::asio::awaitable<McpOutcome>(json, CancellationToken)> fn) {
    // The coroutine reaches `fn` through the closure and not through a copy in its own frame, so
    // the handler object has to outlive every call started from it.
    ToolHandler handler = [fn = std::move(fn)](json args, CancellationToken cancel)
        -> boost::asio::awaitable<ToolOutcome> { co_return co_await fn(std::move(args), cancel); };
    return ToolRoute{std::move(name), std::move(description), std::move(schema),
                     std::move(handler)};
}

}  // namespace

boost::asio::awaitable<McpOutcome> mcp_client_connect(json args, CancellationToken cancel) {
    // A use of the helpers: a lost temporary folder stops those that were given it.
    co_await helper_temp_watcher().check_now();
    // Arguments that are not an object count as an empty one, so a bare connect opens the stdio
    // transport.
    if (!args.is_object()) args = json::object();
    const auto transport = str_arg(args, "transport").value_or("stdio");
    auto url = str_arg(args, "url").value_or("");
    // An empty url is treated like a missing one. The default is filled in for both transports but
    // matters to http alone, as connect_stdio takes neither url nor headers.
    if (url.empty()) url = std::string(MCP_DEFAULT_URL);
    const json headers =
        args.contains("headers") && args["headers"].is_object() ? args["headers"] : json::object();
    // The text must be exactly "http"; other values, such as "HTTP", take the stdio path.
    if (transport == "http") co_return co_await connect_http(std::move(url), headers, cancel);
    co_return co_await connect_stdio(cancel);
}

boost::asio::awaitable<McpOutcome> mcp_client_list(json, CancellationToken cancel) {
    co_await helper_temp_watcher().check_now();
    auto& slot = mcp_client_slot();
    // Held until the reply is built, so a connect cannot swap the session, nor a disconnect remove
    // it, while the renewal, the listing or the recovery below is using it. Both wait for the slot
    // meanwhile.
    auto guard = co_await slot.mutex.lock();
    if (!slot.session) {
        co_return std::unexpected(invalid("not connected — call mcp_client_connect first"));
    }
    // Comes before the request because a child that lost its temporary folder has been stopped and
    // could not answer. It does nothing for http, or while the folder is still there.
    if (auto renewed = co_await mcp_stdio_renew(*slot.session, cancel); !renewed)
        co_return std::unexpected(std::move(renewed.error()));
    auto listed = co_await mcp_list_tools_rpc(*slot.session, cancel);
    // One recovery per call: the session is healed and the listing repeated once. If the repeat
    // fails too, even with the same recycled-session error, that error goes to the caller, so this
    // cannot loop.
    if (!listed && is_session_recycled(listed.error())) {
        auto healed = co_await mcp_client_heal(*slot.session, cancel);
        if (!healed) co_return std::unexpected(std::move(healed.error()));
        listed = co_await mcp_list_tools_rpc(*slot.session, cancel);
    }
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    json tools = json::array();
    for (const auto& tool : *listed) {
        tools.push_back({{"description", tool.description}, {"name", tool.name}});
    }
    co_return json{{"tool_count", listed->size()}, {"tools", std::move(tools)}};
}

// The schemas describe the arguments to the caller, while the handlers apply their own fallbacks.
// A changed default or transport name therefore has to be changed in the handler and in the text
// here.
std::vector<ToolRoute> mcp_client_tool_list() {
    json connect_properties = {
        {"transport",
         {{"description",
           "stdio (default, spawns bundled playwright, no port) or http (existing server URL)"},
          {"enum", {"stdio", "http"}},
          {"type", "string"}}},
        {"url",
         string_property("MCP server URL for transport=http (default http://localhost:9229/mcp)")},
        {"headers",
         {{"additionalProperties", {{"type", "string"}}},
          {"description",
           "Extra HTTP headers for transport=http (e.g. {\"authorization\": \"Bearer <token>\"} "
           "for gated servers). Protocol-managed names are ignored."},
          {"type", "object"}}}};
    json call_properties = {
        {"tool", string_property("Tool name on the remote server (e.g. browser_navigate)")},
        {"arguments",
         {{"description", "Tool arguments (e.g. {\"url\": \"https://example.com\"})"},
          {"type", "object"}}}};
    std::vector<ToolRoute> routes;
    routes.push_back(route(
        "mcp_client_connect",
        "Connect this device to a local browser MCP server. transport='stdio' (default) spawns "
        "the bundled playwright-mcp over stdin/stdout — no listening port. transport='http' "
        "connects to an already-running server at url (default http://localhost:9229/mcp). "
        "Returns the number of tools exposed once connected.",
        json{{"properties", std::move(connect_properties)}, {"type", "object"}},
        mcp_client_connect));
    routes.push_back(route("mcp_client_list",
                           "List the tools exposed by the connected browser MCP server "
                           "(playwright-mcp: browser_navigate, browser_snapshot, browser_click, "
                           "...).",
                           json{{"type", "object"}}, mcp_client_list));
    routes.push_back(route(
        "mcp_client_call",
        "Call a tool on the connected browser MCP server (playwright-mcp: browser_navigate with "
        "{url}, browser_click with {selector}, ...). Call mcp_client_list first to see available "
        "tools.",
        json{{"properties", std::move(call_properties)},
             {"required", json::array({"tool"})},
             {"type", "object"}},
        mcp_client_call));
    routes.push_back(route("mcp_client_disconnect",
                           "Close the browser MCP client session (frees the connection and the "
                           "spawned playwright process in stdio mode).",
                           json{{"type", "object"}},
                           [](json, CancellationToken) -> boost::asio::awaitable<McpOutcome> {
                               // mcp_client_disconnect takes neither arguments nor a token, so
                               // this lambda gives it the shape that route() expects. Cancelling
                               // the tool call is not passed on to it.
                               co_return co_await mcp_client_disconnect();
                           }));
    return routes;
}

std::vector<ToolRoute> McpClientPlugin::tool_router() const {
    return mcp_client_tool_list();
}

boost::asio::awaitable<void> McpClientPlugin::stop(std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // Drops the JSON reply, since stop has nobody to give it to.
    auto disconnect = []() -> boost::asio::awaitable<void> {
        (void)co_await mcp_client_disconnect();
    };
    // The || operator ends with the first side to succeed and cancels the other. A quick
    // disconnect therefore returns well before the deadline, while one still waiting for the
    // slot's lock, say behind a long listing, is given up when the timer fires.
    co_await (disconnect() || timer.async_wait(boost::asio::use_awaitable));
}

}  // namespace tarnwick
