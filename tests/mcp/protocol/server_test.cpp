// The MCP service behind the HTTP server, over raw HTTP: sessions, answers on event
// streams, the layer's own answers, cancellation, and every refusal with its status.
#include "mcp/protocol/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "async/cancellation_asio.h"
#include "support/raw_http.h"

namespace tarnwick::mcp::protocol {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using nlohmann::json;
using test::raw_request;
using test::RawClient;
using test::TestServer;
using namespace std::chrono_literals;

/// What the test handler saw, for the test thread to wait on.
struct Probe {
    // Guards the three counts, which the handler raises while the test thread reads them or waits
    // for them.
    std::mutex mutex;
    std::condition_variable changed;
    // Counts the "wait" calls that have got as far as suspending. It is not lowered when they
    // finish, so a test reads it as a running total.
    int waiting = 0;
    // Counts the "wait" calls that found their own request token cancelled after waking. Calls
    // woken through release are not included.
    int cancelled = 0;
    /// Requests whose token the server's stop fired.
    int stopped = 0;
    // Cancelled by a test to let the "wait" calls finish normally, without cancelling any request.
    CancellationToken release;

    // The pointer to member picks the count, so one function serves all three. The change is made
    // under the mutex, so a thread in reaches() cannot miss it between testing its condition and
    // going to sleep.
    void bump(int Probe::*field) {
        std::lock_guard lock(mutex);
        ++(this->*field);
        changed.notify_all();
    }
    int seen(int Probe::*field) {
        std::lock_guard lock(mutex);
        return this->*field;
    }
    // Returns at once if the count is already there, and false when the deadline passes first.
    // Comparing with >= is enough because the counts only grow, so a value that was passed quickly
    // still satisfies the wait.
    bool reaches(int Probe::*field, int value) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, test::TEST_DEADLINE, [&] { return this->*field >= value; });
    }
};

// The method name in the request selects the behaviour: return data, report an error, throw, or
// stay suspended until told to end. The handler keeps its observations in the shared Probe and not
// in itself, because the service creates handlers through a factory and the test has no access to
// them.
class ToyHandler final : public McpHandler {
  public:
    explicit ToyHandler(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

    // The answer is fixed, whatever version the client asked for. Tests that depend on the
    // client's version therefore depend on what the client sent, not on what was agreed here.
    json initialize(const json&) override {
        return {{"protocolVersion", "2025-11-25"},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "toy"}, {"version", "1"}}}};
    }

    asio::awaitable<RpcOutcome> handle_request(std::string method, json params,
                                               RequestContext context) override {
        if (method == "echo") co_return params;
        // A null result tells the test that no peer information was passed, which a dereference
        // could not report.
        if (method == "peer") co_return context.peer_info ? *context.peer_info : json(nullptr);
        if (method == "peer_object") {
            // Where the session's peer information lives: the same for every request.
            co_return std::to_string(reinterpret_cast<std::uintptr_t>(context.peer_info.get()));
        }
        // -32002 is the code the service may rewrite for newer clients; the text lets the tests
        // see that only the number changes.
        if (method == "missing") co_return std::unexpected(JsonRpcError{-32002, "not here", {}});
        // Leaves the coroutine by an exception, which the service has to turn into an internal
        // error for the client.
        if (method == "throw") throw std::runtime_error("boom");
        if (method == "wait") {
            // Ends when the client cancels (or the session ends) or the test releases it.
            CancellationToken either;
            // Two sources can end the wait, but a coroutine waits on one token, so both are joined
            // into a third. The callbacks hold copies of it, which works because copies of a token
            // share one state.
            context.cancel.on_cancel([either] { either.cancel(); });
            probe_->release.on_cancel([either] { either.cancel(); });
            // Counted after both callbacks are in place, so a test that has seen the count can
            // cancel or release knowing that the handler is listening.
            probe_->bump(&Probe::waiting);
            co_await wait_cancelled(either);
            // The joined token does not say who fired it, so the request's own token is asked.
            // Both counts are raised before the answer is returned; a test that has read the
            // answer can check them without waiting.
            if (context.cancel.is_cancelled()) probe_->bump(&Probe::cancelled);
            if (context.cancel.cancelled_by_stop()) probe_->bump(&Probe::stopped);
            co_return json{{"cancelled", context.cancel.is_cancelled()}};
        }
        co_return std::unexpected(JsonRpcError{METHOD_NOT_FOUND, "Method not found", {}});
    }

  private:
    std::shared_ptr<Probe> probe_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

/// One answer, with the JSON-RPC messages of its events (or of its JSON body).
struct Reply {
    unsigned status = 0;
    std::string content_type;
    std::string session;
    std::string body;
    // Stays empty when the answer had no body or when its event stream carried only comments and
    // control lines.
    std::vector<json> messages;
};

// Cuts the stream into events at the blank lines and parses each "data: " line as one JSON
// message. Lines with an id, a retry time or a keep-alive comment are skipped, so a stream that
// was merely kept open yields an empty list.
std::vector<json> event_messages(const std::string& body) {
    std::vector<json> out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto end = body.find("\n\n", pos);
        // Without a closing blank line the rest of the text counts as the last block, so a final
        // event that was cut short is still looked at.
        std::string block = body.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? body.size() : end + 2;
        std::size_t line_start = 0;
        while (line_start < block.size()) {
            auto line_end = block.find('\n', line_start);
            // If no newline is left, the length becomes a huge number, which substr limits to what
            // remains of the block.
            std::string line = block.substr(line_start, line_end - line_start);
            // Six is the length of "data: ". Text that is not JSON throws here and fails the test.
            if (line.starts_with("data: ")) out.push_back(json::parse(line.substr(6)));
            line_start = line_end == std::string::npos ? block.size() : line_end + 1;
        }
    }
    return out;
}

Reply to_reply(const http::Response& response) {
    Reply reply;
    reply.status = response.result_int();
    reply.content_type = std::string(response[bhttp::field::content_type]);
    reply.session = std::string(response["Mcp-Session-Id"]);
    reply.body = response.body();
    // The comparison is exact, so a content type with an added parameter would send the body to
    // the JSON branch.
    if (reply.content_type == "text/event-stream") {
        reply.messages = event_messages(reply.body);
    } else if (!reply.body.empty()) {
        // Parsing without exceptions turns a malformed body into a discarded value. The test then
        // fails at its own expectations, which print the body, and not with a parse exception.
        reply.messages.push_back(json::parse(reply.body, nullptr, false));
    }
    return reply;
}

// Offers both answer formats, as a full client does, and adds the session header only when there
// is a session. Content-Type has to stay the first entry because the refusal test overwrites it by
// position.
Headers mcp_headers(const std::string& session = {}) {
    Headers headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
    return headers;
}

// The default id of 1 is what the refusal rows expect to find again in the error answers.
json request(const std::string& method, json params = json::object(), json id = 1) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

// Runs a real service and HTTP server for each test and talks to them over sockets. The helpers
// build on each other: open_session() uses post(), which uses send(), which opens a new connection
// for each request. Requests that must stay open while others run use a RawClient of their own.
class McpServiceTest : public ::testing::Test {
  protected:
    // The settings can be replaced by a derived fixture, since the service takes them once at
    // construction. The factory captures the probe by shared pointer, so every handler it makes
    // reports to the same one.
    explicit McpServiceTest(McpSettings settings = quick_settings())
        : probe_(std::make_shared<Probe>()),
          service_([probe = probe_] { return std::make_shared<ToyHandler>(probe); },
                   with_cancellation(std::move(settings), service_cancellation_)),
          server_(service_.handler()) {}

    // Puts the fixture's token into the settings before the service is built. The copy stays
    // connected to the original, so cancelling service_cancellation_ later reaches the service.
    static McpSettings with_cancellation(McpSettings settings, const CancellationToken& token) {
        settings.cancellation = token;
        return settings;
    }

    static McpSettings quick_settings() {
        McpSettings settings;
        settings.allowed_hosts.clear();
        // The tests on open streams wait for a keep-alive comment, so a short interval keeps them
        // quick.
        settings.keep_alive = 20ms;
        // Small enough for the 2000-character padding to exceed it, yet large enough for the
        // deeply nested bodies of about 470 bytes, which must fail in the parser and not at the
        // size limit.
        settings.body_limit = 1024;
        return settings;
    }

    // If no answer comes, the failure is recorded and an empty Reply with status 0 is returned, so
    // the caller's own checks fail as well and the rest of the test can still run.
    Reply send(std::string_view method, const Headers& headers, std::string_view body = {}) {
        RawClient client(server_.port());
        EXPECT_TRUE(client.send(raw_request(method, "/mcp", headers, body)));
        auto response = client.read_response();
        if (!response) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return to_reply(*response);
    }

    Reply post(const json& message, const std::string& session = {}) {
        return send("POST", mcp_headers(session), message.dump());
    }

    // Returns the new session's id for use in later requests. The version, and the client name "t"
    // given here, are what the service later hands to the handler as peer information.
    std::string open_session(const std::string& protocol_version = "2025-11-25") {
        auto reply =
            post(request("initialize", {{"protocolVersion", protocol_version},
                                        {"capabilities", json::object()},
                                        {"clientInfo", {{"name", "t"}, {"version", "1"}}}}));
        EXPECT_EQ(reply.status, 200u);
        return reply.session;
    }

    /// The single JSON-RPC message of an answer.
    static json only_message(const Reply& reply) {
        // A wrong number of messages is reported with the body. The next line still returns null
        // for an empty list, because calling front() on an empty vector is undefined.
        EXPECT_EQ(reply.messages.size(), 1u) << reply.body;
        return reply.messages.empty() ? json() : reply.messages.front();
    }

    // The order of these four members matters. The service is built from the probe and the token,
    // and the server from the service's handler; destruction runs in reverse, so the server is
    // gone before the service it calls.
    std::shared_ptr<Probe> probe_;
    CancellationToken service_cancellation_;
    McpService service_;
    TestServer server_;
};

TEST_F(McpServiceTest, InitializeOpensASessionAnsweredOnAnEventStream) {
    // The string id shows that the answer echoes what was sent and not a number of the service's
    // own.
    auto reply = post(request("initialize", {{"protocolVersion", "2025-11-25"}}, "init-1"));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/event-stream");
    EXPECT_EQ(reply.session.size(), 32u);
    // The leading newline makes sure that retry is a line of its own. Together with the next check
    // it fixes the order: the event id comes first and the reconnect time follows.
    EXPECT_NE(reply.body.find("\nretry: 3000\n"), std::string::npos) << reply.body;
    EXPECT_TRUE(reply.body.starts_with("id: ")) << reply.body;
    auto message = only_message(reply);
    EXPECT_EQ(message["id"], "init-1");
    EXPECT_EQ(message["result"]["serverInfo"]["name"], "toy");
    EXPECT_EQ(service_.session_count(), 1u);

    // Each initialize opens a session of its own.
    EXPECT_NE(open_session(), reply.session);
    EXPECT_EQ(service_.session_count(), 2u);
}

TEST_F(McpServiceTest, ClientsThatTakeOnlyJsonGetAPlainBody) {
    auto session = open_session();
    // The charset parameter must not make the service reject the type. With no event stream in
    // Accept, the same kind of request that is otherwise answered as an event gets a bare JSON
    // body.
    Headers headers = {{"Content-Type", "application/json; charset=utf-8"},
                       {"Accept", "application/json"},
                       {"Mcp-Session-Id", session}};
    auto reply = send("POST", headers, request("echo", {{"x", 1}}, 7).dump());
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    auto message = only_message(reply);
    EXPECT_EQ(message, json({{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"x", 1}}}}));
}

TEST_F(McpServiceTest, RequestsReachTheHandlerWithThePeerInfo) {
    auto session = open_session();
    struct Case {
        std::string method;
        json expected;  // the result, or the error code as {"code": n}
    };
    // ToyHandler has no branch for ping or the three list methods and would answer "Method not
    // found", so their results come from the service itself. tools/unknown does reach that last
    // branch of the handler, and throw shows an exception turned into an error.
    const std::vector<Case> cases = {
        {"echo", {{"a", "b"}}},
        {"peer", nullptr},  // checked below
        {"ping", json::object()},
        {"prompts/list", {{"prompts", json::array()}}},
        {"resources/list", {{"resources", json::array()}}},
        {"resources/templates/list", {{"resourceTemplates", json::array()}}},
        {"tools/unknown", {{"code", METHOD_NOT_FOUND}}},
        {"throw", {{"code", INTERNAL_ERROR}}},
        {"missing", {{"code", -32002}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto reply = post(request(c.method, {{"a", "b"}}, c.method), session);
        // Errors from the handler also travel with status 200: the HTTP exchange worked, and the
        // failure is told in the JSON-RPC message.
        EXPECT_EQ(reply.status, 200u);
        auto message = only_message(reply);
        EXPECT_EQ(message["id"], c.method);
        if (c.method == "peer") {
            EXPECT_EQ(message["result"]["protocolVersion"], "2025-11-25");
            EXPECT_EQ(message["result"]["clientInfo"]["name"], "t");
        } else if (c.expected.contains("code")) {
            EXPECT_EQ(message["error"]["code"], c.expected["code"]) << message;
        } else {
            EXPECT_EQ(message["result"], c.expected) << message;
        }
    }
}

TEST_F(McpServiceTest, RequestsOfASessionShareItsPeerInfo) {
    auto session = open_session();
    // The result is the address of the peer object, written as text. Two requests giving the same
    // address shows that the session shares one object instead of copying it per request; the
    // session stays open throughout, so the address cannot have been reused.
    auto first = only_message(post(request("peer_object"), session));
    auto second = only_message(post(request("peer_object"), session));
    ASSERT_TRUE(first["result"].is_string()) << first;
    // "0" would be a null pointer, and two null pointers would also compare equal below.
    EXPECT_NE(first["result"], "0");
    EXPECT_EQ(first["result"], second["result"]);
}

TEST_F(McpServiceTest, IdsComeBackExactlyAsSent) {
    auto session = open_session();
    struct Case {
        std::string id;
        unsigned status;
        std::string echoed;  // the id's text in the answer
    };
    // The limits are those of signed and unsigned 64-bit integers. One step beyond either end, or
    // any fraction or exponent, is refused with 400 and answered with a null id.
    const std::vector<Case> cases = {
        {"1", 200, "1"},
        {"-1", 200, "-1"},
        {"0", 200, "0"},
        {R"("abc")", 200, R"("abc")"},
        {"9223372036854775807", 200, "9223372036854775807"},
        {"18446744073709551615", 200, "18446744073709551615"},
        {"18446744073709551616", 400, "null"},
        {"-9223372036854775809", 400, "null"},
        {"2.5", 400, "null"},
        {"1e2", 400, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto reply = send("POST", mcp_headers(session),
                          R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"ping"})");
        EXPECT_EQ(reply.status, c.status);
        // The raw text is searched because parsing it could hide a changed spelling. The comma
        // matters: without it, looking for 1 would also accept an id that merely begins with 1. It
        // can be relied on because the sorted keys put jsonrpc after id.
        EXPECT_NE(reply.body.find(R"("id":)" + c.echoed + ","), std::string::npos) << reply.body;
        if (c.status != 200) {
            EXPECT_EQ(only_message(reply)["error"]["code"], INVALID_REQUEST);
        }
    }
}

TEST_F(McpServiceTest, ResourceNotFoundBecomesInvalidParamsForNewerClients) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"2025-11-25", -32002},
        {"2026-07-27", -32002},
        {"2026-07-28", INVALID_PARAMS},
        {"2027-01-01", INVALID_PARAMS},
    };
    // Each version needs a session of its own, as the service learns the client's version from the
    // initialize request. The handler raises the same -32002 each time, so a different code in the
    // answer comes from the service, and the text must stay as it was.
    for (const auto& [version, code] : cases) {
        SCOPED_TRACE(version);
        auto session = open_session(version);
        auto message = only_message(post(request("missing"), session));
        EXPECT_EQ(message["error"]["code"], code);
        EXPECT_EQ(message["error"]["message"], "not here");
    }
}

TEST_F(McpServiceTest, PingIsAnsweredWithoutASession) {
    // No session header is sent, and the toy handler does not know ping, so the service has to
    // answer before it looks for a session.
    auto reply = post(request("ping", json::object(), 3));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(only_message(reply),
              json({{"jsonrpc", "2.0"}, {"id", 3}, {"result", json::object()}}));
}

TEST_F(McpServiceTest, NotificationsAndResponsesAreAcceptedWithoutBody) {
    auto session = open_session();
    // None of these expects an answer, so 202 with no body is right even when nothing matches: no
    // request 99 is running, and the service has sent no requests with ids 5 or 6.
    const std::vector<json> messages = {
        {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
        {{"jsonrpc", "2.0"},
         {"method", "notifications/cancelled"},
         {"params", {{"requestId", 99}}}},
        {{"jsonrpc", "2.0"}, {"method", "notifications/whatever"}},
        {{"jsonrpc", "2.0"}, {"id", 5}, {"result", json::object()}},
        {{"jsonrpc", "2.0"}, {"id", 6}, {"error", {{"code", 1}, {"message", "no"}}}},
    };
    for (const auto& m : messages) {
        SCOPED_TRACE(m.dump());
        auto reply = post(m, session);
        EXPECT_EQ(reply.status, 202u);
        EXPECT_TRUE(reply.body.empty());
    }
}

// Each row breaks one rule and names the HTTP status, the JSON-RPC code and the id to expect. All
// rows use the same session, so the ping at the end also shows that no refusal damaged or closed
// it.
TEST_F(McpServiceTest, RefusalsCarryTheirStatusAndAJsonRpcError) {
    auto session = open_session();
    const std::string ok_body = request("echo").dump();
    struct Case {
        const char* name;
        std::string method;
        Headers headers;
        std::string body;
        unsigned status;
        int code;
        // The request's id, wherever it could be read.
        json id = nullptr;
    };
    // This copy is complete except for a protocol version that the service does not know, so
    // nothing else can cause the refusal.
    Headers versioned = mcp_headers(session);
    versioned.emplace_back("MCP-Protocol-Version", "1999-01-01");
    Headers text_body = mcp_headers(session);
    // Replaces the Content-Type value, which mcp_headers() puts first.
    text_body[0].second = "text/plain";
    // A missing session gives 400 and an unknown one 404, which tells a client that its session is
    // gone and it has to initialize again. The id is returned even for a wrong content type, since
    // the body is still readable, but not for a body over the limit or one that does not parse. A
    // batch is refused although its single element would be valid alone.
    const std::vector<Case> cases = {
        {"request without session", "POST", mcp_headers(), ok_body, 400, -32000, 1},
        {"discovery probe without session", "POST", mcp_headers(),
         request("server/discover").dump(), 400, -32000, 1},
        {"notification without session", "POST", mcp_headers(),
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 400, -32000},
        {"unknown session", "POST", mcp_headers("feedface"), ok_body, 404, -32001, 1},
        {"malformed JSON", "POST", mcp_headers(session), "{\"jsonrpc\":", 400, PARSE_ERROR},
        {"nested too deep", "POST", mcp_headers(session),
         R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"x":)" + std::string(200, '[') +
             std::string(200, ']') + "}}",
         400, PARSE_ERROR},
        {"initialize nested too deep", "POST", mcp_headers(),
         R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"x":)" + std::string(200, '[') +
             std::string(200, ']') + "}}",
         400, PARSE_ERROR},
        {"batch", "POST", mcp_headers(session), "[" + ok_body + "]", 400, INVALID_REQUEST},
        {"not JSON-RPC 2.0", "POST", mcp_headers(session),
         R"({"jsonrpc":"1.0","id":1,"method":"echo"})", 400, INVALID_REQUEST, 1},
        {"id of the wrong type", "POST", mcp_headers(session),
         R"({"jsonrpc":"2.0","id":{},"method":"echo"})", 400, INVALID_REQUEST},
        {"neither request nor response", "POST", mcp_headers(session),
         R"({"jsonrpc":"2.0","id":1})", 400, INVALID_REQUEST, 1},
        {"a number", "POST", mcp_headers(session), "42", 400, INVALID_REQUEST},
        {"wrong content type", "POST", text_body, ok_body, 415, -32000, 1},
        {"body over the limit", "POST", mcp_headers(session),
         request("echo", {{"pad", std::string(2000, 'x')}}).dump(), 413, -32000},
        {"unsupported protocol version", "POST", versioned, ok_body, 400, -32000, 1},
        {"second initialize", "POST", mcp_headers(session), request("initialize").dump(), 400,
         INVALID_REQUEST, 1},
        {"initialize with unknown session", "POST", mcp_headers("feedface"),
         request("initialize").dump(), 404, -32001, 1},
        {"PUT", "PUT", mcp_headers(session), ok_body, 405, -32000},
        {"GET without session", "GET", {}, "", 400, -32000},
        {"GET with unknown session", "GET", {{"Mcp-Session-Id", "feedface"}}, "", 404, -32001},
        {"DELETE without session", "DELETE", {}, "", 400, -32000},
        {"DELETE with unknown session",
         "DELETE",
         {{"Mcp-Session-Id", "feedface"}},
         "",
         404,
         -32001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = send(c.method, c.headers, c.body);
        EXPECT_EQ(reply.status, c.status);
        // Refusals come as plain JSON although the POST headers also accept an event stream.
        EXPECT_EQ(reply.content_type, "application/json");
        auto message = only_message(reply);
        EXPECT_EQ(message["error"]["code"], c.code) << reply.body;
        EXPECT_TRUE(message["error"]["message"].is_string());
        EXPECT_EQ(message["id"], c.id) << reply.body;
    }
    // The session survived all of that.
    EXPECT_EQ(post(request("ping"), session).status, 200u);
}

TEST_F(McpServiceTest, KnownProtocolVersionHeadersPass) {
    auto session = open_session();
    // The session was opened with the newest of these versions, yet a header naming an older known
    // one is accepted too, so the header is checked against the known versions and not against the
    // session.
    for (const char* version : {"2025-11-25", "2025-06-18", "2025-03-26"}) {
        Headers headers = mcp_headers(session);
        headers.emplace_back("MCP-Protocol-Version", version);
        EXPECT_EQ(send("POST", headers, request("ping").dump()).status, 200u) << version;
    }
}

TEST_F(McpServiceTest, ClientCancellationFiresTheTokenAndDropsTheAnswer) {
    auto session = open_session();
    RawClient waiting(server_.port());
    ASSERT_TRUE(waiting.send(raw_request("POST", "/mcp", mcp_headers(session),
                                         request("wait", json::object(), "w-1").dump())));
    // The header arrives while the handler is still suspended, so the service starts the stream
    // before it has a result.
    ASSERT_TRUE(waiting.read_header());
    // The cancellation below must find a running request; sent earlier, it might name an id that
    // is not known yet.
    ASSERT_TRUE(probe_->reaches(&Probe::waiting, 1));

    // A running request keeps its stream alive with comments.
    ASSERT_TRUE(waiting.read_until([](const std::string& body) {
        return body.find(": keep-alive\n\n") != std::string::npos;
    }));

    // Sent over another connection, so the running request can only be found by its session and
    // its id. The id is a string here and must match as one.
    auto cancel = post({{"jsonrpc", "2.0"},
                        {"method", "notifications/cancelled"},
                        {"params", {{"requestId", "w-1"}, {"reason", "test"}}}},
                       session);
    EXPECT_EQ(cancel.status, 202u);
    EXPECT_TRUE(probe_->reaches(&Probe::cancelled, 1));
    // The predicate never holds, so the read can succeed only by reaching the end of the answer.
    ASSERT_TRUE(waiting.read_until([](const std::string&) { return false; }));
    EXPECT_TRUE(waiting.answer_done());
    // The handler did return a result after it was cancelled, but the client has given up on it:
    // the stream closes with nothing on it except the comments.
    EXPECT_TRUE(event_messages(waiting.body()).empty()) << waiting.body();
}

TEST_F(McpServiceTest, DeleteEndsTheSessionItsRequestsAndItsStream) {
    auto session = open_session();
    RawClient stream(server_.port());
    // A GET with a session opens a stream that belongs to no request. It has nothing to carry in
    // this test, so a keep-alive comment is the sign that it is running.
    ASSERT_TRUE(stream.send(raw_request("GET", "/mcp", {{"Mcp-Session-Id", session}})));
    ASSERT_TRUE(stream.read_header());
    EXPECT_EQ(stream.header().result(), bhttp::status::ok);
    EXPECT_EQ(stream.header()[bhttp::field::content_type], "text/event-stream");
    ASSERT_TRUE(stream.read_until([](const std::string& body) {
        return body.find(": keep-alive\n\n") != std::string::npos;
    }));
    // This stream starts with the reconnect time alone, without the event id that begins an
    // answer's stream.
    EXPECT_TRUE(stream.body().starts_with("retry: 3000\n\n"));

    RawClient waiting(server_.port());
    ASSERT_TRUE(waiting.send(raw_request("POST", "/mcp", mcp_headers(session),
                                         request("wait", json::object(), 11).dump())));
    // Without this wait the DELETE could overtake the request, which would then be refused for an
    // unknown session instead of being cancelled.
    ASSERT_TRUE(probe_->reaches(&Probe::waiting, 1));

    auto ended = send("DELETE", {{"Mcp-Session-Id", session}});
    EXPECT_EQ(ended.status, 200u);
    EXPECT_EQ(service_.session_count(), 0u);

    // The running request saw the end and its answer still arrives; the end was no stop.
    auto answer = waiting.read_response();
    ASSERT_TRUE(answer);
    auto message = only_message(to_reply(*answer));
    EXPECT_EQ(message["result"], json({{"cancelled", true}}));
    // Reading the count without waiting is enough, because the handler raises it before it returns
    // the answer that was just read.
    EXPECT_EQ(probe_->seen(&Probe::stopped), 0);
    // The standalone stream ends.
    ASSERT_TRUE(stream.read_until([](const std::string&) { return false; }));
    EXPECT_TRUE(stream.answer_done());

    // The id now counts as unknown and gives 404, not the 400 of a request without a session.
    EXPECT_EQ(post(request("ping"), session).status, 404u);
}

TEST_F(McpServiceTest, RequestsOfOneSessionRunSideBySide) {
    auto session = open_session();
    std::vector<std::unique_ptr<RawClient>> clients;
    // Each request has its own connection, so nothing in HTTP itself makes one wait for another.
    // The ids start at 0, which is a valid id and must not be taken for a missing one.
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(server_.port()));
        ASSERT_TRUE(clients.back()->send(raw_request("POST", "/mcp", mcp_headers(session),
                                                     request("wait", json::object(), i).dump())));
    }
    // All three are inside the handler at once.
    ASSERT_TRUE(probe_->reaches(&Probe::waiting, 3));
    // Nothing is released until three calls are waiting. Had the service run them one after
    // another, the count would have stopped at 1 and the check above would have timed out.
    probe_->release.cancel();
    for (int i = 0; i < 3; ++i) {
        // The answers may be finished in any order; each stays on its own connection until it is
        // read, so reading them in turn is fine.
        auto answer = clients[static_cast<std::size_t>(i)]->read_response();
        ASSERT_TRUE(answer);
        auto message = only_message(to_reply(*answer));
        EXPECT_EQ(message["id"], i);
        // False shows that the handlers ended through the release token and that none of the
        // requests was cancelled.
        EXPECT_EQ(message["result"], json({{"cancelled", false}}));
    }
}

TEST_F(McpServiceTest, CancellingTheServiceEndsSessionsAndStreams) {
    auto session = open_session();
    RawClient stream(server_.port());
    ASSERT_TRUE(stream.send(raw_request("GET", "/mcp", {{"Mcp-Session-Id", session}})));
    ASSERT_TRUE(stream.read_header());

    RawClient waiting(server_.port());
    ASSERT_TRUE(waiting.send(raw_request("POST", "/mcp", mcp_headers(session),
                                         request("wait", json::object(), 1).dump())));
    // The request has to be inside the handler before the stop, or it would be refused with 503
    // like the ones at the end.
    ASSERT_TRUE(probe_->reaches(&Probe::waiting, 1));

    // One token ends everything: the standalone stream closes, the running request is cancelled
    // but still delivers its answer, and the session is removed.
    service_cancellation_.cancel();
    ASSERT_TRUE(stream.read_until([](const std::string&) { return false; }));
    EXPECT_TRUE(stream.answer_done());
    auto answer = waiting.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(only_message(to_reply(*answer))["result"], json({{"cancelled", true}}));
    // What ran was cut off by the stop, not by its client.
    EXPECT_EQ(probe_->seen(&Probe::stopped), 1);
    EXPECT_EQ(service_.session_count(), 0u);

    // Requests refused from now on get an error that carries their id, when it can be read.
    const std::vector<std::pair<std::string, json>> refused = {
        {request("initialize").dump(), 1},
        {request("echo", json::object(), "late-1").dump(), "late-1"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
        {"{\"jsonrpc\":", nullptr},
    };
    for (const auto& [body, id] : refused) {
        auto reply = send("POST", mcp_headers(session), body);
        // The stop is reported before anything else: the ended session would otherwise give 404
        // and the broken body 400.
        EXPECT_EQ(reply.status, 503u) << body;
        const json message = only_message(reply);
        EXPECT_EQ(message["error"]["code"], -32000) << body;
        EXPECT_EQ(message["id"], id) << body;
    }
    // The server must still be able to shut down after its service was cancelled with a stream and
    // a request open.
    EXPECT_TRUE(server_.stop());
}

// The body is a ping without a session, which is answered with 200 unless something refuses it
// earlier, so the status of each row depends on the Host, Origin and forwarded protocol alone.
TEST_F(McpServiceTest, OriginsOtherThanTheServicesOwnAreRefused) {
    const std::string port = std::to_string(server_.port());
    struct Case {
        std::string host;
        const char* forwarded_proto;
        std::string origin;
        unsigned status;
    };
    const std::string local = "127.0.0.1:" + port;
    const std::vector<Case> cases = {
        // The listener's own origin and its loopback names.
        {local, nullptr, "http://127.0.0.1:" + port, 200},
        {local, nullptr, "http://localhost:" + port, 200},
        {local, nullptr, "http://[::1]:" + port, 200},
        {local, nullptr, "HTTP://LocalHost:" + port, 200},
        // The origin the Host header names, as a page served by the agent has it; on this
        // loopback listener only when the Host is an address or localhost.
        {"[::1]:" + port, nullptr, "http://[0:0:0:0:0:0:0:1]:" + port, 200},
        {"127.0.0.1", "https", "https://127.0.0.1", 200},
        {"LOCALHOST", nullptr, "http://localhost:80", 200},
        // A page whose name was rebound to the loopback address: Host and Origin agree.
        {"agent.example:" + port, nullptr, "http://agent.example:" + port, 403},
        {"Agent.Example", nullptr, "http://agent.example", 403},
        {"agent.example", "https", "https://agent.example", 403},
        // Everything else.
        {local, nullptr, "http://evil.example", 403},
        {local, nullptr, "http://evil.example:" + port, 403},
        {local, nullptr, "http://localhost:1", 403},
        {local, nullptr, "https://127.0.0.1:" + port, 403},
        {local, nullptr, "http://127.0.0.2:" + port, 403},
        {local, nullptr, "http://localhost.evil.example:" + port, 403},
        {local, nullptr, "null", 403},
        {local, nullptr, "http://127.0.0.1:" + port + "/", 403},
        {local, nullptr, "http://user@127.0.0.1:" + port, 403},
        {local, nullptr, "127.0.0.1:" + port, 403},
        {local, nullptr, "file://", 403},
        {"agent.example", nullptr, "https://agent.example", 403},
        {"agent.example", "https", "http://agent.example", 403},
        {"agent.example:" + port, nullptr, "http://agent.example", 403},
    };
    const std::string body = request("ping").dump();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.origin);
        RawClient client(server_.port());
        // Written out by hand so that the Host header can differ from the address the client
        // really connects to.
        std::string bytes = "POST /mcp HTTP/1.1\r\nHost: " + c.host +
                            "\r\nContent-Type: application/json\r\nOrigin: " + c.origin + "\r\n";
        // A null pointer means that the header is left out, which is not the same as sending it
        // empty.
        if (c.forwarded_proto) {
            bytes += "X-Forwarded-Proto: " + std::string(c.forwarded_proto) + "\r\n";
        }
        bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_TRUE(client.send(bytes));
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        if (c.status == 403) {
            const json refusal = json::parse(response->body());
            EXPECT_EQ(refusal["error"]["code"], -32000);
            // The refusal still carries the request's id, so the body is read even though the
            // origin is not accepted.
            EXPECT_EQ(refusal["id"], 1);
        }
    }
    // Without an Origin header the check does not apply.
    EXPECT_EQ(post(request("ping")).status, 200u);
}

// Repeats the header checks with explicit lists of hosts and origins. The settings are fixed when
// the service is built, so this needs a fixture of its own; checked_settings() is static because
// it runs before the base class exists. Its keep-alive interval and body limit stay at their
// defaults.
class McpServiceCheckTest : public McpServiceTest {
  protected:
    McpServiceCheckTest() : McpServiceTest(checked_settings()) {}
    static McpSettings checked_settings() {
        McpSettings settings;
        // The names are listed without ports and the IPv6 address without brackets, yet
        // "[::1]:8080" in a request has to match.
        settings.allowed_hosts = {"localhost", "127.0.0.1", "::1"};
        settings.allowed_origins = {"http://good.example"};
        return settings;
    }
};

TEST_F(McpServiceCheckTest, HostAndOriginListsAreEnforced) {
    struct Case {
        const char* host;
        const char* origin;
        unsigned status;
    };
    // The port and the case of the host are ignored, but the name must match as a whole:
    // localhost.evil.example begins with an allowed name and is still refused. The good.example
    // origin passes because it is listed, although it differs from the Host, and the last row
    // shows that an allowed Host does not make up for an origin outside the list.
    const std::vector<Case> cases = {
        {"localhost:8080", nullptr, 200},
        {"LOCALHOST", nullptr, 200},
        {"[::1]:8080", nullptr, 200},
        {"127.0.0.1", "http://good.example", 200},
        {"evil.example", nullptr, 403},
        {"localhost.evil.example:80", nullptr, 403},
        {"localhost", "http://evil.example", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        RawClient client(server_.port());
        std::string bytes = "POST /mcp HTTP/1.1\r\nHost: " + std::string(c.host) +
                            "\r\nContent-Type: application/json\r\n";
        // Rows without an origin send no such header, so they test the host list alone.
        if (c.origin) bytes += "Origin: " + std::string(c.origin) + "\r\n";
        const std::string body = request("ping").dump();
        bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_TRUE(client.send(bytes));
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
    }
}

}  // namespace
}  // namespace tarnwick::mcp::protocol
