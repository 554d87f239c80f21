// The agent's /mcp endpoint as a client meets it: the router with the bearer check, the MCP
// service and the tool-call dispatcher over a registry of test plugins, driven by the SDK
// client (node) over a loopback port.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "async/cancellation_asio.h"
#include "mcp/endpoint.h"
#include "mcp/server.h"
#include "support/node_peer.h"
#include "support/plugin_state.h"
#include "support/raw_http.h"
#include "support/test_plugin.h"

namespace tarnwick::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// The server's config and the client script's arguments both take this constant, so the accepted
// calls depend on the two staying equal; the wrongToken, noToken and plainStatus checks cover the
// refusals.
constexpr const char* TOKEN = "agent-test-token";

// Wraps a handler that needs its own coroutine body; tools with a fixed answer use
// test::constant_tool instead. The schema asks only for an object, so it puts no condition on
// particular arguments.
ToolRoute route(std::string name, ToolHandler handler) {
    return ToolRoute{std::move(name), "test tool", json{{"type", "object"}}, std::move(handler)};
}

std::shared_ptr<ServerState> test_state(const test::TempDir& dir) {
    Config config;
    config.server.device_token = TOKEN;
    auto state = test::build_state_in(dir, std::move(config));
    // Only the test plugins below: the tool list is checked whole.
    state->registry = PluginRegistry{};
    // Registration order matters: plugin a goes in before b, and both offer "dup". The tool list
    // and the {"from":"b"} answer expected below hold only while b is registered second.
    register_plugin(
        state->registry,
        test::make_test_plugin(
            "a", {test::constant_tool("echo", json{{"ok", true}, {"n", 1}}),
                  test::constant_tool("dup", json{{"from", "a"}}),
                  route("fail",
                        [](json, CancellationToken) -> asio::awaitable<ToolOutcome> {
                            // The failure is returned as a value, not thrown, so this tool covers
                            // the path where the command error's own text reaches the client:
                            // "Session not found: term-x".
                            co_return std::unexpected(
                                CommandError{CommandError::SessionNotFound{"term-x"}});
                        }),
                  route("panic",
                        [](json, CancellationToken) -> asio::awaitable<ToolOutcome> {
                            // The exception's text "boom" is not what the client or the
                            // diagnostics line is expected to show; both carry the fixed "tool
                            // handler panicked" message.
                            throw std::runtime_error("boom");
                            // Never reached, but it makes the lambda a coroutine. Without it the
                            // body would be a plain function that throws when called, not while
                            // its result is awaited.
                            co_return json{};
                        }),
                  route("slow", [](json, CancellationToken cancel) -> asio::awaitable<ToolOutcome> {
                      // The 20s wait far outlasts a client that gives up early, and passing the
                      // token lets the cancellation end it. The handler names no cancellation
                      // error itself, so the text expected in the diagnostics is produced outside
                      // it.
                      co_await sleep_or_cancelled(20s, cancel);
                      co_return json{{"ok", true}};
                  })}));
    register_plugin(state->registry,
                    test::make_test_plugin("b", {test::constant_tool("dup", json{{"from", "b"}})}));
    return state;
}

TEST(AgentMcpEndpoint, SdkClientSeesIdentityToolsResultsAndRefusals) {
    // GTEST_FAIL also returns from the test, so nothing below runs without the node packages.
    if (!test::node_peers_installed()) GTEST_FAIL() << "node peers missing: run scripts/setup.sh";
    test::TempDir dir;
    auto state = test_state(dir);
    // The diagnostics callback captures this mutex and the vector by reference. They are declared
    // before the service and the server so that they are destroyed after both.
    std::mutex diag_mutex;
    std::vector<std::string> diag;
    CancellationToken shutdown;
    protocol::McpSettings settings;
    settings.allowed_hosts.clear();
    // A child token lets the shutdown.cancel() at the end of the test reach the service.
    settings.cancellation = shutdown.child();
    protocol::McpService service(mcp_handler_factory(state,
                                                     [&](std::string_view line) {
                                                         // Calls may report while the test body is copying
                                                         // the lines, so writer and reader take the same
                                                         // lock.
                                                         std::lock_guard lock(diag_mutex);
                                                         diag.emplace_back(line);
                                                     }),
                                 settings);
    test::TestServer server(build_http_router(state, service));

    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
    const std::string output = test::run_node_script("agent_mcp.mjs", {url, TOKEN});
    const json out = test::last_json_line(output);
    ASSERT_TRUE(out.is_object()) << output;
    ASSERT_FALSE(out.contains("fatal")) << out.dump(2);

    EXPECT_EQ(out["protocolVersion"], "2025-11-25");
    EXPECT_EQ(
        out["serverVersion"],
        json({{"name", "tarnwick-agent"}, {"title", "Tarnwick Agent"}, {"version", "1.0.145"}}));
    EXPECT_EQ(out["capabilities"], json({{"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(out["instructions"],
              "Tarnwick Command device access: Terminal (PTY/SSH/Serial) tools.");
    // The name registered twice shows once, at the later plugin's place.
    EXPECT_EQ(out["tools"], json({"echo", "fail", "panic", "slow", "dup"}));
    // The expected text has n before ok, though the tool was built with ok first, because
    // nlohmann::json keeps object keys sorted.
    EXPECT_EQ(out["echo"],
              json({{"content", {{{"type", "text"}, {"text", R"({"n":1,"ok":true})"}}}}}));
    EXPECT_EQ(out["dup"], R"({"from":"b"})");
    EXPECT_EQ(out["fail"]["isError"], true);
    EXPECT_EQ(out["fail"]["content"][0]["text"], "Session not found: term-x");
    EXPECT_EQ(out["panic"]["isError"], true);
    EXPECT_EQ(out["panic"]["content"][0]["text"], "Internal error: tool handler panicked");
    // A second echo call, made after the throwing handler, shows that the endpoint still answers.
    // It is also why two echo lines are expected in the diagnostics.
    EXPECT_EQ(out["afterPanic"], R"({"n":1,"ok":true})");
    EXPECT_NE(out["slow"].dump().find("client gives up"), std::string::npos) << out["slow"];
    // An unknown name is answered with a JSON-RPC error (-32602, invalid params), unlike a failing
    // handler, whose result carries isError. It reaches no handler and so adds no diagnostics
    // line.
    EXPECT_EQ(out["unknown"]["code"], -32602);
    EXPECT_NE(out["unknown"]["message"].get<std::string>().find("Unknown tool: nope"),
              std::string::npos);
    EXPECT_NE(out["wrongToken"].dump().find("401"), std::string::npos) << out["wrongToken"];
    EXPECT_NE(out["noToken"].dump().find("401"), std::string::npos) << out["noToken"];
    EXPECT_EQ(out["plainStatus"], 401);
    // /mcpx is not the MCP endpoint: the web side answers it with its root card.
    EXPECT_EQ(out["otherPathStatus"], 200);
    // The client reports its own abort of the slow call's stream; nothing else went wrong.
    for (const auto& e : out["errors"]) {
        EXPECT_NE(e.get<std::string>().find("AbortError"), std::string::npos) << e;
    }

    // One diagnostics line per call that reached a handler; the cancelled call's line may
    // arrive just after the client gave up.
    std::vector<std::string> lines;
    // Polls for up to about 20 s (200 rounds of 100 ms) and stops early once six lines are in: two
    // echo and one each of dup, fail, panic and slow.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(diag_mutex);
            // Copied under the lock, so the checks below work on a snapshot that a late callback
            // cannot change.
            lines = diag;
        }
        if (lines.size() >= 6) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
    // Matches only the two ends of a line, because the measured milliseconds between them differ
    // from run to run.
    auto count = [&](std::string_view prefix, std::string_view suffix) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with(prefix) && l.ends_with(suffix);
        });
    };
    EXPECT_EQ(count("[call] tool=echo ms=", " ok"), 2);
    EXPECT_EQ(count("[call] tool=dup ms=", " ok"), 1);
    EXPECT_EQ(count("[call] tool=fail ms=", " error=Session not found: term-x"), 1);
    EXPECT_EQ(count("[call] tool=panic ms=", " error=Internal error: tool handler panicked"), 1);
    EXPECT_EQ(count("[call] tool=slow ms=", " error=Internal error: tool call cancelled by client"),
              1)
        << testing::PrintToString(lines);
    shutdown.cancel();
    EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace tarnwick::mcp
