// The relay's job reader and answer writer, its URL rules, and serving jobs through an
// in-process router: limits, refusals, header filtering, the streams that are not relayed
// and the bound on a slow handler.
#include "remote/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "text/base64.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Unknown members of the object form are ignored, but a repeated member or header name, a null
// where an optional value may be left out, a header value that is no string, and text after the
// job are all refused. The array form goes by position: id, method, path, headers, body. The last
// two may be missing; a sixth element is refused.
TEST(RelayJob, ReadsTheObjectAndArrayFormsStrictly) {
    struct Case {
        const char* body;
        bool readable;
    };
    const Case cases[] = {
        {R"({"id":"j1","method":"GET","path":"/api/status"})", true},
        {R"({"id":"j1","method":"GET","path":"/x","extra":[1,2]})", true},
        {R"({"id":"j1","method":"GET","path":"/x","headers":{"a":"1"},"bodyB64":""} )", true},
        {R"(["j1","GET","/x"])", true},
        {R"(["j1","GET","/x",{"a":"b"},"aGk="])", true},
        {R"({"id":7,"method":"GET","path":"/x"})", false},
        {R"({"id":"j1","method":"GET"})", false},
        {R"({"id":"j1","id":"j2","method":"GET","path":"/x"})", false},
        {R"({"id":"j1","method":"GET","path":"/x","headers":{"a":"1","a":"2"}})", false},
        {R"({"id":"j1","method":"GET","path":"/x","headers":null})", false},
        {R"({"id":"j1","method":"GET","path":"/x","headers":{"a":1}})", false},
        {R"({"id":"j1","method":"GET","path":"/x","bodyB64":null})", false},
        {R"({"id":"j1","method":"GET","path":"/x"} junk)", false},
        {R"(["j1","GET"])", false},
        {R"(["j1","GET","/x",{},"",6])", false},
        {R"("job")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(read_job(c.body).has_value(), c.readable);
    }
    // Headers are held as a list of pairs and the body stays base64 text; decoding is left to
    // decode_relay_body.
    auto job = read_job(R"(["j1","GET","/x",{"a":"b"},"aGk="])");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->headers, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
    EXPECT_EQ(job->body_b64, "aGk=");
}

TEST(RelayJob, AnswersBodiesAndUrls) {
    EXPECT_EQ(write_answer({"j1", 204, {}, ""}),
              R"({"id":"j1","status":204,"headers":{},"bodyB64":""})");
    EXPECT_EQ(
        write_answer({"j2", 200, {{"content-type", "text/plain"}}, "aGk="}),
        R"({"id":"j2","status":200,"headers":{"content-type":"text/plain"},"bodyB64":"aGk="})");

    // Decoding is strict, and a fault yields an empty string, not the part before it. In "aGk="
    // three symbols carry 18 bits, of which "hi" uses 16; the last two must be zero. They are for
    // k (36, binary 100100) but not for l (37, binary 100101).
    EXPECT_EQ(decode_relay_body("aGk="), "hi");
    EXPECT_EQ(decode_relay_body("aGk"), "");    // unpadded
    EXPECT_EQ(decode_relay_body("aGl="), "");   // unused bits set
    EXPECT_EQ(decode_relay_body("a-k="), "");   // URL-safe alphabet
    EXPECT_EQ(decode_relay_body("aG k="), "");  // white space

    EXPECT_EQ(relay_base_url("https://relay.example/base///"), "https://relay.example/base");
    struct Case {
        const char* url;
        bool loopback;
    };
    const Case cases[] = {{"http://localhost:8080", true},
                          {"http://127.0.0.10", true},
                          {"http://[::1]:9", true},
                          {"http://LOCALHOST:8080", false},
                          {"https://relay.example", false}};
    for (const auto& c : cases) EXPECT_EQ(relay_is_loopback(c.url), c.loopback) << c.url;
}

/// Routes by path: /echo answers method, body and the "x-probe" header; /cookies two
/// Set-Cookie fields and one non-ASCII field; /huge a 9,000,000-byte body; /slow streams a
/// head and one piece, then never ends; /silent never answers.
asio::awaitable<void> router(http::HttpExchange& exchange) {
    const auto& request = exchange.request();
    const std::string target(request.target());
    http::Response response{bhttp::status::ok, 11};
    if (target == "/cookies") {
        // insert adds a field beside an existing one of the same name, where set would replace it;
        // the cookie test needs both fields to be present.
        response.insert(bhttp::field::set_cookie, "a=1");
        response.insert(bhttp::field::set_cookie, "b=2");
        response.insert("X-Accent", "caf\xc3\xa9");
    } else if (target == "/huge") {
        response.body() = std::string(9'000'000, 'h');
    } else if (target == "/slow" || target == "/silent") {
        if (target == "/slow") {
            http::ResponseHeader head;
            head.result(bhttp::status::accepted);
            head.version(11);
            co_await exchange.begin_stream(std::move(head));
            co_await exchange.stream_write("partial");
        }
        // The wait is far longer than the limits the tests pass, so these paths end by being
        // cancelled, and the timer's wait is where the cancellation takes hold.
        asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
    } else {
        // The last part counts the x-bad fields that arrived, so 0 shows the header was dropped
        // and not merely emptied.
        response.body() = std::string(request.method_string()) + "|" + request.body() + "|" +
                          std::string(request["x-probe"]) + "|" +
                          std::to_string(request.count("x-bad"));
    }
    // Sets Content-Length from the body, which is how the answer to /huge comes to say 9000000.
    response.prepare_payload();
    co_await exchange.respond(std::move(response));
}

RelayAnswer serve(Job job, std::chrono::steady_clock::duration limit = 5s) {
    // run() returns once no work is left, so a handler still waiting on its timer would hold this
    // call as well; the slow-handler test relies on that when it measures time. The handler and
    // the job are locals that outlive run(), so the coroutine may refer to them. get() rethrows
    // what serve_job threw.
    asio::io_context io;
    const http::HttpHandler handler = router;
    auto future = asio::co_spawn(io, serve_job(handler, job, limit), asio::use_future);
    io.run();
    return future.get();
}

std::string header_of(const RelayAnswer& answer, std::string_view name) {
    for (const auto& [n, v] : answer.headers) {
        if (n == name) return v;
    }
    return "<none>";
}

TEST(RelayServe, RebuildsTheRequestAndFiltersHeaders) {
    auto echo = serve({"j1",
                       "POST",
                       "/echo",
                       {{"X-Probe", "caf\xc3\xa9"}, {"X-Bad", "a\nb"}, {"bad name", "v"}},
                       base64_encode("payload")});
    EXPECT_EQ(echo.id, "j1");
    EXPECT_EQ(echo.status, 200u);
    EXPECT_EQ(decode_relay_body(echo.body_b64), "POST|payload|caf\xc3\xa9|0");

    // An undecodable body is served as an empty one.
    auto undecodable = serve({"j2", "POST", "/echo", {}, "not base64!"});
    EXPECT_EQ(decode_relay_body(undecodable.body_b64), "POST|||0");

    // Of two fields with the same name the later value remains: header_of returns the first match,
    // so "b=2" means that "a=1" is not ahead of it. The non-ASCII value is dropped from the
    // answer, although the same bytes passed in a request header above.
    auto cookies = serve({"j3", "GET", "/cookies", {}, ""});
    EXPECT_EQ(header_of(cookies, "set-cookie"), "b=2");
    EXPECT_EQ(header_of(cookies, "x-accent"), "<none>");
}

TEST(RelayServe, LimitsRefusalsAndStreams) {
    // 8 MiB is served; one byte more is refused unserved.
    auto at_limit =
        serve({"a", "PUT", "/echo", {}, base64_encode(std::string(RELAY_MAX_BODY, 'x'))});
    EXPECT_EQ(at_limit.status, 200u);
    auto over =
        serve({"b", "PUT", "/echo", {}, base64_encode(std::string(RELAY_MAX_BODY + 1, 'x'))});
    EXPECT_EQ(over.status, 413u);
    EXPECT_TRUE(over.headers.empty());
    EXPECT_EQ(over.body_b64, "");

    for (const Job& bad : {Job{"c", "", "/echo", {}, ""}, Job{"d", "GET", "/a b", {}, ""}}) {
        auto answer = serve(bad);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_TRUE(decode_relay_body(answer.body_b64)
                        .starts_with("relay: could not rebuild the request: "));
    }

    // A response body of 9,000,000 bytes is above 8 MiB (8,388,608), so it is left out while the
    // status and the original length still go back.
    auto huge = serve({"e", "GET", "/huge", {}, ""});
    EXPECT_EQ(huge.status, 200u);
    EXPECT_EQ(huge.body_b64, "");
    EXPECT_EQ(header_of(huge, "content-length"), "9000000");

    // The test router would echo these paths with 200, so 501 shows they are refused before it is
    // reached. The query string does not hide an event path.
    for (const char* path : {"/api/events", "/api/events/term?x=1", "/mcp"}) {
        auto stream = serve({"f", "GET", path, {}, ""});
        EXPECT_EQ(stream.status, 501u) << path;
        EXPECT_EQ(decode_relay_body(stream.body_b64), "relay: event streams are not relayed");
    }
}

// An overlong string is replaced by "" and the structure around it is kept, so the text still
// reads as a job and its id can be answered; cut() tells that this happened.
TEST(RelayPull, StringsOverTheBase64LimitAreDroppedAsTheyArrive) {
    const std::string at_limit(RELAY_MAX_BODY_B64, 'A');
    const std::string over(RELAY_MAX_BODY_B64 + 1, 'A');
    const struct {
        const char* name;
        std::string body;
        std::string kept;
        bool cut;
    } cases[] = {
        {"a small job", R"({"id":"j","method":"GET","path":"/x","bodyB64":"QQ=="})",
         R"({"id":"j","method":"GET","path":"/x","bodyB64":"QQ=="})", false},
        {"a body at the limit", R"({"id":"j","bodyB64":")" + at_limit + R"("})",
         R"({"id":"j","bodyB64":")" + at_limit + R"("})", false},
        {"a body over the limit", R"({"bodyB64":")" + over + R"(","id":"j"})",
         R"({"bodyB64":"","id":"j"})", true},
        {"escaped quotes and backslashes inside strings",
         R"({"id":"a\"b\\","x":")" + over + R"(\"","y":"\\"})",
         R"({"id":"a\"b\\","x":"","y":"\\"})", true},
        {"quotes outside strings are structure", R"(["j","GET","/x"])", R"(["j","GET","/x"])",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Small bodies a byte at a time, and in odd pieces; large ones as a transfer brings them.
        const std::size_t first = c.body.size() < 4096 ? 1 : 16 * 1024;
        // The piece sizes make chunk borders fall inside strings and, a byte at a time, between a
        // backslash and the character it escapes. The scan must therefore keep its state from one
        // append to the next.
        for (const std::size_t piece : {first, first * 7, c.body.size()}) {
            PullBody body(c.body.size() + 16);
            for (std::size_t at = 0; at < c.body.size(); at += piece) {
                ASSERT_TRUE(body.append(std::string_view(c.body).substr(at, piece)));
            }
            EXPECT_EQ(body.text(), c.kept);
            EXPECT_EQ(body.cut(), c.cut);
        }
    }
    // A job made only of small strings still has a limit.
    PullBody small_limit(8);
    // The array is 16 bytes long and the bound is 8, so append reports failure.
    EXPECT_FALSE(small_limit.append(R"(["j","GET","/x"])"));

    // The job read from what was kept is answered 413 without reaching the router.
    PullBody kept(1 << 20);
    ASSERT_TRUE(
        kept.append(R"({"id":"big","method":"GET","path":"/echo","bodyB64":")" + over + R"("})"));
    auto job = read_job(kept.text());
    ASSERT_TRUE(job) << job.error();
    // read_job sees just an empty body. Without this flag carried over by hand, the job would look
    // like an ordinary request without a body and be served.
    job->oversized = kept.cut();
    const auto answer = serve(*job);
    EXPECT_EQ(answer.id, "big");
    EXPECT_EQ(answer.status, 413u);
    EXPECT_TRUE(answer.headers.empty());
    EXPECT_EQ(answer.body_b64, "");
}

// /slow had sent its head and one piece when the limit ran out, so its own status and that piece
// are returned. /silent had sent nothing and gets a 504, whose text says 60 s whatever limit was
// passed.
TEST(RelayServe, ASlowHandlerIsAnsweredWithWhatItHad) {
    const auto started = std::chrono::steady_clock::now();
    auto slow = serve({"s", "GET", "/slow", {}, ""}, 200ms);
    EXPECT_EQ(slow.status, 202u);
    EXPECT_EQ(decode_relay_body(slow.body_b64), "partial");
    auto silent = serve({"t", "GET", "/silent", {}, ""}, 200ms);
    EXPECT_EQ(silent.status, 504u);
    EXPECT_EQ(decode_relay_body(silent.body_b64), "relay: no answer within 60 s");
    // The cancelled handlers did not hold the calls for their 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace tarnwick
