// The MCP request handler driven directly: initialize, tools/list, and tools/call with its
// results, diagnostics lines, panic guard, cancellation race and task-parameter rules.
#include "mcp/server.h"

#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/diag.h"
#include "mcp/protocol/jsonrpc.h"
#include "plugins/results.h"
#include "support/plugin_state.h"
#include "support/temp_dir.h"
#include "support/test_plugin.h"

namespace tarnwick::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using protocol::RequestContext;
using protocol::RpcOutcome;
using test::constant_tool;
using test::make_test_plugin;

ToolRoute route(std::string name, ToolHandler handler) {
    return ToolRoute{std::move(name), "test tool", json{{"type", "object"}}, std::move(handler)};
}

asio::awaitable<ToolOutcome> echo_arguments(json arguments, CancellationToken) {
    co_return arguments;
}

asio::awaitable<ToolOutcome> fail_with(std::string message) {
    co_return std::unexpected(CommandError(CommandError::Internal{std::move(message)}));
}

asio::awaitable<ToolOutcome> throw_inside(json, CancellationToken) {
    throw std::runtime_error("boom");
    co_return json();
}

asio::awaitable<ToolOutcome> session_tool(json arguments, CancellationToken) {
    auto id = required_str_arg(arguments, "session_id");
    if (!id) co_return std::unexpected(id.error());
    co_return json{{"ok", true}, {"session_id", *id}};
}

// The shared state without the agent's own plugins: these tests register their own.
std::shared_ptr<ServerState> bare_state(const test::TempDir& dir) {
    auto state = test::build_state_in(dir);
    state->registry = PluginRegistry{};
    return state;
}

class McpServerTest : public ::testing::Test {
  protected:
    McpServerTest() : state_(bare_state(dir_)) {}

    // The handler over the registry as it stands; diagnostics lines are collected.
    McpRequestHandler& handler() {
        if (!handler_)
            handler_ = std::make_unique<McpRequestHandler>(state_, [this](std::string_view line) {
                std::lock_guard lock(diag_mutex_);
                diag_.emplace_back(line);
            });
        return *handler_;
    }

    void add_plugin(std::string id, std::vector<ToolRoute> routes) {
        register_plugin(state_->registry, make_test_plugin(std::move(id), std::move(routes)));
    }

    RpcOutcome request(std::string method, json params, CancellationToken token = {}) {
        asio::io_context io;
        std::optional<RpcOutcome> answer;
        asio::co_spawn(io,
                       handler().handle_request(std::move(method), std::move(params),
                                                RequestContext{token, nullptr}),
                       [&](std::exception_ptr error, RpcOutcome outcome) {
                           if (error) std::rethrow_exception(error);
                           answer = std::move(outcome);
                       });
        io.run();
        EXPECT_TRUE(answer);
        return answer.value_or(RpcOutcome{});
    }

    RpcOutcome call(std::string name, std::optional<json> arguments = std::nullopt) {
        json params = {{"name", std::move(name)}};
        if (arguments) params["arguments"] = std::move(*arguments);
        return request("tools/call", std::move(params));
    }

    test::TempDir dir_;
    std::shared_ptr<ServerState> state_;
    std::unique_ptr<McpRequestHandler> handler_;
    std::mutex diag_mutex_;
    std::vector<std::string> diag_;
};

// The one text item of a call result.
std::string result_text(const json& result) {
    EXPECT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "text");
    return result["content"][0]["text"].get<std::string>();
}

TEST_F(McpServerTest, InitializeAnswersTheServerIdentityAndTheNewestRevisionToOthers) {
    const json answer = handler().initialize(json{{"protocolVersion", "2024-11-05"}});
    EXPECT_EQ(
        answer.dump(),
        R"({"capabilities":{"tools":{"listChanged":false}},)"
        R"("instructions":"Tarnwick Command device access: Terminal (PTY/SSH/Serial) tools.",)"
        R"("protocolVersion":"2025-11-25",)"
        R"("serverInfo":{"name":"tarnwick-agent","title":"Tarnwick Agent","version":"1.0.145"}})");
    EXPECT_EQ(answer["instructions"].get<std::string>().size(), 64u);
    EXPECT_EQ(server_info(), answer);
}

TEST_F(McpServerTest, InitializeAnswersTheClientsRevisionWhenTheAgentServesIt) {
    const struct {
        json params;
        const char* answered;
    } cases[] = {
        {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
        {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
        {{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
        {{{"protocolVersion", "2024-11-05"}}, "2025-11-25"},
        {{{"protocolVersion", "2099-01-01"}}, "2025-11-25"},
        {{{"protocolVersion", 20250618}}, "2025-11-25"},
        {json::object(), "2025-11-25"},
        {json(), "2025-11-25"},
    };
    for (const auto& c : cases) {
        const json answer = handler().initialize(c.params);
        EXPECT_EQ(answer["protocolVersion"], c.answered) << c.params;
        // Only the revision differs: the same identity, capabilities and instructions.
        json rest = answer;
        rest["protocolVersion"] = "2025-11-25";
        EXPECT_EQ(rest, server_info()) << c.params;
    }
}

TEST_F(McpServerTest, ToolsListShowsEachNameOnceAtItsLaterPlace) {
    add_plugin("one", {constant_tool("dup", "one", "from one"), constant_tool("x", 1)});
    add_plugin("two", {constant_tool("y", 2), constant_tool("dup", "two", "from two")});

    const auto answer = request("tools/list", json{{"cursor", "ignored"}});
    ASSERT_TRUE(answer);
    std::vector<std::string> names;
    for (const auto& tool : (*answer)["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "dup"}));
    EXPECT_EQ((*answer)["tools"][2]["description"], "from two");
    EXPECT_FALSE(answer->contains("nextCursor"));

    const auto called = call("dup");
    ASSERT_TRUE(called);
    EXPECT_EQ(result_text(*called), R"("two")");
}

TEST_F(McpServerTest, ToolsListOfAnEmptyRegistryIsEmpty) {
    const auto answer = request("tools/list", json::object());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (json{{"tools", json::array()}}));
}

TEST_F(McpServerTest, TheHandlerGetsTheArgumentsOrAnEmptyObject) {
    add_plugin("p", {route("echo", echo_arguments)});
    const struct {
        std::optional<json> arguments;
        std::string text;
    } cases[] = {
        {std::nullopt, "{}"},
        {json(nullptr), "{}"},
        {json::object(), "{}"},
        {json{{"b", 2}, {"a", "x"}}, R"({"a":"x","b":2})"},
    };
    for (const auto& c : cases) {
        const auto answer = call("echo", c.arguments);
        ASSERT_TRUE(answer);
        EXPECT_EQ(result_text(*answer), c.text);
    }
}

TEST_F(McpServerTest, ArgumentsThatAreNotAnObjectAreInvalidParams) {
    add_plugin("p", {route("echo", echo_arguments)});
    const auto answer = call("echo", json::array({1}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, protocol::INVALID_PARAMS);
    EXPECT_TRUE(diag_.empty());
}

TEST_F(McpServerTest, AValueIsAnsweredAsCompactSortedJsonAndLoggedOk) {
    add_plugin("p", {constant_tool("counter", json::parse(R"({"ok":true,"n":1})")),
                     constant_tool("refusal", tool_error("disk full"))});

    const auto answer = call("counter");
    ASSERT_TRUE(answer);
    EXPECT_EQ(result_text(*answer), R"({"n":1,"ok":true})");
    EXPECT_FALSE(answer->contains("isError"));
    EXPECT_FALSE(answer->contains("structuredContent"));

    // A failure reported as data is still a normal result.
    const auto refusal = call("refusal");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(result_text(*refusal), R"({"error":"disk full","ok":false})");
    EXPECT_FALSE(refusal->contains("isError"));

    ASSERT_EQ(diag_.size(), 2u);
    EXPECT_TRUE(std::regex_match(diag_[0], std::regex(R"(\[call\] tool=counter ms=\d+ ok)")))
        << diag_[0];
    EXPECT_TRUE(std::regex_match(diag_[1], std::regex(R"(\[call\] tool=refusal ms=\d+ ok)")))
        << diag_[1];
}

TEST_F(McpServerTest, TheDiagnosticsLineReachesMcpDiagLog) {
    test::TempDir logs;
    add_plugin("p", {constant_tool("counter", json{{"ok", true}})});
    McpRequestHandler file_handler(state_,
                                   [&](std::string_view line) { mcp_diag(logs.path(), line); });
    asio::io_context io;
    asio::co_spawn(
        io, file_handler.handle_request("tools/call", json{{"name", "counter"}}, RequestContext{}),
        asio::detached);
    io.run();
    const std::string text = test::read_file(logs / "mcp_diag.log");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\] \[call\] tool=counter ms=\d+ ok\n)")))
        << text;
}

TEST_F(McpServerTest, ErrorsAreAnsweredWholeAndLoggedCutTo120BytesOnACharacterBoundary) {
    const std::string prefix = "Internal error: ";  // 16 bytes of every Internal text
    const std::string euro = "\xE2\x82\xAC";        // a 3-byte character
    const struct {
        std::string label;
        std::string message;
        std::string logged;  // the display text as it appears after "error="
    } cases[] = {
        {"200 bytes", std::string(184, 'w'), prefix + std::string(104, 'w')},
        {"120 bytes exactly", std::string(104, 'v'), prefix + std::string(104, 'v')},
        {"char over bytes 119-121", std::string(103, 'g') + euro + "tail",
         prefix + std::string(103, 'g')},
        {"char over bytes 118-120", std::string(102, 'h') + euro + "tail",
         prefix + std::string(102, 'h')},
        {"char ends at byte 120", std::string(101, 'i') + euro + "tail",
         prefix + std::string(101, 'i') + euro},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        diag_.clear();
        handler_.reset();
        state_ = bare_state(dir_);
        const std::string message = c.message;
        add_plugin("p", {route("failing",
                               [message](json, CancellationToken) { return fail_with(message); })});

        const auto answer = call("failing");
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["isError"], true);
        EXPECT_EQ(result_text(*answer), prefix + c.message);

        ASSERT_EQ(diag_.size(), 1u);
        const std::string head = "[call] tool=failing ms=";
        ASSERT_EQ(diag_[0].rfind(head, 0), 0u) << diag_[0];
        const auto status = diag_[0].substr(diag_[0].find(' ', head.size()) + 1);
        EXPECT_EQ(status, "error=" + c.logged);
        EXPECT_LE(status.size() - 6, DIAG_ERROR_MAX_BYTES);
    }
}

TEST_F(McpServerTest, SecretsInAnErrorTextAreNotLogged) {
    add_plugin("p", {route("failing", [](json, CancellationToken) {
                   return fail_with("fetch http://admin:hunter2@127.0.0.1:8/: refused");
               })});
    const auto answer = call("failing");
    ASSERT_TRUE(answer);
    EXPECT_NE(result_text(*answer).find("hunter2"), std::string::npos) << "the caller sees it all";
    ASSERT_EQ(diag_.size(), 1u);
    EXPECT_EQ(diag_[0].find("hunter2"), std::string::npos) << diag_[0];
    EXPECT_NE(diag_[0].find("fetch http://admin:"), std::string::npos) << diag_[0];
}

TEST_F(McpServerTest, AnInvalidParamsErrorOfAToolIsAnErrorResult) {
    add_plugin("p", {route("needs_session", session_tool)});
    const auto answer = call("needs_session", json{{"session_id", 5}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["isError"], true);
    EXPECT_EQ(result_text(*answer), "Invalid parameters: missing required field: session_id");
}

TEST_F(McpServerTest, APanickingHandlerIsAnsweredAndTheHandlerKeepsServing) {
    ToolHandler throws_before_starting = [](json,
                                            CancellationToken) -> asio::awaitable<ToolOutcome> {
        throw std::logic_error("no coroutine at all");
    };
    add_plugin(
        "p", {route("throws_inside", throw_inside), route("throws_before", throws_before_starting),
              route("empty_handler", ToolHandler{}), constant_tool("fine", json{{"ok", true}})});

    for (const std::string name : {"throws_inside", "throws_before", "empty_handler"}) {
        SCOPED_TRACE(name);
        const auto answer = call(name);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["isError"], true);
        EXPECT_EQ(result_text(*answer), "Internal error: tool handler panicked");
        EXPECT_TRUE(std::regex_match(
            diag_.back(), std::regex("\\[call\\] tool=" + name +
                                     R"( ms=\d+ error=Internal error: tool handler panicked)")));
    }
    const auto after = call("fine");
    ASSERT_TRUE(after);
    EXPECT_EQ(result_text(*after), R"({"ok":true})");
}

// What a slow tool saw: that it started, and how its wait ended.
struct SlowProbe {
    bool started = false;
    bool finished = false;
    boost::system::error_code wait_result;
    std::function<void()> on_start;
};

// Waits 30 s unless stopped; tells the probe when it starts and how the wait ended.
ToolRoute slow_tool(std::shared_ptr<SlowProbe> probe, std::string name = "slow") {
    return route(std::move(name), [probe](json, CancellationToken) -> asio::awaitable<ToolOutcome> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
        probe->started = true;
        if (probe->on_start) probe->on_start();
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, probe->wait_result));
        probe->finished = true;
        co_return json{{"late", true}};
    });
}

// A call cut off while its handler waits is answered with who cut it, its client or the
// agent's stop, and its handler is stopped.
TEST_F(McpServerTest, ACancelledCallIsAnsweredAndItsHandlerStopped) {
    struct Case {
        std::string tool;
        bool stop;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"slow", false, "Internal error: tool call cancelled by client"},
        {"slow_at_stop", true, "Internal error: tool call cut off: the agent is stopping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto probe = std::make_shared<SlowProbe>();
        add_plugin(c.tool, {slow_tool(probe, c.tool)});
        CancellationToken token;
        probe->on_start = [token, stop = c.stop] {
            if (stop)
                token.cancel_for_stop();
            else
                token.cancel();
        };

        const auto answer = request("tools/call", json{{"name", c.tool}}, token);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["isError"], true);
        EXPECT_EQ(result_text(*answer), c.text);
        EXPECT_TRUE(probe->started);
        EXPECT_EQ(probe->wait_result, asio::error::operation_aborted);
        ASSERT_FALSE(diag_.empty());
        EXPECT_TRUE(std::regex_match(
            diag_.back(), std::regex(R"(\[call\] tool=)" + c.tool + R"( ms=\d+ error=)" + c.text)))
            << diag_.back();
    }
    EXPECT_EQ(diag_.size(), cases.size());
}

TEST_F(McpServerTest, ACallWhoseTokenIsAlreadyCancelledIsAnsweredCancelled) {
    auto probe = std::make_shared<SlowProbe>();
    add_plugin("p", {slow_tool(probe)});
    CancellationToken token;
    token.cancel();

    const auto answer = request("tools/call", json{{"name", "slow"}}, token);
    ASSERT_TRUE(answer);
    EXPECT_EQ(result_text(*answer), "Internal error: tool call cancelled by client");
    EXPECT_EQ(probe->wait_result, asio::error::operation_aborted) << probe->wait_result.message();
}

TEST_F(McpServerTest, TheCancelledAnswerDoesNotWaitForAHandlerThatIgnoresTheStop) {
    auto timer = std::make_shared<std::optional<asio::steady_timer>>();
    bool released = false;
    CancellationToken token;
    // The handler switches its stop requests off, then cancels the call itself once its
    // timer exists.
    add_plugin(
        "p",
        {route("stubborn",
               [timer, token, &released](json, CancellationToken) -> asio::awaitable<ToolOutcome> {
                   co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
                   timer->emplace(co_await asio::this_coro::executor, std::chrono::hours(1));
                   token.cancel();
                   boost::system::error_code ignored;
                   co_await (*timer)->async_wait(
                       asio::redirect_error(asio::use_awaitable, ignored));
                   released = true;
                   co_return json{{"late", true}};
               })});

    asio::io_context io;
    std::optional<RpcOutcome> answer;
    bool released_when_answered = true;
    asio::co_spawn(io,
                   handler().handle_request("tools/call", json{{"name", "stubborn"}},
                                            RequestContext{token, nullptr}),
                   [&](std::exception_ptr, RpcOutcome outcome) {
                       answer = std::move(outcome);
                       released_when_answered = released;
                       (*timer)->cancel();  // let the stubborn handler end so that run() returns
                   });
    io.run();
    timer->reset();  // the timer must go before its io_context

    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(result_text(**answer), "Internal error: tool call cancelled by client");
    EXPECT_FALSE(released_when_answered);
    EXPECT_TRUE(released);
}

TEST_F(McpServerTest, CallsOfOneSessionRunConcurrently) {
    auto probe = std::make_shared<SlowProbe>();
    add_plugin("p", {slow_tool(probe), constant_tool("quick", json{{"ok", true}})});
    asio::io_context io;
    CancellationToken slow_token;
    std::vector<std::string> finished;
    // The quick call starts while the slow one waits and answers first; its answer then
    // cancels the slow one.
    probe->on_start = [&] {
        asio::co_spawn(
            io, handler().handle_request("tools/call", json{{"name", "quick"}}, RequestContext{}),
            [&](std::exception_ptr, RpcOutcome) {
                finished.push_back("quick");
                slow_token.cancel();
            });
    };
    asio::co_spawn(io,
                   handler().handle_request("tools/call", json{{"name", "slow"}},
                                            RequestContext{slow_token, nullptr}),
                   [&](std::exception_ptr, RpcOutcome) { finished.push_back("slow"); });
    io.run();
    EXPECT_EQ(finished, (std::vector<std::string>{"quick", "slow"}));
}

TEST_F(McpServerTest, ManyCallsOnAThreadPoolEachGetTheirOwnAnswer) {
    add_plugin("p", {route("echo", echo_arguments),
                     route("wait", [](json, CancellationToken) -> asio::awaitable<ToolOutcome> {
                         asio::steady_timer timer(co_await asio::this_coro::executor,
                                                  std::chrono::seconds(30));
                         co_await timer.async_wait(asio::use_awaitable);
                         co_return json{{"late", true}};
                     })});
    handler();  // built before the threads start

    constexpr int CALLS = 200;
    asio::io_context io;
    std::mutex mutex;
    std::vector<std::string> texts(CALLS);
    std::vector<CancellationToken> tokens(CALLS);
    for (int i = 0; i < CALLS; ++i) {
        const bool waits = i % 2 == 1;
        json params =
            waits ? json{{"name", "wait"}} : json{{"name", "echo"}, {"arguments", {{"i", i}}}};
        asio::co_spawn(io,
                       handler().handle_request("tools/call", std::move(params),
                                                RequestContext{tokens[i], nullptr}),
                       [&, i](std::exception_ptr, RpcOutcome outcome) {
                           std::lock_guard lock(mutex);
                           texts[i] = outcome ? result_text(*outcome) : "rpc error";
                       });
        if (waits) asio::post(io, [token = tokens[i]] { token.cancel(); });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& thread : threads) thread.join();

    for (int i = 0; i < CALLS; ++i) {
        const std::string expected =
            i % 2 == 1 ? "Internal error: tool call cancelled by client" : json{{"i", i}}.dump();
        EXPECT_EQ(texts[i], expected) << i;
    }
    EXPECT_EQ(diag_.size(), static_cast<std::size_t>(CALLS));
}

TEST_F(McpServerTest, AnUnknownToolIsInvalidParamsWithoutADiagnosticsLine) {
    add_plugin("p", {constant_tool("known", 1)});
    for (const std::string name : {"nope", "Known", ""}) {
        const auto answer = call(name);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, -32602);
        EXPECT_EQ(answer.error().message, "Unknown tool: " + name);
        EXPECT_FALSE(answer.error().data);
    }
    EXPECT_TRUE(diag_.empty());
}

TEST_F(McpServerTest, ATaskParameterIsRefusedBeforeAnyToolRuns) {
    bool ran = false;
    add_plugin("p",
               {route("known", [&ran](json, CancellationToken) -> asio::awaitable<ToolOutcome> {
                   ran = true;
                   co_return json{};
               })});
    const struct {
        std::string name;
        int code;
        std::string message;
    } cases[] = {
        {"known", -32602, "Tool does not support task-based invocation"},
        {"unknown", -32603, "Task processing not implemented"},
    };
    for (const auto& c : cases) {
        const auto answer =
            request("tools/call", json{{"name", c.name}, {"task", json{{"ttl", 1000}}}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, c.code);
        EXPECT_EQ(answer.error().message, c.message);
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(diag_.empty());
}

TEST_F(McpServerTest, OtherMethodsAreNotFound) {
    for (const std::string method : {"prompts/get", "resources/read", "tasks/list", "bogus"}) {
        const auto answer = request(method, json::object());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, protocol::METHOD_NOT_FOUND);
    }
}

TEST(McpEndpoint, HostResolveErrorNamesTheHostAndTheCause) {
    const auto error =
        host_resolve_error("nowhere.invalid", std::make_error_code(std::errc::host_unreachable));
    EXPECT_EQ(error.text(), "cannot resolve host nowhere.invalid: " +
                                std::make_error_code(std::errc::host_unreachable).message());
}

TEST(McpEndpoint, EventPublishersAccumulateInOrder) {
    const auto before = event_publishers().size();
    // The list is process-wide and outlives this test: the sinks own what they write to.
    auto seen = std::make_shared<std::vector<std::string>>();
    register_event_publisher([seen](const json& v) { seen->push_back("a:" + v.dump()); });
    register_event_publisher([seen](const json& v) { seen->push_back("b:" + v.dump()); });
    const auto sinks = event_publishers();
    ASSERT_EQ(sinks.size(), before + 2);
    for (std::size_t i = before; i < sinks.size(); ++i) sinks[i](json{{"ev", "session-evicted"}});
    EXPECT_EQ(*seen, (std::vector<std::string>{R"(a:{"ev":"session-evicted"})",
                                               R"(b:{"ev":"session-evicted"})"}));
}

// The result text written in one pass is the text the two-pass serialisation gives, byte for
// byte, whatever the value holds: quotes, backslashes, control characters, bad UTF-8,
// characters beyond ASCII, nesting, numbers, and an error's text.
TEST(McpCallResultText, IsTheSameTextAsTheCallResultSerialisedWhole) {
    const std::string bad_utf8 = "a\xff\xc3(b\xe2\x82";
    const std::vector<ToolOutcome> outcomes = {
        json::object(),
        json("plain"),
        json{{"text", "say \"hi\" \\ c:\\temp\\x"}, {"ok", true}},
        json{{"ctl", std::string("\0\x01\b\t\n\f\r\x1f\x7f end", 13)}},
        json{{"bad", bad_utf8}, {"ok", false}},
        json{{"uni", "\u00e9\u2028\U0001F600 \u65e5\u672c"}, {"n", -12.5}, {"big", 1ULL << 63}},
        json{{"nested", {{"a", json::array({1, "two", nullptr, false, {{"q", "\\\""}}})}}}},
        json{{"bulk", std::string(300'000, 'x') + "\"" + std::string(70'000, '\\')}},
        std::unexpected(CommandError(CommandError::InvalidParams{"bad \"arg\"\n"})),
    };
    for (const auto& outcome : outcomes) {
        const std::string expected = protocol::wire_text(call_result(outcome));
        EXPECT_EQ(call_result_text(outcome), expected);
        EXPECT_EQ(json::parse(call_result_text(outcome)), call_result(outcome));
    }
}

}  // namespace
}  // namespace tarnwick::mcp
