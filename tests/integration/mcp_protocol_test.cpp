// The MCP service behind the HTTP server, driven by the real SDK client (node) over a
// loopback port: initialize, list, call, ping, cancel, end the session. And the built agent's
// /mcp met with raw HTTP: bodies nested too deep, and who may call it (Origin, bearer scheme).
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "async/cancellation_asio.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/server.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/raw_http.h"

namespace tarnwick::mcp::protocol {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using nlohmann::json;
using namespace std::chrono_literals;

// The same value goes to the node script and into the bearer check in front of the service, so the
// refusal count at the end must stay zero.
constexpr const char* TOKEN = "smoke-token";

/// What the server side saw.
struct Probe {
    // Both tokens serve as one-way signals between concurrent tool calls: "slow" fires them, and
    // "slow_started" and "cancellations" wait on them.
    CancellationToken slow_started;
    CancellationToken slow_cancelled;
    // Guards client_name, which initialize() writes while serving a request and the test body
    // reads at the end.
    std::mutex mutex;
    std::string client_name;
};

// A tool's own failure is still a successful JSON-RPC result, marked by isError; the key is left
// out otherwise. Protocol failures go out as JsonRpcError instead.
json text_result(const std::string& text, bool error = false) {
    json result = {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
    if (error) result["isError"] = true;
    return result;
}

json tool(const std::string& name) {
    // "properties" needs json::object(), because an empty {} in a nlohmann initializer becomes
    // null rather than an empty object.
    return {{"name", name},
            {"description", "test tool " + name},
            {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}};
}

// The service gets its handlers from a factory, so what the test must see afterwards lives in the
// shared Probe and not in the handler.
class ToyAgent final : public McpHandler {
  public:
    explicit ToyAgent(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

    json initialize(const json& params) override {
        {
            // The inner block drops the lock before the reply is built. The JSON pointer lookup
            // falls back to "" when clientInfo or its name is absent.
            std::lock_guard lock(probe_->mutex);
            probe_->client_name = params.value("/clientInfo/name"_json_pointer, "");
        }
        return {
            {"protocolVersion", "2025-11-25"},
            {"capabilities", {{"tools", {{"listChanged", false}}}}},
            {"serverInfo", {{"name", "toy-agent"}, {"title", "Toy Agent"}, {"version", "0.0.1"}}},
            {"instructions", "Toy instructions."}};
    }

    // The method and params are taken by value, so they live in the coroutine frame and stay valid
    // across the co_awaits below. A json return is the call's result; std::unexpected makes it a
    // JSON-RPC error.
    asio::awaitable<RpcOutcome> handle_request(std::string method, json params,
                                               RequestContext context) override {
        if (method == "tools/list") {
            co_return json{{"tools", json::array({tool("echo"), tool("slow"), tool("slow_started"),
                                                  tool("cancellations")})}};
        }
        // Everything but the two tools methods ends here, including ping and prompts/list, so the
        // empty answers the test expects for those do not come from this handler.
        if (method != "tools/call") {
            co_return std::unexpected(JsonRpcError{METHOD_NOT_FOUND, "Method not found", {}});
        }
        const std::string name = params.value("name", "");
        const json arguments = params.value("arguments", json::object());
        if (name == "echo") co_return text_result(arguments.value("text", ""));
        if (name == "slow") {
            // Fired before the wait begins, so a "slow_started" call answering "yes" proves that
            // this tool was already running when the client gave up on it.
            probe_->slow_started.cancel();
            // sleep_or_cancelled yields true when the full time passed and false when the token
            // fired. Only the false case goes on to signal slow_cancelled, so a call that simply
            // finishes is never counted as cancelled.
            if (co_await sleep_or_cancelled(10s, context.cancel)) co_return text_result("finished");
            probe_->slow_cancelled.cancel();
            co_return text_result("Internal error: tool call cancelled by client", true);
        }
        if (name == "slow_started") {
            // The ten second limit turns a signal that never comes into the answer "no", which
            // fails an expectation instead of hanging the client.
            bool timed_out = co_await sleep_or_cancelled(10s, probe_->slow_started);
            co_return text_result(timed_out ? "no" : "yes");
        }
        if (name == "cancellations") {
            bool timed_out = co_await sleep_or_cancelled(10s, probe_->slow_cancelled);
            co_return text_result(timed_out ? "0" : "1");
        }
        // The name is repeated in the message because the test looks for "Unknown tool:
        // no_such_tool" on the client side.
        co_return std::unexpected(JsonRpcError{INVALID_PARAMS, "Unknown tool: " + name, {}});
    }

  private:
    std::shared_ptr<Probe> probe_;
};

TEST(McpProtocolIntegration, SdkClientInitializesListsCallsCancelsAndEnds) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";

    auto probe = std::make_shared<Probe>();
    McpSettings settings;
    settings.allowed_hosts.clear();
    McpService service([probe] { return std::make_shared<ToyAgent>(probe); }, settings);
    auto mcp = service.handler();
    // Atomic because the server's handler increments it while the test body reads it. The handler
    // captures this counter and mcp by reference, so both must be declared before the server and
    // outlive it.
    std::atomic<int> refused{0};
    // In front of the service, as the agent puts it: the path and a bearer check.
    test::TestServer server([&](http::HttpExchange& exchange) -> asio::awaitable<void> {
        const auto& request = exchange.request();
        // Both comparisons are exact: a query string after /mcp or a lowercase "bearer" would be
        // refused here and counted.
        if (request.target() != "/mcp" ||
            request[bhttp::field::authorization] != std::string("Bearer ") + TOKEN) {
            ++refused;
            http::Response response{bhttp::status::unauthorized, request.version()};
            co_await exchange.respond(std::move(response));
            co_return;
        }
        co_await mcp(exchange);
    });

    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
    const std::string output = test::run_node_script("mcp_smoke.mjs", {url, TOKEN});
    const json out = test::last_json_line(output);
    // These two stop the test before the lookups below. out is const, and operator[] on a const
    // json requires the key to exist, so a new check needs a key the script prints.
    ASSERT_TRUE(out.is_object()) << output;
    ASSERT_FALSE(out.contains("fatal")) << out.dump(2);

    EXPECT_EQ(out["sessionId"].get<std::string>().size(), 32u);
    EXPECT_EQ(out["protocolVersion"], "2025-11-25");
    EXPECT_EQ(out["serverVersion"],
              json({{"name", "toy-agent"}, {"title", "Toy Agent"}, {"version", "0.0.1"}}));
    EXPECT_EQ(out["capabilities"], json({{"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(out["instructions"], "Toy instructions.");
    EXPECT_EQ(out["ping"], json::object());
    // Array comparison is order-sensitive, so this list must follow the order in which tools/list
    // builds it.
    EXPECT_EQ(out["tools"], json({"echo", "slow", "slow_started", "cancellations"}));
    EXPECT_EQ(out["echo"]["content"][0]["text"], "hello");
    EXPECT_EQ(out["prompts"], json({{"prompts", json::array()}}));

    // The aborted call ended on the client at once, and the server's tool saw its token fire.
    EXPECT_EQ(out["slowStarted"]["content"][0]["text"], "yes");
    EXPECT_NE(out["slow"]["message"].get<std::string>().find("the smoke test gives up"),
              std::string::npos)
        << out["slow"];
    EXPECT_EQ(out["cancellations"]["content"][0]["text"], "1");

    EXPECT_EQ(out["unknownTool"]["code"], INVALID_PARAMS) << out["unknownTool"];
    EXPECT_NE(out["unknownTool"]["message"].get<std::string>().find("Unknown tool: no_such_tool"),
              std::string::npos);
    EXPECT_EQ(out["terminated"], true);
    EXPECT_EQ(out["errors"], json::array()) << out["errors"];

    {
        std::lock_guard lock(probe->mutex);
        EXPECT_EQ(probe->client_name, "tarnwick-smoke");
    }
    EXPECT_EQ(refused.load(), 0);
    // Follows from the client ending its session: the service must have dropped it by the time the
    // script has exited.
    EXPECT_EQ(service.session_count(), 0u);
    EXPECT_TRUE(server.stop());
}

/// The built agent on a free loopback port, started for each test.
class AgentFrontDoor : public ::testing::Test {
  protected:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Waiting for the startup line keeps the tests from connecting before the agent listens. A
    // fatal failure here makes gtest skip the test body.
    void SetUp() override {
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started. Press Ctrl+C to stop."))
            << agent_.output();
    }

    /// POSTs `body` to /mcp with `headers` (the device token unless they name another
    /// Authorization); none when no answer came.
    std::optional<http::Response> post(const std::string& body, Headers headers = {}) {
        // The name is matched case-sensitively, so a caller passing "authorization" would get the
        // default header added as well.
        const bool authorized = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
            return h.first == "Authorization";
        });
        if (!authorized) headers.emplace_back("Authorization", "Bearer " + test::AGENT_TOKEN);
        headers.emplace_back("Content-Type", "application/json");
        headers.emplace_back("Accept", "application/json, text/event-stream");
        // Each call makes its own client, so a session carries over to the next call only through
        // the Mcp-Session-Id header.
        test::RawClient client(agent_.port());
        if (!client.send(test::raw_request("POST", "/mcp", headers, body))) return std::nullopt;
        return client.read_response();
    }

    // params is spliced in as raw text without parsing or escaping, which lets callers build
    // broken or extremely deep bodies.
    static std::string initialize_body(
        const std::string& params = R"({"protocolVersion":"2025-11-25"})") {
        return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}";
    }

    test::AgentInstall agent_;
};

TEST_F(AgentFrontDoor, BodiesNestedTooDeepGetAParseErrorAndTheAgentGoesOn) {
    constexpr std::size_t BODY_BYTES = 4 * 1024 * 1024;
    const std::string wrapper = initialize_body(R"({"x":)") + "}";
    // The wrapper has the same bytes as the third case without its brackets, here 62. That leaves
    // (4194304 - 62) / 2 = 2097121 levels, each costing one "[" and one "]", and the body comes to
    // exactly 4 MiB.
    const std::size_t wrapped_levels = (BODY_BYTES - wrapper.size()) / 2;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"4 MiB of [", std::string(BODY_BYTES, '[')},
        {"4 MiB of nested arrays",
         std::string(BODY_BYTES / 2, '[') + std::string(BODY_BYTES / 2, ']')},
        {"initialize params nested 4 MiB deep",
         initialize_body(R"({"x":)" + std::string(wrapped_levels, '[') +
                         std::string(wrapped_levels, ']') + "}")},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        ASSERT_LE(body.size(), BODY_BYTES);
        auto refused = post(body);
        ASSERT_TRUE(refused) << agent_.output();
        EXPECT_EQ(refused->result_int(), 400);
        // With exceptions off, an unparsable answer gives a discarded value instead of throwing.
        const json answer = json::parse(refused->body(), nullptr, false);
        EXPECT_EQ(answer["error"]["code"], PARSE_ERROR) << refused->body();
        // JSON-RPC wants a null id when the request could not be parsed, and this holds even for
        // the third body, which carries id 1.
        EXPECT_TRUE(answer["id"].is_null());

        // The agent keeps serving: a normal initialize opens a session.
        auto next = post(initialize_body());
        ASSERT_TRUE(next) << agent_.output();
        EXPECT_EQ(next->result_int(), 200);
        EXPECT_EQ((*next)["Mcp-Session-Id"].size(), 32u);
    }
}

TEST_F(AgentFrontDoor, InitializeAnswersTheRequestedRevisionWhenTheAgentServesIt) {
    // The first three revisions are echoed back. The last two, one older and one made up, get
    // 2025-11-25 instead of an error.
    const struct {
        const char* asked;
        const char* answered;
    } cases[] = {{"2025-03-26", "2025-03-26"},
                 {"2025-06-18", "2025-06-18"},
                 {"2025-11-25", "2025-11-25"},
                 {"2024-11-05", "2025-11-25"},
                 {"1999-01-01", "2025-11-25"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto opened = post(initialize_body(std::string(R"({"protocolVersion":")") + c.asked +
                                           R"(","capabilities":{},"clientInfo":{"name":"t",)"
                                           R"("version":"1"}})"));
        ASSERT_TRUE(opened) << agent_.output();
        ASSERT_EQ(opened->result_int(), 200) << opened->body();
        // A text search works whether the answer is plain JSON or an event stream, both of which
        // post() accepts.
        EXPECT_NE(opened->body().find(std::string(R"("protocolVersion":")") + c.answered + "\""),
                  std::string::npos)
            << opened->body();
        // The session then goes on under the revision agreed on.
        const std::string session((*opened)["Mcp-Session-Id"]);
        auto listed = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                           {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", c.answered}});
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->result_int(), 200) << listed->body();
        EXPECT_NE(listed->body().find("terminal_execute"), std::string::npos);
    }
}

TEST_F(AgentFrontDoor, OnlyTheAgentsOwnOriginsGetInWithTheBearerSchemeInAnyCase) {
    const std::string port = std::to_string(agent_.port());
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    struct Case {
        const char* scheme;
        std::string origin;  // empty: no Origin header
        unsigned status;
    };
    // Every case sends the right token, so a 403 can only come from the Origin and the 401 only
    // from the scheme. The foreign host on the agent's own port shows that a matching port is not
    // enough, and "null" is the literal text browsers send for an opaque origin.
    const std::vector<Case> cases = {
        {"Bearer", "", 200},
        {"bearer", "", 200},
        {"BEARER", "http://127.0.0.1:" + port, 200},
        {"Bearer", "http://localhost:" + port, 200},
        {"Bearer", "http://evil.example", 403},
        {"Bearer", "http://evil.example:" + port, 403},
        {"Bearer", "null", 403},
        {"Basic", "", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + c.origin);
        // Naming Authorization here keeps post() from adding its default one, so the scheme under
        // test is the only one sent.
        Headers headers = {{"Authorization", std::string(c.scheme) + " " + test::AGENT_TOKEN}};
        if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
        auto answer = post(ping, headers);
        ASSERT_TRUE(answer) << agent_.output();
        EXPECT_EQ(answer->result_int(), c.status) << answer->body();
        if (c.status == 200) {
            EXPECT_NE(answer->body().find(R"("id":7,)"), std::string::npos) << answer->body();
        }
    }
}

}  // namespace
}  // namespace tarnwick::mcp::protocol
