// The agent's web side as browsers, the panel and the console meet it: the router over the
// shared state on a loopback port, plain HTTP for the API, public pages and evidence routes,
// streaming reads for the event streams, and the SDK client (node) where a session over MCP is
// needed.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/cancellation_asio.h"
#include "files/session_log.h"
#include "life/run_journal.h"
#include "mcp/endpoint.h"
#include "platform/process.h"
#include "plugins/mod.h"
#include "plugins/playwright/manager.h"
#include "support/node_peer.h"
#include "support/plugin_state.h"
#include "support/posix_shell.h"
#include "support/raw_http.h"
#include "support/test_plugin.h"
#include "web/sse.h"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// The fixture puts this value in the configuration as the device token, and AUTH sends it back as
// the bearer. Tests of a refusal send another bearer value or an empty header list.
constexpr const char* TOKEN = "web-test-token";
// The default headers of send(). A call that passes {} as its fourth argument goes out without a
// token, which is how the public pages are told apart from the routes that answer 401.
const std::vector<std::pair<std::string, std::string>> AUTH = {
    {"Authorization", std::string("Bearer ") + TOKEN}};

// One reply, copied out of the client so that it outlives the connection. The status stays 0 when
// no response could be read, so a comparison with a real HTTP status fails and the test need not
// check for a missing reply first.
struct Answer {
    unsigned status = 0;
    std::string body;
    http::Response response;
    // Parses with exceptions off: a body that is not JSON gives a discarded value, which is no
    // object and equals no expected value. Looking up a key in it does throw, so tests that expect
    // odd bodies check is_object() first.
    json value() const { return json::parse(body, nullptr, false); }
};

// Each test gets its own temporary folder, state, router and loopback server, so files, sequence
// numbers and settings start afresh. The test body runs beside the server and talks to it through
// send() or a RawClient, but also reaches into state_ to publish events, plant sessions or read
// back what a request changed.
class WebApi : public ::testing::Test {
  protected:
    WebApi() {
        Config config;
        config.server.device_token = TOKEN;
        state_ = test::build_state_in(dir_, std::move(config));
        state_->install_dir = dir_ / "install";
        // Each tool stands for one way a call can end: a plain value that itself says ok false,
        // the arguments echoed back, a coded refusal, an exception, and a wait that can be
        // cancelled. The plugin is registered after those the state was built with, and its first
        // tool is tool_refusal; ReadRoutesReportWhatTheAgentKnows relies on both.
        register_plugin(
            state_->registry,
            test::make_test_plugin(
                "web-test",
                {test::constant_tool("tool_refusal", json{{"error", "x"}, {"ok", false}}),
                 ToolRoute{"echo_args", "echoes", json{{"type", "object"}},
                           [](json args, CancellationToken) -> asio::awaitable<ToolOutcome> {
                               // Returning the arguments untouched shows how the route turned a
                               // body into arguments, for example that an empty body arrives as an
                               // empty object.
                               co_return args;
                           }},
                 ToolRoute{"refuses", "fails", json{{"type", "object"}},
                           [](json, CancellationToken) -> asio::awaitable<ToolOutcome> {
                               co_return std::unexpected(
                                   CommandError{CommandError::HumanInControl{"term-x-1"}});
                           }},
                 ToolRoute{"throws", "fails badly", json{{"type", "object"}},
                           [](json, CancellationToken) -> asio::awaitable<ToolOutcome> {
                               throw std::runtime_error("boom");
                               // Never reached, but a co_return must appear in the body to make
                               // this lambda a coroutine. Without one it would be a plain function
                               // that throws when called, instead of when its awaitable is
                               // awaited.
                               co_return json{};
                           }},
                 ToolRoute{
                     "holds", "sleeps for ms unless cancelled", json{{"type", "object"}},
                     [this](json args, CancellationToken token) -> asio::awaitable<ToolOutcome> {
                         // A call without "ms" waits for 0 ms. Arguments that are not an object
                         // make value() throw, so the tests send an object here.
                         const std::chrono::milliseconds ms(args.value("ms", 0));
                         // The token is recorded before the wait starts, so a test can see that
                         // the call has begun while it is still being held.
                         held_.add(token);
                         // Counts the call as ended when the coroutine's scope is left, whether by
                         // its return, by an exception or by the frame being destroyed during the
                         // wait. A plain increment after the wait would miss the last two.
                         const HeldCalls::Ended ended{held_};
                         const bool slept = co_await sleep_or_cancelled(ms, token);
                         co_return json{{"slept", slept}};
                     }}}));
        // As the agent serves: bodies are read only when a handler asks for them.
        router_ = mcp::build_http_router(state_, mcp::make_mcp_service(state_, shutdown_));
        // With the body deferred, a refusal by token can go out before the body arrives.
        // BodyLimitIsOneMebibyteAndTheBodyIsReadOnlyAfterTheToken depends on this: it announces a
        // body and never sends it.
        server_.emplace(router_, http::ServerOptions{.defer_body = true});
    }
    // Cancels the token the MCP service was given, then takes the server down while the other
    // members still exist. The holds tool reaches held_ through this fixture, so held_ must not go
    // before the server does.
    ~WebApi() override {
        shutdown_.cancel();
        server_.reset();
    }

    // Opens a new connection for each request and closes it on return. Failures to connect or send
    // are recorded with EXPECT, so the test carries on and gets the empty Answer.
    Answer send(std::string_view method, std::string_view target, std::string_view body = {},
                std::vector<std::pair<std::string, std::string>> headers = AUTH) {
        test::RawClient client(server_->port());
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.send(test::raw_request(method, target, headers, body)));
        // A reply to HEAD may state a Content-Length yet carries no body. The reader has to be
        // told, or it would wait for bytes that do not come.
        auto response = client.read_response(method == "HEAD");
        // The access log is written in batches behind the answers: the lines so far go out now.
        web::access_log_flush();
        if (!response) return {};
        return Answer{response->result_int(), response->body(), *response};
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    // Reads what has been flushed so far. Because send() flushes after each reply, tests read the
    // log after a send(), not straight after using a RawClient.
    std::string access_log() const { return test::read_file(dir_ / "logs" / "access.log"); }

    // The calls of the "holds" tool: their tokens, and how many have ended.
    struct HeldCalls {
        // A scope guard: its destructor does the counting, so it has to be a named local. A
        // temporary would count the call as ended at once.
        struct Ended {
            HeldCalls& calls;
            ~Ended() { ++calls.ended; }
        };
        // Tool calls run on the server's side while the test thread takes snapshots, so both go
        // through the mutex.
        void add(const CancellationToken& token) {
            std::lock_guard lock(mutex);
            tokens.push_back(token);
        }
        // Returns copies, so the caller can loop over them without the lock while further calls
        // are added. A copy still sees a later cancellation of the call it came from;
        // AToolCallLivesAsLongAsItsRequest polls such a copy until it fires.
        std::vector<CancellationToken> snapshot() {
            std::lock_guard lock(mutex);
            return tokens;
        }
        std::mutex mutex;
        std::vector<CancellationToken> tokens;
        // Atomic, as it is raised from the tool's coroutine and polled by the test thread without
        // the mutex.
        std::atomic<int> ended{0};
    };

    // Members are destroyed in reverse order, so the folder goes last, after the state and the
    // server that keep files in it. The server is declared last because it depends on what stands
    // above it; keep that order when adding members.
    test::TempDir dir_;
    std::shared_ptr<ServerState> state_;
    CancellationToken shutdown_;
    HeldCalls held_;
    http::HttpHandler router_;
    std::optional<test::TestServer> server_;
};

// Whether `done` holds within the test deadline, looking every 10 ms.
bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + test::TEST_DEADLINE;
    // The condition is looked at before the clock, so one that already holds succeeds without
    // sleeping. The deadline is tested between looks: a condition that blocks is not interrupted.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Checks the status reply byte for byte, the refusal without a valid token, and what the access
// log keeps of both. The query string is sent only to show that it stays out of the log.
TEST_F(WebApi, StatusAnswersTheBearerOnlyAndIsLogged) {
    const Answer status = send("GET", "/api/status?x=1");
    ASSERT_EQ(status.status, 200u);
    const json value = status.value();
    // The version is written out here and again in PublicPagesAndPreflight, so both tests change
    // along with the agent's version.
    EXPECT_EQ(value["version"], "1.0.145");
    EXPECT_EQ(value["ok"], true);
    EXPECT_EQ(value["relay"], json::parse(R"({"configured":false,"connected":false,
        "consecutive_failures":0,"last_error":null,"last_ok_ms":null})"));
    EXPECT_FALSE(value.contains("pending_approvals"));
    EXPECT_FALSE(value.contains("cpu_pct"));
    // The JSON library keeps object keys sorted and dump() adds no spaces, so parsing the body and
    // dumping it again gives the same bytes only if the agent sent it compact and sorted.
    EXPECT_EQ(status.body, value.dump()) << "compact, keys in ascending order";

    const Answer refused = send("GET", "/api/status", {}, {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(refused.status, 401u);
    // Here "ok" comes before "error", which is not the sorted order of the other replies.
    // Comparing text rather than parsed values pins that order down.
    EXPECT_EQ(refused.body, R"({"ok":false,"error":"unauthorized"})");
    EXPECT_EQ(refused.response.count("WWW-Authenticate"), 0u);

    // The token is wanted from loopback peers too; the panel path is never logged.
    EXPECT_EQ(send("GET", "/panel/x").status, 404u);
    // Read after the panel request, whose send() has flushed the log. A missing /panel line
    // therefore means it was not logged, not that it was still waiting to be written.
    const std::string log = access_log();
    EXPECT_NE(log.find("GET /api/status 200 "), std::string::npos) << log;
    EXPECT_NE(log.find("GET /api/status 401 "), std::string::npos) << log;
    EXPECT_EQ(log.find("?x=1"), std::string::npos) << log;
    EXPECT_EQ(log.find("/panel"), std::string::npos) << log;
}

// A byte that is not UTF-8 in what the agent reads or publishes goes out as U+FFFD: the
// status stays a JSON 200 and the event stream stays open for the items after it.
TEST_F(WebApi, ABadByteNeitherBreaksTheStatusNorClosesAStream) {
    std::filesystem::create_directories(state_->install_dir / "etc");
    // The file ends in the byte FF and a newline. The expected release below has the three UTF-8
    // bytes of U+FFFD in place of FF and no newline, so the value is trimmed as well as repaired.
    test::write_file(state_->install_dir / "etc" / ".tarnwick-release", "1.0.146\xff\n");
    const Answer status = send("GET", "/api/status");
    ASSERT_EQ(status.status, 200u) << status.body;
    EXPECT_EQ(status.response[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(status.value()["release"], "1.0.146\xEF\xBF\xBD");

    test::RawClient events(server_->port());
    ASSERT_TRUE(events.send(test::raw_request("GET", "/api/events", AUTH)));
    ASSERT_TRUE(events.read_header());
    // Waiting for the opening ping before publishing keeps the test from racing the start of the
    // stream.
    ASSERT_TRUE(events.read_until(
        [](const std::string& b) { return b.find(": ping\n\n") != std::string::npos; }));
    const auto bad = state_->events->publish_event(AgentEvent::ShellExec{"ls \xff"});
    const auto good = state_->events->publish_event(AgentEvent::ShellExec{"ls"});
    // The item with the bad byte is published first and looked for first. Seeing the second one
    // after it is the proof that the stream was not closed by the first.
    for (auto [seq, command] : {std::pair{bad, "ls \xEF\xBF\xBD"}, std::pair{good, "ls"}}) {
        // Keys are sorted, so "seq" and "v" close the object and the blank line ends the stream
        // item. Matching this tail means the whole item has arrived, so the command before it can
        // be looked for without another wait.
        const std::string item = "\"seq\":" + std::to_string(seq) + ",\"v\":1}\n\n";
        ASSERT_TRUE(events.read_until([&](const std::string& b) {
            return b.find(item) != std::string::npos;
        })) << events.body();
        EXPECT_NE(events.body().find(command), std::string::npos);
    }
}

// An unknown API route answers HTTP 200 with ok false, so a client has to look at the body rather
// than the status. The cases are known paths with a wrong method, a percent-encoded letter (%73 is
// "s") that is not decoded for matching, and trailing slashes that are not ignored.
TEST_F(WebApi, UnknownRoutesAndMethodsAnswerTheNotFoundValue) {
    const std::string not_found = R"({"error":"not found","ok":false})";
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/status"},
             {"GET", "/api/%73tatus"},
             {"GET", "/api/status/"},
             {"GET", "/api/sessions/"},
             {"POST", "/api/events"},
             {"GET", "/api/events/"},
             {"POST", "/api/settings"},
             {"PATCH", "/api/tools/echo_args"},
         }) {
        const Answer answer = send(method, target);
        EXPECT_EQ(answer.status, 200u) << method << " " << target;
        EXPECT_EQ(answer.body, not_found) << method << " " << target;
    }
}

TEST_F(WebApi, BodyLimitIsOneMebibyteAndTheBodyIsReadOnlyAfterTheToken) {
    // 1,048,576 spaces are exactly at the limit and are not a JSON value. The invalid_params
    // answer therefore shows that the size check let the body through to the parser; one more
    // space makes 1,048,577 bytes and gives 413.
    const std::string exactly(1024 * 1024, ' ');
    const Answer reached = send("POST", "/api/tools/echo_args", exactly);
    EXPECT_EQ(reached.status, 200u);
    EXPECT_EQ(reached.value()["code"], "invalid_params") << "the handler parsed the body";

    const Answer too_large = send("POST", "/api/tools/echo_args", exactly + " ");
    EXPECT_EQ(too_large.status, 413u);
    EXPECT_EQ(
        too_large.body,
        R"({"code":"payload_too_large","error":"request body exceeds 1 MB limit","ok":false})");

    // Refused by its token, a request is answered before its body is sent at all.
    test::RawClient client(server_->port());
    // The announced 2,000,000 bytes are also over the limit, so getting 401 and not 413 shows that
    // the token is checked before the size. None of those bytes is sent; a server that waited for
    // them would leave this read without an answer.
    ASSERT_TRUE(
        client.send("POST /api/tools/echo_args HTTP/1.1\r\nHost: localhost\r\n"
                    "Authorization: Bearer nope\r\nContent-Length: 2000000\r\n\r\n"));
    const auto refused = client.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 401u);
}

TEST_F(WebApi, ToolCallsAnswerResultsCodedErrorsAndSurviveAThrowingTool) {
    struct Case {
        std::string target;
        std::string body;
        json expected;
    };
    // The outer "ok" tells whether the call ran, not whether the tool was content: tool_refusal's
    // own ok false comes back inside "result" under an outer ok true. An empty body means empty
    // arguments, an array is passed on as it is, and an empty tool name is an unknown tool.
    const std::vector<Case> cases = {
        {"/api/tools/terminal_list", "", json{{"ok", true}, {"result", json::array()}}},
        {"/api/tools/echo_args", "", json{{"ok", true}, {"result", json::object()}}},
        {"/api/tools/echo_args", "[1]", json{{"ok", true}, {"result", json::array({1})}}},
        {"/api/tools/tool_refusal", "{}",
         json{{"ok", true}, {"result", {{"error", "x"}, {"ok", false}}}}},
        {"/api/tools/", "{}",
         json{{"code", "invalid_params"}, {"error", "unknown tool: "}, {"ok", false}}},
    };
    for (const auto& c : cases) {
        const Answer answer = send("POST", c.target, c.body);
        EXPECT_EQ(answer.status, 200u) << c.target;
        EXPECT_EQ(answer.value(), c.expected) << c.target << " " << c.body;
    }
    const json bad_json = send("POST", "/api/tools/echo_args", "{").value();
    EXPECT_EQ(bad_json["code"], "invalid_params");
    // Only the prefix is compared, since the rest of the message comes from the JSON reader.
    EXPECT_TRUE(bad_json["error"].get<std::string>().starts_with("invalid JSON body: "));

    // The tool's error carries just the session id; the reply adds the code and the sentence
    // around it. Callers can act on the code, while the text names the session that is held.
    EXPECT_EQ(send("POST", "/api/tools/refuses", "{}").value(),
              json::parse(R"({"code":"human_in_control","ok":false,
                  "error":"A human holds this session (control handed over): term-x-1"})"));

    // The exception ends in a coded reply: its what() text, "boom", follows a fixed prefix. The
    // status request further down shows that the server outlived it.
    const json thrown = send("POST", "/api/tools/throws", "{}").value();
    EXPECT_EQ(thrown["code"], "internal") << thrown;
    EXPECT_EQ(thrown["error"], "Internal error: boom");
    EXPECT_EQ(thrown["ok"], false);
    EXPECT_EQ(send("GET", "/api/status").status, 200u) << "the agent keeps serving";
}

// Bodies the JSON reader refuses for reasons beyond syntax: invalid UTF-8 (inside a string and
// alone) and a number no double can hold. Each route answers its own refusal as JSON, with the
// reader's message made valid UTF-8, and every answer has its access log line.
TEST_F(WebApi, BodiesThatDoNotReadAsJsonGetEachRoutesRefusalAndALogLine) {
    // The number needs its own case because the JSON library reports an overflow as out_of_range,
    // not as parse_error. A handler that caught just parse_error would let it through.
    const std::vector<std::string> bodies = {"{\"host\":\"\xff\",\"port\":22}",
                                             R"({"port":1e99999})", "\xfe"};
    struct Route {
        std::string method;
        std::string target;
        unsigned status;
        json without_error;
        std::string error_prefix;
    };
    // The routes do not refuse alike: some answer 200 and others 400, two leave out "code", and
    // the remove route complains of the missing id instead of the JSON. The table holds each route
    // to its present form, since a client may depend on it.
    const std::vector<Route> routes = {
        {"POST", "/api/monitors/add", 200, {{"ok", false}}, "invalid JSON body: "},
        {"POST", "/api/run/mark-exit", 200, {{"ok", false}}, "invalid JSON body: "},
        {"POST",
         "/api/tools/echo_args",
         200,
         {{"code", "invalid_params"}, {"ok", false}},
         "invalid JSON body: "},
        {"PUT",
         "/api/settings",
         400,
         {{"code", "invalid_params"}, {"ok", false}},
         "invalid JSON: "},
        {"POST",
         "/api/gateway/connect",
         400,
         {{"code", "invalid_params"}, {"ok", false}},
         "invalid JSON"},
        {"POST",
         "/api/sessions/term-x-1/control",
         400,
         {{"code", "invalid_params"}, {"ok", false}},
         "invalid JSON"},
        {"POST",
         "/api/monitors/remove",
         200,
         {{"code", "invalid_params"}, {"ok", false}},
         "an id is required"},
    };
    for (const auto& route : routes) {
        for (const auto& body : bodies) {
            const Answer answer = send(route.method, route.target, body);
            const std::string label = route.target + " " + body;
            EXPECT_EQ(answer.status, route.status) << label << " -> " << answer.body;
            EXPECT_EQ(std::string(answer.response["Content-Type"]), "application/json") << label;
            json value = answer.value();
            // Has to stop the test here when it fails: the lookups and the erase below need an
            // object.
            ASSERT_TRUE(value.is_object()) << label << " -> " << answer.body;
            ASSERT_TRUE(value["error"].is_string()) << label << " -> " << answer.body;
            EXPECT_TRUE(value["error"].get<std::string>().starts_with(route.error_prefix))
                << label << " -> " << answer.body;
            // With the message taken out, the rest is compared as a whole, so an extra or a
            // missing key fails too.
            value.erase("error");
            EXPECT_EQ(value, route.without_error) << label;
        }
    }
    const std::string log = access_log();
    for (const auto& route : routes) {
        // Holds the status and a space after it, so a request logged with another status does not
        // count towards this route.
        const std::string line =
            route.method + " " + route.target + " " + std::to_string(route.status) + " ";
        std::size_t lines = 0;
        // Counts the occurrences by searching again from one character past the last match. Three
        // bodies were sent to each route, so three lines are expected for it.
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++lines;
        EXPECT_EQ(lines, bodies.size()) << line << "\n" << log;
    }
    EXPECT_EQ(send("GET", "/api/status").status, 200u);
}

// Ties the life of a tool call to its request: two calls that finish by themselves must keep their
// tokens unfired, and a third whose client leaves must be cancelled. The checks count calls across
// the whole test, so a further "holds" call would shift the numbers.
TEST_F(WebApi, AToolCallLivesAsLongAsItsRequest) {
    // A call that ends by itself leaves its token alone, over a socket and in process.
    EXPECT_EQ(send("POST", "/api/tools/holds", R"({"ms":50})").value(),
              (json{{"ok", true}, {"result", {{"slept", true}}}}));
    // Built by hand because it goes to the router without a socket. It still passes the token
    // check, so it carries the bearer itself; 11 stands for HTTP/1.1.
    http::Request request{boost::beast::http::verb::post, "/api/tools/holds", 11};
    request.set(boost::beast::http::field::authorization, std::string("Bearer ") + TOKEN);
    request.body() = R"({"ms":50})";
    request.prepare_payload();
    // Runs the call on the server's own io context and blocks the test thread until it is done. An
    // exception from the call would come out of get() and fail the test.
    const http::Response relayed =
        asio::co_spawn(server_->io(), http::call_in_process(router_, std::move(request)),
                       asio::use_future)
            .get();
    EXPECT_EQ(json::parse(relayed.body()), (json{{"ok", true}, {"result", {{"slept", true}}}}));
    auto tokens = held_.snapshot();
    // One call came over the socket and one in process. The first client has closed its connection
    // by now, so its unfired token also shows that leaving after the answer cancels nothing.
    ASSERT_EQ(tokens.size(), 2u);
    for (const auto& token : tokens) EXPECT_FALSE(token.is_cancelled()) << "a finished call";

    // A client that leaves takes its call with it: the tool sees its token fire and ends.
    {
        test::RawClient client(server_->port());
        // Ten minutes is far beyond the test deadline, so this call can end in time only by being
        // cancelled.
        ASSERT_TRUE(
            client.send(test::raw_request("POST", "/api/tools/holds", AUTH, R"({"ms":600000})")));
        // The client must stay until the tool has recorded its token. If it left sooner, the
        // request might be dropped before the call began, and there would be no third token to
        // look at.
        ASSERT_TRUE(eventually([&] { return held_.snapshot().size() == 3; }));
    }
    tokens = held_.snapshot();
    EXPECT_TRUE(eventually([&] { return tokens[2].is_cancelled(); }));
    // A fired token alone would not show that the tool stopped. The count reaches 3 when its
    // coroutine has been left.
    EXPECT_TRUE(eventually([&] { return held_.ended == 3; }));
    EXPECT_EQ(send("GET", "/api/status").status, 200u) << "the agent keeps serving";
}

TEST_F(WebApi, PublicPagesAndPreflight) {
    // Both lists are empty, so no token is sent. The same card answers /mcpx and /panel.css below,
    // which merely resemble known paths, while /apix goes to the API although no slash follows
    // "/api".
    const Answer card = send("GET", "/", {}, {});
    EXPECT_EQ(card.status, 200u);
    EXPECT_NE(card.body.find("Version: 1.0.145"), std::string::npos);
    EXPECT_EQ(card.response["Cache-Control"], "no-cache");
    EXPECT_EQ(send("GET", "/mcpx", {}, {}).body, card.body);
    EXPECT_EQ(send("GET", "/panel.css", {}, {}).body, card.body);
    EXPECT_EQ(send("GET", "/apix", {}, {{"Authorization", std::string("Bearer ") + TOKEN}}).body,
              R"({"error":"not found","ok":false})")
        << "a path under /api is passed on to the API";

    // The connection is plain HTTP, yet the addresses in the reply start with https: the scheme is
    // taken from the forwarded header, as needed behind a proxy that ends TLS.
    const Answer metadata =
        send("GET", "/.well-known/oauth-protected-resource", {}, {{"x-forwarded-proto", "https"}});
    EXPECT_EQ(metadata.status, 200u);
    EXPECT_EQ(metadata.value(), json::parse(R"({"bearer_methods_supported":["header"],
        "resource":"https://localhost/mcp","resource_documentation":"https://localhost/panel/"})"));

    const Answer preflight = send("OPTIONS", "/desktop/anything", {}, {});
    EXPECT_EQ(preflight.status, 204u);
    EXPECT_EQ(preflight.response["Access-Control-Allow-Methods"], "GET, HEAD, OPTIONS");
    EXPECT_EQ(preflight.response["Access-Control-Max-Age"], "600");
    EXPECT_EQ(send("OPTIONS", "/panel/index.html", {}, {}).status, 401u) << "passed on";

    // The redirect adds the slash and keeps the query, so a grant in the address is not lost on
    // the way to the panel. Status 308 also keeps the request method.
    const Answer redirect = send("GET", "/panel?grant=abc", {}, {});
    EXPECT_EQ(redirect.status, 308u);
    EXPECT_EQ(redirect.response["Location"], "/panel/?grant=abc");
    EXPECT_EQ(send("GET", "/desktop", {}, {}).response["Location"], "/desktop/");
    EXPECT_EQ(send("GET", "/panel/panel.js?v=1", {}, {}).status, 200u);
    EXPECT_EQ(send("GET", "/desktop/", {}, {}).status, 200u);
    // The dots are not resolved into another path: the request gets the panel's plain text 404 and
    // not the card that other unknown public paths get.
    const Answer unknown = send("GET", "/panel/../panel.js", {}, {});
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, "not found");
}

TEST_F(WebApi, EvidenceRoutesServeScreenshotsActionsAndTheTimeline) {
    const auto evidence = dir_ / "pwout";
    std::filesystem::create_directories(evidence);
    test::write_file(evidence / "a.png", "PNG-A");
    // The capital extension keeps this file out of the list, which is therefore expected to hold
    // a.png alone.
    test::write_file(evidence / "b.PNG", "not listed");
    test::write_file(evidence / "actions.jsonl",
                     "{\"ts_ms\":5,\"kind\":\"click\"}\n{\"ts_ms\":7,\"kind\":\"type\"}\n");

    EXPECT_EQ(send("GET", "/api/browser/pwshots", {}, {}).status, 401u);
    const json shots = send("GET", "/api/browser/pwshots").value();
    ASSERT_EQ(shots["shots"].size(), 1u) << shots;
    EXPECT_EQ(shots["shots"][0]["name"], "a.png");
    // The size is in bytes: "PNG-A" has five.
    EXPECT_EQ(shots["shots"][0]["size"], 5);

    const Answer shot = send("GET", "/api/browser/pwshot?name=a.png");
    EXPECT_EQ(shot.status, 200u);
    EXPECT_EQ(shot.body, "PNG-A");
    EXPECT_EQ(shot.response["Content-Type"], "image/png");
    EXPECT_EQ(shot.response["Cache-Control"], "no-store");
    // The name is judged by its form before any file is looked for: actions.jsonl exists in the
    // folder and is still a bad name. The slash is refused both plain and percent-encoded. A
    // well-formed name without a file gets the other message, "no such shot".
    for (const char* name :
         {"", "..%2Fa.png", "../a.png", "a/b.png", "actions.jsonl", "a%20b.png"}) {
        const Answer refused = send("GET", std::string("/api/browser/pwshot?name=") + name);
        EXPECT_EQ(refused.status, 400u) << name;
        EXPECT_EQ(refused.body, "bad name") << name;
    }
    EXPECT_EQ(send("GET", "/api/browser/pwshot?name=missing.png").body, "no such shot");

    const json actions = send("GET", "/api/browser/actions").value();
    ASSERT_EQ(actions["actions"].size(), 2u);
    EXPECT_EQ(actions["actions"][0]["kind"], "type") << "newest first";

    // Of the actions at 5 and 7 only the later one is past 6, so one event comes back and the
    // cursor moves to 7, ready to be the next since_ms. A limit that is no number is passed over
    // and not refused.
    const json timeline = send("GET", "/api/operation?since_ms=6&limit=x").value();
    EXPECT_EQ(timeline["since_ms"], 6);
    EXPECT_EQ(timeline["cursor_ms"], 7);
    EXPECT_EQ(timeline["events"].size(), 1u);
    // Nothing is newer than 9, so the cursor stays at 9 instead of falling back to 7. A client
    // that keeps feeding it back does not see old events again.
    const json empty = send("GET", "/api/operation?since_ms=+9&limit=0").value();
    EXPECT_EQ(empty["events"], json::array());
    EXPECT_EQ(empty["cursor_ms"], 9);
}

TEST_F(WebApi, ReadRoutesReportWhatTheAgentKnows) {
    const json spec = send("GET", "/api/spec").value();
    ASSERT_TRUE(spec["plugins"].is_array());
    EXPECT_EQ(spec["plugins"].back()["name"], "web-test");
    EXPECT_EQ(spec["plugins"].back()["tools"][0]["name"], "tool_refusal");

    std::filesystem::create_directories(dir_ / "logs");
    // One byte more than 64 KiB (65,536), so the reply has to cut it. The size below shows exactly
    // one byte gone.
    test::write_file(dir_ / "logs" / "agent.log", std::string(65'537, 'a'));
    test::write_file(dir_ / "logs" / "mcp_diag.log", "bad \xff utf8");
    const json logs = send("GET", "/api/logs").value();
    EXPECT_EQ(logs["logs"][0]["log"].get<std::string>().size(), 65'536u);
    EXPECT_EQ(logs["logs"][1]["present"], false);
    // The file exists, but its bytes are not valid UTF-8: it is reported as not present, with an
    // empty text, and the reply itself stays valid JSON.
    EXPECT_EQ(logs["logs"][2], json::parse(R"({"log":"","name":"mcp_diag.log","present":false})"));

    EXPECT_EQ(send("GET", "/api/sessions/abc.1").body,
              R"({"ok":false,"error":"invalid session id"})");
    EXPECT_EQ(send("GET", "/api/sessions/" + std::string(65, 'a')).status, 400u);
    // The segment after the id is ignored and the reply names the id alone. A well-formed id
    // without a log is no error: ok is true and found is false.
    const json missing = send("GET", "/api/sessions/term-0a1b-3/anything").value();
    EXPECT_EQ(
        missing,
        json::parse(R"({"events":[],"first_seq":0,"found":false,"id":"term-0a1b-3","ok":true})"));
    // A small log comes whole, with its length, its records in sequence order.
    std::filesystem::create_directories(dir_ / "sessions");
    // The records stand out of order on purpose. The session header is left out of the reply,
    // sequence 2 comes before 3, and the note without a number goes last. first_seq is 2, the
    // lowest number present.
    test::write_file(dir_ / "sessions" / "term-0a1b-4.jsonl",
                     R"({"createdAt":1,"id":"term-0a1b-4","type":"session","version":1})"
                     "\n"
                     R"({"seq":3,"ts":1,"ts_ms":1000,"kind":"output","text":"b"})"
                     "\n"
                     R"({"kind":"note"})"
                     "\n"
                     R"({"seq":2,"ts":1,"ts_ms":999,"kind":"command/start","command":"ls"})"
                     "\n");
    const Answer small = send("GET", "/api/sessions/term-0a1b-4");
    EXPECT_EQ(small.body,
              R"({"events":[{"command":"ls","kind":"command/start","seq":2,"ts":1,"ts_ms":999},)"
              R"({"kind":"output","seq":3,"text":"b","ts":1,"ts_ms":1000},{"kind":"note"}],)"
              R"("first_seq":2,"found":true,"id":"term-0a1b-4","ok":true})");
    EXPECT_EQ(std::string(small.response["Content-Length"]), std::to_string(small.body.size()));

    const json vitals = send("GET", "/api/vitals/history").value();
    EXPECT_EQ(vitals, json::parse(R"({"interval_secs":30,"ok":true,"samples":[],"span_secs":0})"));

    state_->events->publish_event(AgentEvent::ShellExec{"ls"});
    state_->events->publish_event(AgentEvent::ShellExec{"pwd"});
    // Leaving out the parameter, or giving one that is not a usable number, means "from the
    // start", so both events come back. With "+1", further down, just the event with sequence 2 is
    // left.
    for (const char* after : {"", "?after=abc", "?after=-1", "?after="}) {
        const json poll = send("GET", std::string("/api/events/poll") + after).value();
        EXPECT_EQ(poll["events"].size(), 2u) << after;
        EXPECT_EQ(poll["last_seq"], 2);
        EXPECT_EQ(poll["epoch"], state_->events->epoch());
    }
    EXPECT_EQ(send("GET", "/api/events/poll?after=+1").value()["events"].size(), 1u);

    const json boots = send("GET", "/api/boots").value();
    EXPECT_EQ(boots["summary"]["window_secs"], 86400);
}

TEST_F(WebApi, SessionRoutesRefuseWhatTheyCannotUse) {
    struct Case {
        std::string target;
        std::string body;
        std::string error;
    };
    // No session "nosuch" exists, so the message shows how far each request got. Fields are
    // checked first: a bad one is named, and "Session not found" appears once the fields pass. "
    // ai " gets that far because it is trimmed, while "Human" does not, so case matters.
    const std::vector<Case> cases = {
        {"/api/sessions/nosuch/control", "", "invalid JSON"},
        {"/api/sessions/nosuch/control", "{", "invalid JSON"},
        {"/api/sessions/nosuch/control", R"({"holder":"Human"})",
         R"(holder must be "human" or "ai", got Human)"},
        {"/api/sessions/nosuch/control", R"({"goal":null})",
         "goal must be a string (empty clears it)"},
        {"/api/sessions/nosuch/control", R"({"approval_required":"yes"})",
         R"(provide holder ("human"|"ai"), approval_required (bool) and/or goal (string))"},
        {"/api/sessions/nosuch/control", R"({"holder":" ai ","goal":"x"})",
         "Session not found: nosuch"},
        {"/api/sessions/nosuch/approval", "{}", "id is required"},
        {"/api/sessions/nosuch/approval", R"({"id":"ap-1","approve":false})",
         "Session not found: nosuch"},
        {"/api/sessions/nosuch/approval", R"({"id":"ap-1"})",
         "approve is required (true or false)"},
        {"/api/sessions/nosuch/grants", R"({"all":"yes"})", "provide grant (a word) or all (true)"},
        {"/api/sessions/nosuch/grants", R"({"all":true})", "Session not found: nosuch"},
    };
    for (const auto& c : cases) {
        const Answer answer = send("POST", c.target, c.body);
        EXPECT_EQ(answer.status, 400u) << c.target << " " << c.body;
        // The extra parentheses are for the macro: the preprocessor does not treat braces as
        // grouping, so it would split the argument at the commas inside them.
        EXPECT_EQ(answer.value(),
                  (json{{"code", "invalid_params"}, {"error", c.error}, {"ok", false}}))
            << c.target << " " << c.body;
    }
    // The form of the id is checked ahead of the body: {} would otherwise be refused for lacking a
    // field. This refusal also has no "code".
    EXPECT_EQ(send("POST", "/api/sessions/a.b/control", "{}").body,
              R"({"ok":false,"error":"invalid session id"})");
}

// Follows one session through the operator's controls: a node client opens it over MCP and meets
// the human hold, then the test approves a command, takes the grant back and finds the steps in
// the session's log. The later requests use the id the script printed, so their order matters.
TEST_F(WebApi, OperatorSteersASessionOpenedOverMcp) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    if (!test::node_peers_installed()) GTEST_FAIL() << "node peers missing: run scripts/setup.sh";
    const json out =
        test::last_json_line(test::run_node_script("web_session.mjs", {base_url(), TOKEN}));
    ASSERT_FALSE(out.contains("fatal")) << out;
    EXPECT_EQ(out["controlStatus"], 200);
    const std::string id = out["id"];
    EXPECT_EQ(out["control"], (json{{"approval_required", nullptr},
                                    {"goal", "check the disk"},
                                    {"held_by_human", true},
                                    {"id", id},
                                    {"ok", true}}));
    EXPECT_TRUE(out["execute"]["isError"].get<bool>()) << out["execute"];
    EXPECT_NE(out["execute"]["text"].get<std::string>().find("A human holds this session"),
              std::string::npos);

    // A command whose asker stopped waiting: approving it with a grant leaves a one-time permit.
    state_->sessions.with_entry(id, [&](terminal::SessionEntry& e) {
        // Planted straight into the session entry, as no MCP call is waiting for this decision.
        // With nobody there to take the approval, it has to be kept as a permit.
        e.pending_approval =
            terminal::PendingApprovalState{"ap-1-1", "ls -la", state_->sessions.now(), true,
                                           terminal::ApprovalDecision::Undecided};
    });
    const json approval = send("POST", "/api/sessions/" + id + "/approval",
                               R"({"id":"ap-1-1","approve":true,"grant":true})")
                              .value();
    // The grant covers the command's first word, so "ls -la" yields "ls". The permit read below is
    // narrower: it holds the approval id with the full command.
    EXPECT_EQ(approval,
              (json{{"approval_grants", {"ls"}}, {"decided", true}, {"id", id}, {"ok", true}}));
    std::vector<std::pair<std::string, std::string>> permits;
    // Copies the permits out inside the callback, so the comparison afterwards does not touch the
    // entry itself.
    state_->sessions.with_entry(id,
                                [&](terminal::SessionEntry& e) { permits = e.approval_permits; });
    EXPECT_EQ(permits, (std::vector<std::pair<std::string, std::string>>{{"ap-1-1", "ls -la"}}));
    // Posting a word to this route withdraws its grant: the word is trimmed to "ls", the grant
    // just made, and the list comes back empty.
    EXPECT_EQ(send("POST", "/api/sessions/" + id + "/grants", R"({"grant":" ls "})")
                  .value()["approval_grants"],
              json::array());

    const json detail = send("GET", "/api/sessions/" + id).value();
    EXPECT_EQ(detail["found"], true);
    std::vector<std::string> kinds;
    // value() with a default lets a record without a kind pass as an empty string instead of
    // throwing.
    for (const auto& record : detail["events"]) kinds.push_back(record.value("kind", ""));
    for (const char* kind : {"control", "goal", "approval"})
        EXPECT_NE(std::ranges::find(kinds, kind), kinds.end()) << kind << " in " << detail;
    const json listed = send("GET", "/api/sessions").value();
    EXPECT_NE(listed.dump().find(id), std::string::npos);

    // Closes the session through the same API, so the shell is not left running at the end of the
    // test.
    EXPECT_EQ(
        send("POST", "/api/tools/terminal_close", json{{"session_id", id}}.dump()).value()["ok"],
        true);
}

TEST_F(WebApi, EventStreamsOpenWithEpochAndPingAndCarryWhatIsPublished) {
    test::RawClient events(server_->port());
    ASSERT_TRUE(events.send(test::raw_request("GET", "/api/events", AUTH)));
    ASSERT_TRUE(events.read_header());
    EXPECT_EQ(events.header()["Content-Type"], "text/event-stream");
    EXPECT_EQ(events.header()["Cache-Control"], "no-cache");
    ASSERT_TRUE(events.read_until(
        [](const std::string& b) { return b.find(": ping\n\n") != std::string::npos; }));
    // Compares the very start of the stream: the epoch must come first and the ping right after
    // it, with nothing in between.
    EXPECT_TRUE(events.body().starts_with(
        "data: {\"v\":1,\"epoch\":" + std::to_string(state_->events->epoch()) + "}\n\n" +
        ": ping\n\n"))
        << events.body();

    test::RawClient term(server_->port());
    ASSERT_TRUE(term.send(test::raw_request("GET", "/api/events/term", AUTH)));
    ASSERT_TRUE(term.read_header());
    ASSERT_TRUE(term.read_until(
        [](const std::string& b) { return b.find(": ping\n\n") != std::string::npos; }));
    // An exact comparison, which holds because nothing has been published yet. It has to stay
    // above the publishing below.
    EXPECT_EQ(term.body(), ": ping\n\n") << "no epoch chunk on the notification stream";

    const auto seq = state_->events->publish_event(AgentEvent::ShellExec{"ls"});
    state_->events->publish_notification(json{{"ev", "playwright-changed"}});
    const std::string item = "\"seq\":" + std::to_string(seq) + ",\"v\":1}\n\n";
    ASSERT_TRUE(events.read_until([&](const std::string& b) {
        return b.find(item) != std::string::npos;
    })) << events.body();
    // The notification was published with "ev" alone; the stream adds "v":1 to it.
    const std::string note = "data: {\"ev\":\"playwright-changed\",\"v\":1}\n\n";
    ASSERT_TRUE(term.read_until([&](const std::string& b) {
        return b.find(note) != std::string::npos;
    })) << term.body();
    // Sent for the flush that send() does after a reply; any public path would do, and this one
    // gets the card. Both streams are still open here, so the next check shows that a stream is
    // logged when it opens and not when it ends.
    EXPECT_EQ(send("GET", "/access-log-flush", {}, {}).status, 200u);
    EXPECT_NE(access_log().find("GET /api/events 200 "), std::string::npos);
}

TEST_F(WebApi, At64ViewersTheNextIsTurnedAwayUntilOneLeaves) {
    // The counter is not part of the fixture, so it is compared with its value at the start and
    // not with zero.
    const int before = sse_viewers().load();
    EXPECT_EQ(send("GET", "/api/events", {}, {{"Authorization", "Bearer nope"}}).status, 401u);
    EXPECT_EQ(sse_viewers().load(), before) << "a refused viewer takes no slot";

    std::vector<std::unique_ptr<test::RawClient>> viewers;
    // Alternates between the two streams, because they share one limit. The clients are kept in
    // the vector, as a closed connection would give its slot back.
    for (int i = 0; i < SSE_MAX_VIEWERS; ++i) {
        auto viewer = std::make_unique<test::RawClient>(server_->port());
        ASSERT_TRUE(viewer->send(
            test::raw_request("GET", i % 2 ? "/api/events" : "/api/events/term", AUTH)));
        ASSERT_TRUE(viewer->read_header());
        ASSERT_EQ(viewer->header().result_int(), 200u) << i;
        viewers.push_back(std::move(viewer));
    }
    const Answer turned_away = send("GET", "/api/events/term");
    EXPECT_EQ(turned_away.status, 503u);
    // The delimiter "json" is needed: the text contains a closing parenthesis followed by a quote,
    // which would end a plain raw string.
    EXPECT_EQ(turned_away.body, R"json({"error":"too many SSE viewers (max 64)","ok":false})json");

    // Destroys the last client and so closes its connection. The server notices that in its own
    // time, hence the repeated tries below; each refused try closes its own connection before the
    // next.
    viewers.pop_back();
    unsigned status = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (status != 200 && std::chrono::steady_clock::now() < until) {
        test::RawClient again(server_->port());
        ASSERT_TRUE(again.send(test::raw_request("GET", "/api/events", AUTH)));
        ASSERT_TRUE(again.read_header());
        status = again.header().result_int();
        if (status != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200u) << "a freed slot serves again";
}

TEST_F(WebApi, SettingsChangeAtOnceUnlessTheyCannotBeSaved) {
    const json initial = send("GET", "/api/settings").value();
    EXPECT_EQ(initial, json::parse(R"({"buffer_mb":8,"console_url":null,"memory_bytes":0,
        "memory_entries":0,"memory_max_bytes_mb":64,"memory_max_entries":10000,
        "memory_retention_days":null,"ok":true,"tunnel_configured":false,"tunnel_running":false})"));

    const auto config_path = dir_ / "etc" / "config.yaml";
    // Saving needs a path, so it is set before the first PUT. The etc folder does not exist yet,
    // and the file is read back from there further down.
    state_->shared_config.set_config_path(config_path);
    struct Case {
        std::string body;
        std::string key;
        json expected;
    };
    // The cases run in order on one state, and some lean on the one before: "8" and 8.0 are
    // ignored for buffer_mb, so it keeps the 64 left by the capped 500. Retention does take
    // numbers in text. The last case asks for 2^50 MB and gets 2^44 - 1, the most whose size in
    // bytes still fits 64 bits.
    const std::vector<Case> cases = {
        {R"({"buffer_mb":0})", "buffer_mb", 1},
        {R"({"buffer_mb":500})", "buffer_mb", 64},
        {R"({"buffer_mb":"8"})", "buffer_mb", 64},
        {R"({"buffer_mb":8.0})", "buffer_mb", 64},
        {R"({"memory_retention_days":"30"})", "memory_retention_days", 30},
        {R"({"memory_retention_days":0})", "memory_retention_days", nullptr},
        {R"({"memory_retention_days":" +7 "})", "memory_retention_days", 7},
        {R"({"memory_retention_days":"-5"})", "memory_retention_days", nullptr},
        {R"({"memory_max_entries":0})", "memory_max_entries", 1},
        {R"({"memory_max_bytes_mb":2})", "memory_max_bytes_mb", 2},
        {R"({"memory_max_bytes_mb":1125899906842624})", "memory_max_bytes_mb", (1ull << 44) - 1},
    };
    for (const auto& c : cases) {
        const json reply = send("PUT", "/api/settings", c.body).value();
        EXPECT_EQ(reply[c.key], c.expected) << c.body << " -> " << reply;
        EXPECT_FALSE(reply.contains("saved")) << reply;
    }
    // The running cap is in bytes and the setting in MB: 64 becomes 67,108,864. It has changed
    // without a restart.
    EXPECT_EQ(state_->output_buffer_cap->load(), 64u * 1024 * 1024);
    const std::string saved = test::read_file(config_path);
    EXPECT_NE(saved.find("max_entries: 1"), std::string::npos) << saved;

    EXPECT_EQ(send("PUT", "/api/settings", R"({"console_url":" https://c.example "})").status,
              200u);
    EXPECT_EQ(server_config_snapshot(state_->shared_config).platform.console_url,
              "https://c.example");
    send("PUT", "/api/settings", R"({"console_url":null})");
    EXPECT_EQ(server_config_snapshot(state_->shared_config).platform.console_url, std::nullopt);

    const Answer bad = send("PUT", "/api/settings", "{");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_TRUE(bad.value()["error"].get<std::string>().starts_with("invalid JSON: ")) << bad.body;

    // A configuration that cannot be written: the request fails, naming the file, and neither
    // the running values nor the configuration change.
    test::write_file(dir_ / "not-a-folder", "");
    // The parent of this path is a regular file, so neither the folder nor the file can be
    // created, whatever rights the test runs with.
    const auto blocked = dir_ / "not-a-folder" / "config.yaml";
    state_->shared_config.set_config_path(blocked);
    for (const char* body : {R"({"buffer_mb":16})", R"({"memory_max_entries":7})"}) {
        const Answer unsaved = send("PUT", "/api/settings", body);
        EXPECT_EQ(unsaved.status, 500u) << body;
        EXPECT_EQ(unsaved.value()["ok"], false) << unsaved.body;
        EXPECT_EQ(unsaved.value().value("code", ""), "internal") << unsaved.body;
        EXPECT_TRUE(unsaved.value()
                        .value("error", "")
                        .starts_with("the settings were NOT changed: failed to persist config to " +
                                     blocked.string()))
            << unsaved.body;
    }
    // Checked in three places, the running cap, the reply of the API and the configuration
    // snapshot, because a half-undone change could leave them apart.
    EXPECT_EQ(state_->output_buffer_cap->load(), 64u * 1024 * 1024);
    const json after = send("GET", "/api/settings").value();
    EXPECT_EQ(after["buffer_mb"], 64);
    EXPECT_EQ(after["memory_max_entries"], 1);
    EXPECT_EQ(server_config_snapshot(state_->shared_config).terminal.buffer_mb, 64u);
}

TEST_F(WebApi, WatchesAreAddedProbedAndRemoved) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. Nothing here accepts, but the kernel completes
    // connections to a listening socket by itself, and that is enough for the TCP probe to
    // succeed.
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = listener.local_endpoint().port();

    struct Case {
        std::string body;
        json expected;
    };
    // A port given as text counts as missing and is not converted, unlike the retention setting.
    // Numbers outside the port range get their own message, without a code.
    const std::vector<Case> refusals = {
        {R"({"host":"nas","port":"22"})",
         {{"code", "invalid_params"},
          {"error", "a port is required (22 for SSH, 80 for a web UI, …)"},
          {"ok", false}}},
        {R"({"host":"nas","port":0})", {{"error", "0 is not a port"}, {"ok", false}}},
        {R"({"host":"nas","port":70000})", {{"error", "70000 is not a port"}, {"ok", false}}},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(send("POST", "/api/monitors/add", c.body).value(), c.expected) << c.body;
    const json not_json = send("POST", "/api/monitors/add", "{").value();
    EXPECT_FALSE(not_json.contains("code"));
    EXPECT_TRUE(not_json["error"].get<std::string>().starts_with("invalid JSON body: "));
    EXPECT_EQ(send("POST", "/api/monitors/remove", "{").value(),
              (json{{"code", "invalid_params"}, {"error", "an id is required"}, {"ok", false}}));
    EXPECT_EQ(send("POST", "/api/monitors/probe", R"({"id":"x:1"})").value()["error"],
              "not watching x:1");

    const json added = send("POST", "/api/monitors/add",
                            json{{"host", "127.0.0.1"}, {"port", port}, {"path", "status"}}.dump())
                           .value();
    EXPECT_EQ(added["target"]["path"], "/status");
    // Same host and port as the watch before, but without a path. It is a watch of its own, so two
    // targets are listed later, and its id is just host and port.
    const json tcp =
        send("POST", "/api/monitors/add", json{{"host", "127.0.0.1"}, {"port", port}}.dump())
            .value();
    const std::string id = tcp["target"]["id"];
    EXPECT_EQ(id, "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "monitors.json"));

    const json probe = send("POST", "/api/monitors/probe", json{{"id", id}}.dump()).value();
    EXPECT_EQ(probe["ok"], true);
    EXPECT_EQ(probe["probe"]["ok"], true) << probe;
    EXPECT_EQ(probe["summary"]["probes"], 1);
    const json listed = send("GET", "/api/monitors").value();
    EXPECT_EQ(listed["targets"].size(), 2u);
    EXPECT_EQ(listed["interval_secs"], 15);

    // A watch list that cannot be written: the change is not made and the reply says why.
    std::filesystem::remove(dir_ / "monitors.json");
    // A folder now stands where the file belongs, and the entry inside keeps it from being
    // replaced as an empty folder could be. The write must fail.
    std::filesystem::create_directories(dir_ / "monitors.json" / "blocker");
    // Stops at the opening parenthesis, since what follows is the system's reason and differs
    // between platforms.
    const std::string not_saved =
        "the watch list was NOT changed: " + (dir_ / "monitors.json").string() +
        " could not be written (";
    for (const auto& [route, body] :
         {std::pair{"/api/monitors/remove", json{{"id", id}}},
          std::pair{"/api/monitors/add", json{{"host", "127.0.0.2"}, {"port", port}}}}) {
        const json refused = send("POST", route, body.dump()).value();
        EXPECT_EQ(refused["ok"], false) << refused;
        EXPECT_EQ(refused.value("code", ""), "internal") << refused;
        EXPECT_TRUE(refused.value("error", "").starts_with(not_saved)) << refused;
    }
    EXPECT_EQ(send("GET", "/api/monitors").value()["targets"].size(), 2u);
}

TEST_F(WebApi, MarkExitRecordsOneCleanExit) {
    // An empty body is accepted and means the reason "stop". With no run on record there is
    // nothing to mark, which is reported through "marked" and not as an error.
    EXPECT_EQ(send("POST", "/api/run/mark-exit", "").value(),
              (json{{"marked", false}, {"ok", true}, {"reason", "stop"}}))
        << "no run on record";
    ASSERT_TRUE(write_run_state(
        dir_.path(), RunState{.started = 1, .last = 1, .exited = false, .reason = std::nullopt}));
    // A blank reason is kept as sent: it is neither trimmed nor replaced by "stop".
    EXPECT_EQ(send("POST", "/api/run/mark-exit", R"({"reason":"  "})").value(),
              (json{{"marked", true}, {"ok", true}, {"reason", "  "}}));
    EXPECT_TRUE(send("POST", "/api/run/mark-exit", "not json").value()["error"].is_string());

    // A body that does not read as JSON is refused and marks nothing.
    ASSERT_TRUE(write_run_state(
        dir_.path(), RunState{.started = 2, .last = 2, .exited = false, .reason = std::nullopt}));
    EXPECT_EQ(send("POST", "/api/run/mark-exit", "{reason").value()["ok"], false);
    EXPECT_EQ(read_run_state(dir_.path())->exited, false);

    // A run state that can be read but not replaced: the exit is not taken for recorded.
    const auto staged = dir_ / "logs" / "run-state.txt.tmp";
    std::filesystem::create_directories(staged / "blocker");
    const json refused = send("POST", "/api/run/mark-exit", "").value();
    EXPECT_EQ(refused["ok"], false) << refused;
    EXPECT_EQ(refused.value("code", ""), "internal") << refused;
    EXPECT_TRUE(
        refused.value("error", "")
            .starts_with("the clean exit was NOT recorded: write " + staged.string() + ": "))
        << refused;
    EXPECT_EQ(read_run_state(dir_.path())->exited, false);
}

TEST_F(WebApi, PlaywrightStatusStartAndStop) {
    // Subscribed before the first request, so the change published during the test is waiting when
    // it is read at the end.
    auto notes = state_->events->subscribe_notifications();
    // Never run: the acceptor is used through blocking calls, and the child merely needs an
    // executor to be created with.
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor outside(io);
    outside.open(asio::ip::tcp::v4(), ec);
    // As the agent binds it: connections of an earlier test that linger closed on the port do
    // not keep it.
    if (!ec) outside.set_option(asio::socket_base::reuse_address(true), ec);
    // Bound but not yet listening: the port is held so that no other program can answer on it,
    // while connections to it are refused. The listen() further down turns the same socket into a
    // Playwright started by someone else.
    if (!ec) outside.bind({asio::ip::address_v4::loopback(), PLAYWRIGHT_PORT}, ec);
    if (ec) GTEST_SKIP() << "port 9229 is taken on this machine";

    // A child that has exited, with nothing on the port: reported once, then forgotten.
    {
        platform::SpawnOptions gone;
        gone.program = "true";
        auto child = platform::AsyncChild::spawn(io.get_executor(), gone);
        ASSERT_TRUE(child);
        // Gives the program time to exit, so that the first status request finds a child that is
        // already gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The child belongs to the state shared with the server, so it is set under its mutex. The
        // block ends before the first request, which lets the lock go in time.
        std::lock_guard lock(state_->playwright->mutex);
        state_->playwright->child = PlaywrightChild{
            .process = std::move(*child), .stdin_pipe = {}, .started_at = 5, .stderr_tail = {}};
    }
    // The first request reports the exit and drops the child; the second finds none and shows no
    // error. Asking twice is the point of the test, so the two must stay separate requests.
    EXPECT_EQ(send("GET", "/api/plugins/status").value()["playwright"],
              (json{{"error", "child exited"}, {"running", false}}));
    EXPECT_EQ(send("GET", "/api/plugins/status").value()["playwright"], (json{{"running", false}}));

    outside.listen();
    EXPECT_EQ(send("GET", "/api/plugins/status").value()["playwright"],
              (json{{"external", true}, {"healthy", true}, {"port", 9229}, {"running", true}}));
    // Start sees that the port already answers and launches nothing: the reply says
    // already_running and marks the process as external.
    EXPECT_EQ(
        send("POST", "/api/plugins/playwright/start").value(),
        (json{{"external", true}, {"ok", true}, {"port", 9229}, {"status", "already_running"}}));
    EXPECT_EQ(send("POST", "/api/plugins/playwright/stop").value(),
              (json{{"ok", true}, {"status", "stopped"}}));
    // Does not wait: the notification has to be in the queue by the time the stop request is
    // answered.
    const auto note = notes.try_recv();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(*note.value, (json{{"ev", "playwright-changed"}}));
}

TEST_F(WebApi, AnOversizedAccessLogIsMovedAsideFirst) {
    std::filesystem::create_directories(dir_ / "logs");
    // One byte over a million. The file is moved whole, so the .old file has the same size, and
    // the new log starts with this request's line and none of the old text.
    test::write_file(dir_ / "logs" / "access.log", std::string(1'000'001, 'x'));
    EXPECT_EQ(send("GET", "/api/status").status, 200u);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "logs" / "access.log.old"), 1'000'001u);
    // The failure message is cut to 80 characters, because a log that was not moved would print a
    // million of them.
    EXPECT_TRUE(access_log().starts_with("GET /api/status 200 ")) << access_log().substr(0, 80);
}

}  // namespace
}  // namespace tarnwick::web
