// The outgoing HTTP client against a loopback server: statuses and reasons, bodies kept,
// capped and streamed, uploads, redirects walked or reported, credentials kept with their
// origin across redirects, loopback hosts (international and fully qualified forms, IPv4-mapped
// addresses) reached directly whatever proxy the environment names, refusals made before any
// connection (credentials bound for plain http beyond loopback, headers and tokens that would
// inject lines), time-outs and cancellation.
#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <fstream>
#include <mutex>

#include "support/env.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/recording_proxy.h"
#include "support/temp_dir.h"

namespace tarnwick::http_client {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using test::TestServer;

/// Routes by path: /ok, /missing, /hop (302 to /ok), /see-other (303 to /echo), /big,
/// /slow, /echo (method, authorization and body).
asio::awaitable<void> site(http::HttpExchange& exchange) {
    const auto& request = exchange.request();
    const std::string target(request.target());
    http::Response response{bhttp::status::ok, request.version()};
    if (target == "/ok") {
        response.set("X-Thing", "one");
        response.body() = "hello";
    } else if (target == "/missing") {
        response.result(bhttp::status::not_found);
    } else if (target == "/hop") {
        response.result(bhttp::status::found);
        response.set(bhttp::field::location, "/ok");
    } else if (target == "/see-other") {
        response.result(bhttp::status::see_other);
        response.set(bhttp::field::location, "/echo");
    } else if (target == "/big") {
        // 1 << 20 is 1048576 bytes, far over the 1000-byte cap and the exact total that the
        // streaming tests count.
        response.body() = std::string(1 << 20, 'b');
    } else if (target == "/slow") {
        // One second is well past the 200 ms time-out used against this path. The timer waits on
        // the coroutine's own executor, so it suspends this exchange without blocking a thread.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    } else {
        // A request without an Authorization header gives an empty middle field, so a bare GET is
        // echoed as `GET||`.
        response.body() = std::string(request.method_string()) + "|" +
                          std::string(request[bhttp::field::authorization]) + "|" + request.body();
    }
    // Sets the length headers from the body, so it has to follow every change to the body.
    response.prepare_payload();
    co_await exchange.respond(std::move(response));
}

/// Proxy variables set for the life of a test, removed again however it ends.
class ProxyVariables {
  public:
    // Both spellings of the exemption list are cleared, because an inherited one naming loopback
    // would keep requests off the proxy and the tests would prove nothing about the client.
    explicit ProxyVariables(const std::string& proxy) {
        for (const char* name : NAMES) test::set_env(name, proxy);
        test::unset_env("no_proxy");
        test::unset_env("NO_PROXY");
    }
    // The variables are removed, not put back to what they held before the test.
    ~ProxyVariables() {
        for (const char* name : NAMES) test::unset_env(name);
    }
    // A copy would clear the variables in its own destructor while the original still counted on
    // them.
    ProxyVariables(const ProxyVariables&) = delete;
    ProxyVariables& operator=(const ProxyVariables&) = delete;

  private:
    static constexpr const char* NAMES[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY"};
};

// gtest builds a new fixture for each test, so each one has its own server, with the port that
// `url` writes into the address.
class HttpClient : public ::testing::Test {
  protected:
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
    }
    TestServer server_{site};
};

TEST_F(HttpClient, AnswersCarryStatusReasonHeadersAndBody) {
    auto ok = perform({.url = url("/ok")});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->reason, "OK");
    EXPECT_EQ(ok->body, "hello");
    // The site sends `X-Thing`; asking in lower case shows that header lookup ignores case.
    EXPECT_EQ(ok->header("x-thing"), "one");

    auto missing = perform({.url = url("/missing")});
    // An HTTP error status is still an answer: the call succeeds and the status carries the news.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->reason, "Not Found");
}

TEST_F(HttpClient, RedirectsAreReportedUnlessFollowed) {
    auto reported = perform({.url = url("/hop")});
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->status, 302);
    // The server sent the relative `/ok`; the client reports it resolved against the URL of the
    // request.
    EXPECT_EQ(reported->redirect_url, url("/ok"));

    auto followed = perform({.url = url("/hop"), .follow_redirects = true});
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "hello");
    EXPECT_EQ(followed->effective_url, url("/ok"));

    // A POST answered 303 goes on as a GET without its body.
    auto after_post = perform(
        {.method = "POST", .url = url("/see-other"), .body = "data", .follow_redirects = true});
    ASSERT_TRUE(after_post);
    // The echo has three fields: the method is now GET, and the authorization and body are both
    // empty.
    EXPECT_EQ(after_post->body, "GET||");

    // With zero redirects allowed the first hop is already one too many, and this is an error, not
    // a reported 302.
    auto capped = perform({.url = url("/hop"), .follow_redirects = true, .max_redirects = 0});
    ASSERT_FALSE(capped);
    EXPECT_NE(capped.error().message.find("too many redirects"), std::string::npos);
}

TEST_F(HttpClient, BodiesAreSentFromTextOrFileWithTheToken) {
    auto posted =
        perform({.method = "POST", .url = url("/echo"), .body = "abc", .bearer_token = "t0k"});
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, "POST|Bearer t0k|abc");

    test::TempDir dir;
    const auto file = dir.path() / "upload.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the client opens it.
    std::ofstream(file, std::ios::binary) << std::string(300000, 'u');
    auto put = perform({.method = "PUT", .url = url("/echo"), .body_file = file});
    ASSERT_TRUE(put);
    EXPECT_EQ(put->body, "PUT||" + std::string(300000, 'u'));
}

TEST_F(HttpClient, BodiesAreCappedOrStreamed) {
    // Reaching the cap is no failure: the call succeeds, keeps exactly the first 1000 bytes and
    // sets `truncated`.
    auto capped = perform({.url = url("/big"), .max_body_bytes = 1000});
    ASSERT_TRUE(capped) << capped.error().message;
    EXPECT_TRUE(capped->truncated);
    EXPECT_EQ(capped->body.size(), 1000u);

    std::size_t seen = 0;
    // The pieces may come in any sizes, so only their sum is checked. With a callback the answer's
    // own body stays empty.
    auto streamed = perform({.url = url("/big"), .on_body = [&](std::string_view chunk) {
                                 seen += chunk.size();
                                 return true;
                             }});
    ASSERT_TRUE(streamed);
    EXPECT_EQ(seen, std::size_t{1} << 20);
    EXPECT_TRUE(streamed->body.empty());

    // Returning false ends the transfer. By default that is an `Aborted` error; with `stop_is_ok`
    // the same stop counts as success.
    auto stop = [](std::string_view) { return false; };
    auto stopped = perform({.url = url("/big"), .on_body = stop});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::Aborted);
    auto stopped_ok = perform({.url = url("/big"), .on_body = stop, .stop_is_ok = true});
    EXPECT_TRUE(stopped_ok);

    // A head refused by its status ends the transfer before any body byte is read.
    std::vector<long> heads;
    // The counter still holds the total of the streamed request above, and the lambda below adds
    // to it.
    seen = 0;
    auto count = [&](std::string_view chunk) {
        seen += chunk.size();
        return true;
    };
    // Returning false here turns the body down but does not make the call fail, so the 404 and the
    // 302 below still come back as answers.
    auto only_ok = [&](long status) {
        heads.push_back(status);
        return status == 200;
    };
    for (const char* path : {"/missing", "/hop", "/big"}) {
        auto answered = perform({.url = url(path), .on_body = count, .on_head = only_ok});
        ASSERT_TRUE(answered) << path << ": " << answered.error().message;
        if (std::string_view(path) == "/hop") {
            // The redirect target is reported even though the head was refused.
            EXPECT_EQ(answered->redirect_url, url("/ok"));
        }
    }
    EXPECT_EQ(heads, (std::vector<long>{404, 302, 200}));
    // Of the three requests only `/big` was accepted, so the total is exactly its 1048576 bytes.
    EXPECT_EQ(seen, std::size_t{1} << 20);
}

TEST_F(HttpClient, FailuresHaveTheirKinds) {
    auto slow = perform({.url = url("/slow"), .timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, ErrorKind::Timeout);

    CancellationToken cancel;
    // Cancelled before the call, so the request must end as `Aborted` whichever stage it would
    // have reached.
    cancel.cancel();
    auto cancelled = perform({.url = url("/slow"), .cancel = cancel});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::Aborted);

    // A token never goes to a plain-http host that is not loopback: refused unsent.
    auto refused = perform({.url = "http://device.invalid/x", .bearer_token = "t"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Refused);

    // Well formed, but not a web scheme: it counts as an invalid URL, not as a refusal.
    auto not_web = perform({.url = "file:///etc/passwd"});
    ASSERT_FALSE(not_web);
    EXPECT_EQ(not_web.error().kind, ErrorKind::InvalidUrl);
    EXPECT_FALSE(perform({.url = "no scheme"}));
}

TEST(HttpClientCredentials, TravelOnlyOverHttpsOrToLoopbackAndAreRefusedOnceLogged) {
    // Every plain-http request to another host goes through the proxy, which shows what was
    // sent; a refused request never reaches it.
    test::RecordingProxy proxy(bhttp::status::ok);
    // The URLs in the table are all plain http, so this one variable is enough to route them.
    test::set_env("http_proxy", proxy.url());
    test::unset_env("no_proxy");
    test::LogCapture log("http");
    // `sent` says whether the proxy should see the request. A credential may be a token, a header
    // known to carry one, or a body the caller marks with `carries_credential`; an ordinary header
    // such as `X-Trace` does not count.
    const struct {
        const char* name;
        Request request;
        bool sent;
    } cases[] = {
        {"no credential", {.url = "http://console.test/a"}, true},
        {"a bearer token", {.url = "http://console.test/b", .bearer_token = "t"}, false},
        {"a credential body",
         {.method = "POST",
          .url = "http://console.test/c",
          .body = "{}",
          .carries_credential = true},
         false},
        {"an authorization header",
         {.url = "http://console.test/d", .headers = {{"Authorization", "Basic eDp5"}}},
         false},
        {"an api key header",
         {.url = "http://other.test/e", .headers = {{"X-Api-Key", "k"}}},
         false},
        {"a header that is no credential",
         {.url = "http://console.test/f", .headers = {{"X-Trace", "1"}}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = perform(c.request);
        if (c.sent) {
            EXPECT_TRUE(answer) << answer.error().message;
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().kind, ErrorKind::Refused);
            // The kind alone would not tell this refusal from one made for another reason, so the
            // message has to quote the rule.
            EXPECT_NE(answer.error().message.find(CREDENTIAL_RULE), std::string::npos)
                << answer.error().message;
        }
    }
    test::unset_env("http_proxy");
    // Paths `/a` and `/f` are the two rows marked as sent, in table order. Requests through a
    // proxy carry the full URL in their request line, unlike the plain `/y` a directly reached
    // server notes in the token test.
    EXPECT_EQ(proxy.seen(), (std::vector<std::string>{"GET http://console.test/a ",
                                                      "GET http://console.test/f "}));
    // One line per host, however often its sends are refused.
    std::vector<std::string> expected;
    // Four sends were refused, three to console.test and one to other.test, which gives two lines
    // in the order of each host's first refusal.
    for (const char* host : {"console.test", "other.test"}) {
        expected.push_back(std::string("[tarnwick-agent] http: not sending a credential to ") +
                           host + " over plain http — " + std::string(CREDENTIAL_RULE));
    }
    EXPECT_EQ(log.messages(), expected);
}

TEST_F(HttpClient, HeadersWithLineBreaksOrNulAreRefusedUnsent) {
    // A carriage return with a line feed, a line feed alone and a NUL are tried, and the name is
    // checked as well as the value. The last value needs its explicit length of 3, since a string
    // built from the bare literal would end at the NUL and hold only `a`.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"X-Note", "a\r\nX-Injected: 1"},
                                                          {"X-Note", "a\nX-Injected: 1"},
                                                          {"X-Injected: 1\r\nX-Note", "a"},
                                                          {"X-Note", std::string("a\0b", 3)}}) {
        auto refused = perform({.url = url("/echo"), .headers = {{name, value}}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
    }
    // A value without them goes through.
    auto next = perform({.url = url("/echo"), .headers = {{"X-Note", "a b"}}});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET||");
}

// Each row must reach the fixture's server while the environment names a proxy. The status cannot
// show that, because the proxy would answer 200 too; the echoed body and the proxy's empty record
// do.
TEST_F(HttpClient, LoopbackHostsAreReachedDirectlyWhateverTheProxy) {
    // The proxy, on another loopback address, would answer every request it gets.
    test::RecordingProxy proxy(bhttp::status::ok, "127.0.0.2");
    // Declared after the proxy, so the variables are cleared before the proxy they point to goes
    // away.
    const ProxyVariables variables(proxy.url());
    const std::string port = std::to_string(server_.port());
    const struct {
        const char* name;
        Request request;
        std::string body;
    } cases[] = {
        {"an address, with a credential header",
         {.url = url("/echo"), .headers = {{"Authorization", "Basic eDp5"}}},
         "GET|Basic eDp5|"},
        {"localhost, with a bearer token",
         {.url = "http://localhost:" + port + "/echo", .bearer_token = "t"},
         "GET|Bearer t|"},
        {"a registration key to localhost",
         {.method = "POST",
          .url = "http://LocalHost:" + port + "/echo",
          .body = "key",
          .carries_credential = true},
         "POST||key"},
        {"a name under localhost", {.url = "http://device.localhost:" + port + "/ok"}, "hello"},
        {"localhost in fullwidth letters, redirected",
         {.url = "http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:" + port + "/hop",
          .follow_redirects = true},
         "hello"},
        // Fully qualified forms are kept on this machine even where name resolution would
        // not know them.
        {"localhost with the root's dot, with a bearer token",
         {.url = "http://localhost.:" + port + "/echo", .bearer_token = "t"},
         "GET|Bearer t|"},
        {"a name under localhost with the root's dot",
         {.url = "http://Device.LocalHost.:" + port + "/echo", .bearer_token = "t"},
         "GET|Bearer t|"},
        {"an address with the root's dot, with a bearer token",
         {.url = "http://127.0.0.1.:" + port + "/echo", .bearer_token = "t"},
         "GET|Bearer t|"},
        {"an IPv4-mapped IPv6 address, with a credential header",
         {.url = "http://[::ffff:127.0.0.1]:" + port + "/echo",
          .headers = {{"Authorization", "Basic eDp5"}}},
         "GET|Basic eDp5|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = perform(c.request);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, c.body);
    }
    // Checked once after the loop, so a single request leaking to the proxy from any row fails the
    // test.
    EXPECT_EQ(proxy.seen(), std::vector<std::string>{});

    // Another host still goes through the proxy.
    auto elsewhere = perform({.url = "http://console.test/x"});
    ASSERT_TRUE(elsewhere) << elsewhere.error().message;
    EXPECT_EQ(proxy.seen(), std::vector<std::string>{"GET http://console.test/x "});
}

// The route has to be chosen anew at each hop: the first request goes through the proxy, and the
// one after the redirect must go straight to the server.
TEST_F(HttpClient, ARedirectToLoopbackLeavesTheProxy) {
    // A proxy that sends every request on to this machine's server.
    std::atomic<int> proxied{0};
    // Made before the proxy and captured by reference in its handler, so it has to outlive the
    // proxy.
    const std::string target = url("/echo");
    TestServer proxy(
        [&](http::HttpExchange& exchange) -> asio::awaitable<void> {
            ++proxied;
            http::Response response{bhttp::status::found, exchange.request().version()};
            response.set(bhttp::field::location, target);
            response.prepare_payload();
            co_await exchange.respond(std::move(response));
        },
        {}, 3, asio::ip::make_address("127.0.0.2"));
    // The port is known only once the proxy is up, so the variables are set after it.
    const ProxyVariables variables("http://127.0.0.2:" + std::to_string(proxy.port()));
    auto answer = perform({.url = "http://console.test/go", .follow_redirects = true});
    ASSERT_TRUE(answer) << answer.error().message;
    // The fixture's server wrote this echo, so the second hop did arrive there.
    EXPECT_EQ(answer->body, "GET||");
    EXPECT_EQ(answer->effective_url, target);
    // Had the second hop used the proxy as well, it would have been redirected again and counted
    // more than once.
    EXPECT_EQ(proxied, 1);
}

/// A server that notes what reaches it: "/<status>/<url>" redirects with that status to the
/// URL; any other target is answered with what came: "METHOD|authorization|cookie|
/// x-api-key|x-trace|body".
class NotingSite {
  public:
    // The handler captures `this` and uses the members below, so the object has to stay where it
    // was built while the server runs.
    NotingSite()
        : server_([this](http::HttpExchange& exchange) -> asio::awaitable<void> {
              const auto& request = exchange.request();
              const std::string target(request.target());
              http::Response response{bhttp::status::ok, request.version()};
              if (target.size() > 5 && target[4] == '/') {
                  response.result(static_cast<unsigned>(std::stoi(target.substr(1, 3))));
                  response.set(bhttp::field::location, target.substr(5));
              } else {
                  std::string seen(request.method_string());
                  // A header that was not sent adds an empty field, so the bars keep their count:
                  // a bare GET reads `GET|||||`, with four empty headers and an empty body.
                  for (const char* name : {"authorization", "cookie", "x-api-key", "x-trace"}) {
                      seen += "|" + std::string(request[name]);
                  }
                  seen += "|" + request.body();
                  {
                      // The inner braces release the lock before the coroutine suspends in
                      // `respond`; held across that wait, it could block `seen` or another
                      // exchange.
                      std::lock_guard lock(mutex_);
                      seen_.push_back(seen);
                  }
                  response.body() = seen;
              }
              response.prepare_payload();
              co_await exchange.respond(std::move(response));
          }) {}

    // Another host name for the same server gives another origin on the same port, which the 302
    // case relies on.
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return "http://" + std::string(host) + ":" + std::to_string(server_.port()) +
               std::string(path);
    }
    /// What reached its answering target, in arrival order.
    std::vector<std::string> seen() {
        // Returns a copy made under the lock, so the caller can compare it while the server goes
        // on adding entries.
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
    // Last on purpose: members are built in order and destroyed in reverse, so the mutex and the
    // list exist before the first request and outlast the server.
    TestServer server_;
};

// Credentials go only to the origin they were set for: a redirect to another port or host goes
// on without the bearer token, the Authorization and Cookie headers and the credential headers,
// and they do not come back when a later redirect returns to the origin.
TEST(HttpClientRedirects, CredentialsStayWithTheirOrigin) {
    NotingSite home;
    NotingSite away;
    // Two headers that carry credentials and one that does not: `X-Trace` must survive each
    // redirect, which shows that the others are dropped by choice and not along with all headers.
    const Headers headers = {{"Cookie", "c=1"}, {"X-Api-Key", "k"}, {"X-Trace", "1"}};
    // `seen` is the final server's echo. Within the origin it is `PUT|Bearer t|c=1|k|1|file`;
    // after a change of origin it is `PUT||||1|file`, where token, cookie and key are gone while
    // the trace header, method and body go on. The lower-case `authorization` row shows that
    // header names are matched without regard to case.
    const struct {
        const char* name;
        Request request;
        std::string seen;
    } cases[] = {
        {"a 307 within the origin",
         {.method = "PUT",
          .url = home.url("/307/" + home.url("/echo")),
          .headers = headers,
          .body = "file",
          .bearer_token = "t"},
         "PUT|Bearer t|c=1|k|1|file"},
        {"a 307 to another port re-sends the body alone",
         {.method = "PUT",
          .url = home.url("/307/" + away.url("/echo")),
          .headers = headers,
          .body = "file",
          .bearer_token = "t"},
         "PUT||||1|file"},
        {"a 308 to another port, with an authorization header",
         {.method = "PUT",
          .url = home.url("/308/" + away.url("/echo")),
          .headers = {{"authorization", "Basic eDp5"}, {"X-Trace", "1"}},
          .body = "file"},
         "PUT||||1|file"},
        {"a 302 to another host on the same port",
         {.url = home.url("/302/" + home.url("/echo", "localhost")),
          .headers = headers,
          .bearer_token = "t"},
         "GET||||1|"},
        {"away and back home",
         {.method = "PUT",
          .url = home.url("/307/" + away.url("/307/" + home.url("/echo"))),
          .headers = headers,
          .body = "file",
          .bearer_token = "t"},
         "PUT||||1|file"},
    };
    // Taken by value because the table is const and the redirect flag is switched on here for each
    // row.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.request.follow_redirects = true;
        auto answer = perform(c.request);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, c.seen);
    }
}

// A body that carries a credential is never re-sent to another origin: the 307 or 308 that
// would do it is refused before anything goes there. A 303 drops the body and goes on.
TEST(HttpClientRedirects, ACredentialBodyIsNeverResentToAnotherOrigin) {
    NotingSite home;
    NotingSite away;
    test::LogCapture log("http");
    // Origins are named with their ports.
    const std::string there = away.url("");
    const std::string here = home.url("");
    // The second 307 shows that the refusal is logged once.
    for (const char* status : {"/307/", "/308/", "/307/"}) {
        SCOPED_TRACE(status);
        // The first request does go to `home`, which answers with the redirect; the refusal
        // concerns only the second hop.
        auto refused = perform({.method = "POST",
                                .url = home.url(status + away.url("/echo")),
                                .body = "key",
                                .follow_redirects = true,
                                .carries_credential = true});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
        EXPECT_EQ(refused.error().message,
                  "refusing to follow the redirect to " + there +
                      ": the request's body carries a credential meant for " + here +
                      " alone; nothing was sent there");
    }
    // The message says that nothing was sent, and the other server's own record confirms it.
    EXPECT_EQ(away.seen(), std::vector<std::string>{});
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "[tarnwick-agent] http: not following a redirect to " + there +
                  ": the request's body carries a credential meant for " + here + " alone"});

    // The credential flag is still set here. What makes this redirect acceptable is that a 303
    // turns the POST into a GET with no body left to leak.
    const Request see_other{.method = "POST",
                            .url = home.url("/303/" + away.url("/echo")),
                            .body = "key",
                            .follow_redirects = true,
                            .carries_credential = true};
    auto answer = perform(see_other);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "GET|||||");
    // The rule is about the origin and not about the flag: a 307 that stays at home re-sends the
    // marked body.
    auto within = perform({.method = "POST",
                           .url = home.url("/307/" + home.url("/echo")),
                           .body = "key",
                           .follow_redirects = true,
                           .carries_credential = true});
    ASSERT_TRUE(within) << within.error().message;
    EXPECT_EQ(within->body, "POST|||||key");
}

TEST(HttpClientTokens, TokensWithLineBreaksOrNulAreRefusedUnsentNamingTheirSetting) {
    // The recording server notes whatever reaches it.
    test::RecordingProxy listener(bhttp::status::ok);
    test::LogCapture log("http");
    // The same sentence serves as the error's message and, behind the log prefix, as the log line.
    const std::string relay = "relay_token holds a line break or NUL; nothing was sent";
    // `setting` is the name the refusal should give; when it is empty the text falls back to "the
    // bearer token". The NUL case passes its length, 3 + 1 + 15 = 19, because the literal would
    // otherwise be cut at the NUL.
    const struct {
        std::string token;
        std::string setting;
        std::string refusal;
    } cases[] = {
        {"tok\r\nX-Injected: yes", "relay_token", relay},
        {"tok\nX-Injected: yes", "relay_token", relay},
        {std::string("tok\0X-Injected: yes", 19), "device_token",
         "device_token holds a line break or NUL; nothing was sent"},
        {"tok\rX", "", "the bearer token holds a line break or NUL; nothing was sent"},
    };
    // Four refusals but three log lines, since the first two rows share the setting `relay_token`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        auto refused = perform(
            {.url = listener.url() + "/x", .bearer_token = c.token, .token_setting = c.setting});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
        EXPECT_EQ(refused.error().message, c.refusal);
    }
    EXPECT_EQ(listener.seen(), std::vector<std::string>{});
    // One line per setting, however often its token is refused.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "[tarnwick-agent] http: " + relay,
                  "[tarnwick-agent] http: device_token holds a line break or NUL; "
                  "nothing was sent",
                  "[tarnwick-agent] http: the bearer token holds a line break or NUL; nothing "
                  "was sent"}));

    // The same listener accepts a token without such characters, so the refusals above were due to
    // the token's content and not to the host.
    auto clean = perform({.url = listener.url() + "/y", .bearer_token = "tok"});
    ASSERT_TRUE(clean) << clean.error().message;
    EXPECT_EQ(listener.seen(), std::vector<std::string>{"GET /y "});
}

TEST(HttpClientUrls, HostsSchemesAndTokenRules) {
    // `host` is empty when no host can be read from the URL. `token_allowed` needs more than a
    // loopback host: the ftp row has one and is still refused for its scheme, while https passes
    // for any host in the table.
    struct Case {
        std::string_view url;
        std::optional<std::string> host;
        bool token_allowed;
    };
    const Case cases[] = {
        {"https://example.com/a", "example.com", true},
        {"http://example.com/a", "example.com", false},
        {"http://localhost:8080/", "localhost", true},
        {"http://127.0.0.9/", "127.0.0.9", true},
        {"http://[::1]:9/", "::1", true},
        {"HTTP://LOCALHOST/", "LOCALHOST", true},
        {"http://api.localhost/", "api.localhost", true},
        {"ftp://127.0.0.1/", "127.0.0.1", false},
        {"not a url", std::nullopt, false},
        // International names in their ASCII form; the joiners are ignored.
        {"http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:8/", "localhost", true},
        {"http://b\u00FCcher.example/", "xn--bcher-kva.example", false},
        {"http://127.0.0.1\u200C/", "127.0.0.1", true},
        {"http://loc\u200Dalhost/", "localhost", true},
        {"http://\u200C/", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Plain ASCII hosts keep their spelling (`LOCALHOST` stays upper case), and an IPv6
        // address comes back without its brackets. A host made only of an ignored joiner has
        // nothing left and counts as none.
        EXPECT_EQ(url_host(c.url), c.host);
        EXPECT_EQ(token_allowed(c.url), c.token_allowed);
    }
    EXPECT_FALSE(is_loopback_host("127.0.0.1.example.com"));
    EXPECT_FALSE(is_loopback_host("localhost.example.com"));
    EXPECT_FALSE(is_loopback_host("notlocalhost"));
    EXPECT_FALSE(is_loopback_host("128.0.0.1"));
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    // A status without a known phrase gives an empty text, not an error.
    EXPECT_EQ(reason_phrase(799), "");
}

TEST(HttpClientUrls, LoopbackHostsInEveryForm) {
    for (const char* host :
         {"localhost", "LOCALHOST", "localhost.", "LocalHost.", "a.localhost", "a.localhost.",
          "127.0.0.1", "127.0.0.1.", "127.255.0.9.", "::1", "[::1]", "0:0:0:0:0:0:0:1",
          "::ffff:127.0.0.1", "[::ffff:127.0.0.1]", "[::FFFF:7f00:1]", "::ffff:127.9.8.7"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    for (const char* host : {"localhost..", "localhost.example.com.", "127.0.0.1..", ".",
                             "128.0.0.1.", "::ffff:128.0.0.1", "[::ffff:10.0.0.1]", "::2",
                             "::127.0.0.1", "64:ff9b::127.0.0.1", "::ffff:127.0.0.1.", "[]", ""}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
    // The same forms inside whole URLs: here the host must first be cut out from between scheme,
    // brackets and port before the loopback rule can apply.
    for (const char* url : {"http://localhost./", "http://127.0.0.1.:8/",
                            "http://[::ffff:127.0.0.1]:9/", "http://[::ffff:7f00:1]/"}) {
        EXPECT_TRUE(token_allowed(url)) << url;
    }
    // The mapped form earns nothing by itself; the IPv4 address inside it has to be loopback.
    EXPECT_FALSE(token_allowed("http://[::ffff:8.8.8.8]/"));
}

TEST(HttpClientUrls, OriginsAreSchemeHostAndPort) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://example.com/a", "https://example.com/b?c#d", true},
        {"https://example.com/", "https://EXAMPLE.Com/", true},
        {"HTTPS://example.com/", "https://example.com/", true},
        {"https://example.com/", "https://example.com:443/", true},
        {"http://example.com/", "http://example.com:80/", true},
        {"https://user:pw@example.com/", "https://example.com/", true},
        {"http://b\u00FCcher.example/", "http://xn--bcher-kva.example/", true},
        {"http://[::1]:9/", "http://[0:0:0:0:0:0:0:1]:9/x", true},
        {"https://example.com/", "http://example.com/", false},
        {"https://example.com/", "http://example.com:443/", false},
        {"http://example.com/", "https://example.com:80/", false},
        {"https://example.com/", "https://example.com:8443/", false},
        {"http://example.com:80/", "http://example.com:8080/", false},
        {"https://example.com/", "https://www.example.com/", false},
        {"https://example.com/", "https://example.com./", false},
        {"http://127.0.0.1:8/", "http://localhost:8/", false},
        {"not a url", "not a url", false},
        {"https://example.com/", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " " << c.b;
        // Asked the other way round as well: which URL comes first must not change the answer.
        EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " " << c.a;
    }
}

}  // namespace
}  // namespace tarnwick::http_client
