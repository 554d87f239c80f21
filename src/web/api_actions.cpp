// The API routes that act: mark a clean exit, manage and probe the reachability watches,
// report, start and stop the Playwright MCP server (a start or stop runs to its end whatever its
// client does), and call any registered tool directly.
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/bounded_channel_asio.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "life/run_journal.h"
#include "plugins/mod.h"
#include "plugins/monitor/monitor.h"
#include "plugins/playwright/gate.h"
#include "plugins/playwright/manager.h"
#include "plugins/results.h"
#include "plugins/tool_call.h"
#include "web/api.h"

namespace tarnwick::web {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

constexpr std::string_view DEFAULT_EXIT_REASON = "stop";

json coded_error(std::string_view code, std::string_view message) {
    return json{{"code", code}, {"error", message}, {"ok", false}};
}

// The body as JSON, an empty body as {}; none when it does not parse.
std::optional<json> parse_body_or_empty(std::string_view body) {
    if (body.empty()) return json::object();
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The body as JSON, an empty body as {}; the plain refusal "invalid JSON body: {}" when it
// does not parse.
std::expected<json, json> json_body_or_refusal(std::string_view body) {
    if (body.empty()) return json::object();
    auto parsed = parse_json_body(body);
    if (!parsed)
        return std::unexpected(
            tool_error_owned(fmt::format("invalid JSON body: {}", parsed.error())));
    return std::move(*parsed);
}

std::string string_or_empty(const json& body, std::string_view key) {
    if (!body.is_object()) return {};
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> id_field(std::string_view body) {
    const json parsed = parse_body_or_empty(body).value_or(json::object());
    if (!parsed.is_object()) return std::nullopt;
    const auto it = parsed.find("id");
    if (it == parsed.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Cancels a tool call once its client has gone: the tool sees its token fire, as when an MCP
// client cancels (a terminal command is interrupted and its session given back).
asio::awaitable<void> cancel_on_departure(PeerDeparture departed, CancellationToken call) {
    co_await departed();
    // The wait also ends when this branch is cancelled because the call is over: no departure.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) call.cancel();
}

// The parent of every call of the tool route: cancelled when the agent stops.
const CancellationToken& tool_route_run() {
    static const CancellationToken* const run = new CancellationToken;
    return *run;
}

// A raced call's outcome in a box of its own: awaitable operators would merge the
// alternatives of a bare variant into the variant of the race against the departure.
struct BoxedRace {
    ToolCallRace race;
};

asio::awaitable<BoxedRace> boxed_race(CancellationToken call,
                                      std::shared_ptr<const ToolRoute> route, json arguments) {
    // A named value: GCC 12 destroys an aggregate built around a co_await twice.
    ToolCallRace race =
        co_await select_tool_call_or_cancel(call, std::move(route), std::move(arguments));
    co_return BoxedRace{std::move(race)};
}

// The start of the browser server as the API answers it: the start's reply with "ok", or its
// error as a 500.
asio::awaitable<ApiReply> playwright_start_reply(std::shared_ptr<PlaywrightManager> manager) {
    auto started = co_await playwright_start(*manager);
    if (started) {
        json value = std::move(*started);
        if (value.is_object()) value["ok"] = true;
        co_return value;
    }
    http::Response response{boost::beast::http::status::internal_server_error, 11};
    response.set(boost::beast::http::field::content_type, "application/json");
    response.body() = compact_json(json{{"error", to_string(started.error())}, {"ok", false}});
    response.prepare_payload();
    co_return response;
}

asio::awaitable<ApiReply> playwright_stop_reply(std::shared_ptr<PlaywrightManager> manager) {
    // The whole tree goes at once; the slot is empty whatever the kill did.
    (void)co_await manager->stop_held();
    manager->notify_playwright_changed();
    co_return json{{"ok", true}, {"status", "stopped"}};
}

// How work run to completion ended: its reply, or what it threw.
struct Finished {
    std::exception_ptr error;
    ApiReply reply;
};

// Runs `work` on the runtime, out of reach of the request's cancellation, and waits for its
// reply: a start or stop of the browser server that was asked for runs to its end even when
// the client leaves meanwhile (a panel tab closed while starting), and only the wait for the
// reply is dropped then.
asio::awaitable<ApiReply> run_to_completion(asio::awaitable<ApiReply> work) {
    // Named values, none of them a temporary in an expression with a co_await: g++ 12 may
    // destroy those twice.
    const auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = async::bounded_channel<Finished>(1);
    auto answer = [sender = std::move(sender)](std::exception_ptr error, ApiReply reply) mutable {
        sender.try_send(Finished{error, std::move(reply)});
    };
    asio::co_spawn(executor, std::move(work), std::move(answer));
    std::optional<Finished> finished;
    std::exception_ptr wait_failed;
    try {
        finished = co_await async::async_recv(receiver);
    } catch (...) {
        wait_failed = std::current_exception();
    }
    if (wait_failed) {
        // A client that left ends only the wait, which is no failure: nobody is left to
        // answer, and the work goes on.
        const auto cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() == asio::cancellation_type::none)
            std::rethrow_exception(wait_failed);
        co_return json{{"error", "the client left before the answer; the work goes on"},
                       {"ok", false}};
    }
    if (!finished) throw std::runtime_error("the work ended without a reply");
    if (finished->error) std::rethrow_exception(finished->error);
    co_return std::move(finished->reply);
}

}  // namespace

json api_mark_exit(const WebState& state, std::string_view body) {
    // A body that is not JSON is not taken for an empty one: a garbled request marks nothing.
    auto read = json_body_or_refusal(body);
    if (!read) return std::move(read.error());
    const json& parsed = *read;
    std::string reason(DEFAULT_EXIT_REASON);
    if (parsed.is_object()) {
        if (const auto it = parsed.find("reason"); it != parsed.end() && it->is_string())
            reason = it->get<std::string>();
    }
    auto marked = mark_clean_exit(state.data_dir, reason);
    if (!marked) {
        const std::string text =
            fmt::format("the clean exit was NOT recorded: {}", marked.error().message);
        component_logger("web")->error("[tarnwick-agent] {}", text);
        return coded_error("internal", text);
    }
    return json{{"marked", *marked}, {"ok", true}, {"reason", reason}};
}

json api_monitors_add(const WebState& state, std::string_view body) {
    auto read = json_body_or_refusal(body);
    if (!read) return std::move(read.error());
    const json* parsed = &*read;
    const auto port = parsed->is_object() ? parsed->find("port") : parsed->end();
    if (!parsed->is_object() || port == parsed->end() || !port->is_number_unsigned())
        return coded_error("invalid_params", "a port is required (22 for SSH, 80 for a web UI, …)");
    MonitorAddRequest request;
    request.host = string_or_empty(*parsed, "host");
    request.port = port->get<std::uint64_t>();
    request.path = string_or_empty(*parsed, "path");
    request.expect = string_or_empty(*parsed, "expect");
    auto cleaned = validate_monitor_target(request);
    if (!cleaned) return tool_error_owned(std::move(cleaned.error()));
    auto added = add_monitor(state.data_dir, *cleaned);
    if (!added) {
        // A change the watch list file could not record is not made, and that is no fault of
        // the request.
        if (added.error().not_saved) return coded_error("internal", added.error().text);
        return tool_error_owned(std::move(added.error().text));
    }
    return json{{"ok", true}, {"target", monitor_target_json(*added)}};
}

json api_monitors_remove(const WebState& state, std::string_view body) {
    const auto id = id_field(body);
    if (!id) return coded_error("invalid_params", "an id is required");
    const auto removed = remove_monitor(state.data_dir, *id);
    if (!removed) return coded_error("internal", removed.error().message);
    return json{{"ok", true}, {"removed", *removed}};
}

asio::awaitable<ApiReply> api_monitors_probe(const WebState&, std::string_view body) {
    const auto id = id_field(body);
    if (!id) co_return coded_error("invalid_params", "an id is required");
    std::optional<MonitorTarget> target;
    for (auto& watched : monitor_targets_snapshot())
        if (watched.id == *id) target = std::move(watched);
    if (!target) co_return coded_error("invalid_params", fmt::format("not watching {}", *id));
    const ProbeResult probe = co_await probe_target(*target);
    record_probe(*id, probe);
    co_return probe_report_json(*id, probe);
}

asio::awaitable<ApiReply> api_plugins_status(const WebState& state) {
    std::optional<std::uint64_t> running_since;
    std::optional<PlaywrightChild> exited;
    if (state.playwright) {
        std::lock_guard lock(state.playwright->mutex);
        if (auto& child = state.playwright->child) {
            if (child->try_exited().value_or(false)) {
                exited.swap(child);
            } else {
                running_since = child->started_at;
            }
        }
    }
    json playwright;
    // Another account's program on the port is not the device's browser server: it is
    // reported as such, never as a running server. While the agent holds its gate on the port,
    // nothing else can listen there, and the gate itself is no server.
    const bool gate_held = state.playwright && state.playwright->held_gate();
    const auto listener = running_since || gate_held ? platform::ListenerOwner::None
                                                     : co_await playwright_port_listener();
    if (running_since) {
        playwright = {{"healthy", true},
                      {"port", PLAYWRIGHT_PORT},
                      {"running", true},
                      {"started_at", *running_since}};
    } else if (listener == platform::ListenerOwner::Owner) {
        playwright = {
            {"external", true}, {"healthy", true}, {"port", PLAYWRIGHT_PORT}, {"running", true}};
    } else if (listener == platform::ListenerOwner::Other) {
        playwright = {{"error", playwright_port_foreign_text()}, {"running", false}};
    } else if (exited) {
        playwright = {{"error", "child exited"}, {"running", false}};
    } else {
        playwright = {{"running", false}};
    }
    json out = {{"ok", true}, {"playwright", std::move(playwright)}};
    if (auto boxed = read_boxed_versions(state)) out["boxed_versions"] = std::move(*boxed);
    co_return out;
}

asio::awaitable<ApiReply> api_playwright_start(const WebState& state) {
    if (!state.playwright) co_return not_found_value();
    co_return co_await run_to_completion(playwright_start_reply(state.playwright));
}

asio::awaitable<ApiReply> api_playwright_stop(const WebState& state) {
    if (state.playwright)
        co_return co_await run_to_completion(playwright_stop_reply(state.playwright));
    co_return json{{"ok", true}, {"status", "stopped"}};
}

asio::awaitable<ApiReply> api_tool_call(const WebState& state, std::string_view name,
                                        std::string_view body, const PeerDeparture& departed) {
    auto route = registry_lookup_tool(state.registry, name);
    if (!route) co_return coded_error("invalid_params", fmt::format("unknown tool: {}", name));
    json arguments = json::object();
    if (!body.empty()) {
        auto parsed = parse_json_body(body);
        if (!parsed)
            co_return coded_error("invalid_params",
                                  fmt::format("invalid JSON body: {}", parsed.error()));
        arguments = std::move(*parsed);
    }
    CancellationToken call = tool_route_run().child();
    ToolCallRace raced = ToolCallCancelled{};
    if (departed) {
        auto first = co_await (boxed_race(call, std::move(route), std::move(arguments)) ||
                               cancel_on_departure(departed, call));
        if (first.index() == 0) raced = std::move(std::get<0>(first).race);
    } else {
        raced = co_await select_tool_call_or_cancel(call, std::move(route), std::move(arguments));
    }
    // A tool that throws is answered as any route that throws is (api_dispatch).
    if (const auto* panicked = std::get_if<ToolCallPanicked>(&raced))
        co_return coded_error("internal", "Internal error: " + panicked->description);
    ToolOutcome outcome = tool_call_outcome(std::move(raced));
    if (!outcome) co_return coded_error(outcome.error().error_code(), outcome.error().to_string());
    co_return json{{"ok", true}, {"result", std::move(*outcome)}};
}

void stop_tool_route() {
    tool_route_run().cancel_for_stop();
}

}  // namespace tarnwick::web
