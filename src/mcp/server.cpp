// The MCP request handler and the server identity. A tool call races its handler against the
// request's cancellation token (plugins/tool_call.h); whichever finishes first decides the
// answer.
#include "mcp/server.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/json_text.h"
#include "files/logging.h"
#include "life/agent_version.h"
#include "mcp/diag.h"
#include "mcp/protocol/jsonrpc.h"
#include "plugins/tool_call.h"
#include "text/sanitize.h"
#include "text/text.h"

namespace tarnwick::mcp {

namespace asio = boost::asio;
using nlohmann::json;
using protocol::JsonRpcError;
using protocol::RpcOutcome;

namespace {

// Guards g_publishers, which any thread may extend or copy through the two functions below. The
// list only grows: a sink, once added, stays for the life of the process.
std::mutex g_publishers_mutex;
std::vector<EventSink> g_publishers;

// Builds the unexpected side by itself, so the same helper serves coroutines whose success types
// differ. The error's last member stays empty.
std::unexpected<JsonRpcError> rpc_error(int code, std::string message) {
    return std::unexpected(JsonRpcError{code, std::move(message), std::nullopt});
}

json text_content(std::string text) {
    json item = json::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    return json::array({std::move(item)});
}

/// Writes what a JSON serializer gives it into `out` as the inside of a JSON string: the one
/// escape pass a compact text needs to become the text member of a call result. Compact JSON
/// holds no control characters and only valid UTF-8, so only quotes and backslashes change;
/// control characters are escaped all the same, as the envelope's own serializer would.
class JsonStringWriter final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    // Keeps a reference, not a copy: the string must outlive the writer and the serializer that
    // owns it.
    explicit JsonStringWriter(std::string& out) : out_(out) {}

    void write_character(char c) override { write_characters(&c, 1); }

    void write_characters(const char* s, std::size_t length) override {
        // `run` is the start of the bytes seen but not yet copied, so plain stretches go out in
        // one append. For a"b: at i=1 the "a" is appended, run becomes 2 and \" is written; the
        // append after the loop adds "b".
        std::size_t run = 0;
        for (std::size_t i = 0; i < length; ++i) {
            // Unsigned, because where char is signed the bytes of a multi-byte UTF-8 character
            // would be negative, fall below 0x20 and be escaped as control characters.
            const auto c = static_cast<unsigned char>(s[i]);
            if (c != '"' && c != '\\' && c >= 0x20) continue;
            out_.append(s + run, i - run);
            run = i + 1;
            escape(c);
        }
        out_.append(s + run, length - run);
    }

  private:
    void escape(unsigned char c) {
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\r':
                out_ += "\\r";
                break;
            default:
                out_ += fmt::format("\\u{:04x}", c);
        }
    }

    std::string& out_;
};

// Measured on the steady clock, so a change of the system time cannot make the span negative
// before the unsigned cast. Part milliseconds are dropped: 1.9 ms gives 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// Missing, non-string and unserved versions all get the default instead of an error. "2025-06-18"
// comes back as itself, "1.0" as "2025-11-25". The view returned is of a constant, never of the
// client's string, so it stays valid after the params are gone.
std::string_view negotiate_protocol_version(const json& initialize_params) {
    if (!initialize_params.is_object()) return MCP_PROTOCOL_VERSION;
    const auto asked = initialize_params.find("protocolVersion");
    if (asked == initialize_params.end() || !asked->is_string()) return MCP_PROTOCOL_VERSION;
    for (const auto version : SERVED_PROTOCOL_VERSIONS) {
        if (asked->get_ref<const std::string&>() == version) return version;
    }
    return MCP_PROTOCOL_VERSION;
}

json server_info(std::string_view protocol_version) {
    json tools = json::object();
    tools["listChanged"] = false;
    json capabilities = json::object();
    capabilities["tools"] = std::move(tools);

    json identity = json::object();
    identity["name"] = SERVER_NAME;
    identity["title"] = SERVER_TITLE;
    identity["version"] = AGENT_VERSION;

    json info = json::object();
    info["protocolVersion"] = protocol_version;
    info["capabilities"] = std::move(capabilities);
    info["serverInfo"] = std::move(identity);
    info["instructions"] = SERVER_INSTRUCTIONS;
    return info;
}

void register_event_publisher(EventSink sink) {
    std::lock_guard lock(g_publishers_mutex);
    g_publishers.push_back(std::move(sink));
}

// Returns a copy so that the caller can run the sinks without holding the lock; a sink added
// afterwards is not in it.
std::vector<EventSink> event_publishers() {
    std::lock_guard lock(g_publishers_mutex);
    return g_publishers;
}

Error host_resolve_error(std::string_view host, const std::error_code& error) {
    return Error(fmt::format("cannot resolve host {}: {}", host, error.message()));
}

std::string diag_status(const ToolOutcome& outcome) {
    if (outcome) return "ok";
    // Error texts can carry URLs and page excerpts: secrets are taken out before they are logged.
    std::string text = outcome.error().to_string();
    // Redaction sees the whole text, before the cut: a secret sliced at the limit might no longer
    // be recognised. An empty result leaves the text as it was. The limit covers the error text
    // alone, so the "error=" prefix comes on top of it.
    if (auto redacted = redact_secrets_in_text(text)) text = std::move(*redacted);
    return "error=" + clip_utf8(text, DIAG_ERROR_MAX_BYTES);
}

// A tool's failure is still a successful JSON-RPC result, marked by isError; on success that
// member is left out.
json call_result(const ToolOutcome& outcome) {
    json result = json::object();
    if (outcome) {
        result["content"] = text_content(compact_json(*outcome));
    } else {
        result["content"] = text_content(outcome.error().to_string());
        result["isError"] = true;
    }
    return result;
}

// Builds by hand what call_result builds as a tree, so a change to the success shape must be made
// in both. Failures take the ordinary route.
std::string call_result_text(const ToolOutcome& outcome) {
    if (!outcome) return protocol::wire_text(call_result(outcome));
    // The members in the order JSON objects keep them: content, then text before type.
    std::string text = R"({"content":[{"text":")";
    // The serializer's output passes through the writer straight onto the end of `text`: the value
    // {"a":1} lands as {\"a\":1}. With `replace`, invalid UTF-8 becomes the replacement character
    // instead of throwing.
    nlohmann::detail::serializer<json> serializer(std::make_shared<JsonStringWriter>(text), ' ',
                                                  json::error_handler_t::replace);
    // Not pretty-printed and non-ASCII left as it is, so the text stays compact.
    serializer.dump(*outcome, false, false, 0);
    text += R"(","type":"text"}]})";
    return text;
}

McpRequestHandler::McpRequestHandler(std::shared_ptr<const ServerState> state, DiagSink diag)
    : state_(std::move(state)), diag_(std::move(diag)) {
    // An empty function would throw when called; with this default, run_tool_call can use diag_
    // unchecked.
    if (!diag_) diag_ = [](std::string_view message) { mcp_diag(message); };
}

json McpRequestHandler::initialize(const json& params) {
    return server_info(negotiate_protocol_version(params));
}

asio::awaitable<RpcOutcome> McpRequestHandler::handle_request(std::string method, json params,
                                                              protocol::RequestContext context) {
    if (method == "tools/call")
        co_return co_await dispatch_tool_call(std::move(params), std::move(context));
    if (method == "tools/list") co_return list_tools();
    if (method == "ping") co_return json::object();
    co_return rpc_error(protocol::METHOD_NOT_FOUND, "Method not found");
}

// Gathers the routes in plugin order before removing duplicates, because which entry of a repeated
// name survives depends on that order. Only shared pointers are copied.
json McpRequestHandler::list_tools() const {
    std::vector<std::shared_ptr<const ToolRoute>> routes;
    for (const auto& entry : state_->registry.plugin_tools)
        routes.insert(routes.end(), entry.routes.begin(), entry.routes.end());

    json tools = json::array();
    for (const auto& route : dedupe_tool_list(routes)) tools.push_back(tool_definition(*route));
    json result = json::object();
    result["tools"] = std::move(tools);
    return result;
}

// Two layers of failure: the outer error means the call never started and becomes a JSON-RPC
// error; the inner ToolOutcome holds whatever the started call came to, failure included. The
// parameters are taken by value because they must survive suspension.
asio::awaitable<std::expected<ToolOutcome, JsonRpcError>> McpRequestHandler::run_tool_call(
    json params, protocol::RequestContext context) {
    // The order matters: indexing a non-object by key can throw, and indexing a missing key would
    // insert a null.
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
        co_return rpc_error(protocol::INVALID_PARAMS, "Invalid params: missing tool name");
    const std::string name = params["name"].get<std::string>();

    json arguments = json::object();
    // Absent and null arguments both mean an empty object; any other non-object is refused.
    if (const auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
        if (!it->is_object())
            co_return rpc_error(protocol::INVALID_PARAMS,
                                "Invalid params: arguments must be an object");
        arguments = std::move(*it);
    }

    const auto& registry = state_->registry;
    if (const auto task = params.find("task"); task != params.end() && !task->is_null()) {
        if (find_tool_route(registry, name))
            co_return rpc_error(protocol::INVALID_PARAMS,
                                "Tool does not support task-based invocation");
        component_logger("mcp")->info("Enqueueing task for tool call: {}", name);
        co_return rpc_error(protocol::INTERNAL_ERROR, "Task processing not implemented");
    }

    // Started before the lookup, so the logged time covers lookup and run. Calls refused before
    // the race write no diagnostics line.
    const auto started = std::chrono::steady_clock::now();
    auto route = registry_lookup_tool(registry, name);
    if (!route)
        co_return rpc_error(protocol::INVALID_PARAMS, fmt::format("Unknown tool: {}", name));

    ToolCallRace raced =
        co_await select_tool_call_or_cancel(context.cancel, std::move(route), std::move(arguments));

    // Folds either end of the race into one outcome, so a cancelled call is logged and answered
    // along the same path as a finished one.
    ToolOutcome outcome = tool_call_outcome(std::move(raced));

    diag_(fmt::format("[call] tool={} ms={} {}", name, elapsed_ms(started), diag_status(outcome)));
    co_return outcome;
}

asio::awaitable<RpcOutcome> McpRequestHandler::dispatch_tool_call(
    json params, protocol::RequestContext context) {
    auto outcome = co_await run_tool_call(std::move(params), std::move(context));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return call_result(*outcome);
}

// Only tool calls take the direct text route; other methods go through the base class. Both routes
// share run_tool_call, so checks, cancellation and logging are the same.
asio::awaitable<protocol::RpcTextOutcome> McpRequestHandler::handle_request_text(
    std::string method, json params, protocol::RequestContext context) {
    if (method != "tools/call")
        co_return co_await McpHandler::handle_request_text(std::move(method), std::move(params),
                                                           std::move(context));
    auto outcome = co_await run_tool_call(std::move(params), std::move(context));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return call_result_text(*outcome);
}

protocol::HandlerFactory mcp_handler_factory(std::shared_ptr<const ServerState> state,
                                             DiagSink diag) {
    // The captures are copied, not moved, into each handler, so the factory can be called again
    // and again; all its handlers share one ServerState.
    return [state = std::move(state), diag = std::move(diag)] {
        return std::make_shared<McpRequestHandler>(state, diag);
    };
}

}  // namespace tarnwick::mcp
