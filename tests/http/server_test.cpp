// The HTTP server over a loopback socket (keep-alive, limits, the budget of connections that
// have proven nothing, handler failures, streams, graceful stop) and the in-process call.
#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/cancellation_asio.h"
#include "doors/connection_budget.h"
#include "support/raw_http.h"
#include "support/wine.h"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using test::raw_request;
using test::RawClient;
using test::TestServer;

/// Answers with "<method> <target> <body> from <peer>".
asio::awaitable<void> echo(HttpExchange& exchange) {
    const auto& request = exchange.request();
    Response response{bhttp::status::ok, request.version()};
    response.body() = std::string(request.method_string()) + " " + std::string(request.target()) +
                      " " + request.body() + " from " + exchange.peer().to_string();
    co_await exchange.respond(std::move(response));
}

TEST(HttpServer, KeepAliveCarriesSeveralRequestsAndShowsThePeer) {
    TestServer server(echo);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(raw_request("POST", "/one", {}, "first")));
    auto first = client.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result(), bhttp::status::ok);
    EXPECT_EQ(first->body(), "POST /one first from 127.0.0.1");
    EXPECT_TRUE(first->keep_alive());

    ASSERT_TRUE(client.send(raw_request("GET", "/two", {})));
    auto second = client.read_response();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body(), "GET /two  from 127.0.0.1");
    EXPECT_TRUE(server.stop());
}

TEST(HttpServer, RefusedRequestsGetTheirStatusAndTheConnectionCloses) {
    struct Case {
        const char* name;
        std::string bytes;
        bhttp::status status;
    };
    const std::vector<Case> cases = {
        {"body over the limit by length", raw_request("POST", "/", {}, std::string(64, 'x')),
         bhttp::status::payload_too_large},
        {"body over the limit in chunks",
         raw_request("POST", "/", {{"Transfer-Encoding", "chunked"}},
                     "20\r\n" + std::string(32, 'x') + "\r\n20\r\n" + std::string(32, 'y') +
                         "\r\n0\r\n\r\n"),
         bhttp::status::payload_too_large},
        {"malformed request line", "NOT AN HTTP REQUEST\r\n\r\n", bhttp::status::bad_request},
    };
    ServerOptions options;
    options.body_limit = 16;
    TestServer server(echo, options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.bytes));
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result(), c.status);
        EXPECT_FALSE(response->keep_alive());
        EXPECT_TRUE(client.closed_by_peer());
    }
    // A body within the limit still goes through.
    RawClient client(server.port());
    ASSERT_TRUE(client.send(raw_request("POST", "/", {}, std::string(16, 'x'))));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), bhttp::status::ok);
}

TEST(HttpServer, BodyOfUnclearLengthGets400AndNothingAfterItIsServed) {
    // Each request is followed by what a smuggler would want served as a request of its own.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    auto post = [&](std::string_view framing, std::string_view version = "1.1") {
        return "POST / HTTP/" + std::string(version) + "\r\nHost: x\r\n" + std::string(framing) +
               "\r\n" + smuggled;
    };
    const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"gzip", post("Transfer-Encoding: gzip\r\n")},
        {"identity", post("Transfer-Encoding: identity\r\n")},
        {"chunked before gzip", post("Transfer-Encoding: chunked, gzip\r\n")},
        {"gzip before chunked", post("Transfer-Encoding: gzip, chunked\r\n") + chunk},
        {"gzip and chunked on two lines",
         post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + chunk},
        {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + chunk},
        {"chunked with a parameter", post("Transfer-Encoding: chunked;x=1\r\n") + chunk},
        {"chunked and a length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n")},
        {"a length and chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n")},
        {"gzip and a length", post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n")},
        {"chunked on HTTP/1.0", post("Transfer-Encoding: chunked\r\n", "1.0") + chunk},
    };
    std::atomic<int> served{0};
    TestServer server([&served](HttpExchange& exchange) -> asio::awaitable<void> {
        ++served;
        co_await echo(exchange);
    });
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(bytes));
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result(), bhttp::status::bad_request);
        EXPECT_FALSE(response->keep_alive());
        EXPECT_TRUE(client.closed_by_peer());
    }
    EXPECT_EQ(served.load(), 0);
}

// With deferred bodies the handler decides: a body read on demand (within its limit, chunked
// or not) keeps the connection; a body left unread ends it after the answer.
TEST(HttpServer, DeferredBodiesAreReadOnlyWhenAskedFor) {
    HttpHandler handler = [](HttpExchange& exchange) -> asio::awaitable<void> {
        Response response{bhttp::status::ok, exchange.request().version()};
        if (exchange.request().target() == "/read") {
            auto body = co_await exchange.read_body(8);
            response.body() = body ? "read " + exchange.request().body()
                              : body.error() == BodyReadError::TooLarge ? "too large"
                                                                        : "failed";
        } else {
            response.body() = "unread";
        }
        co_await exchange.respond(std::move(response));
    };
    ServerOptions options;
    options.defer_body = true;
    TestServer server(handler, options);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(raw_request("POST", "/read", {}, "12345678")));
    auto read = client.read_response();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body(), "read 12345678");
    ASSERT_TRUE(client.send(
        raw_request("POST", "/read", {{"Transfer-Encoding", "chunked"}}, "3\r\nabc\r\n0\r\n\r\n")));
    auto chunked = client.read_response();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body(), "read abc");
    ASSERT_TRUE(client.send(raw_request("POST", "/read", {}, "123456789")));
    auto large = client.read_response();
    ASSERT_TRUE(large);
    EXPECT_EQ(large->body(), "too large");
    EXPECT_FALSE(large->keep_alive());

    RawClient other(server.port());
    ASSERT_TRUE(other.send("POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
    auto skipped = other.read_response();
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->body(), "unread");
    EXPECT_FALSE(skipped->keep_alive());
    EXPECT_TRUE(server.stop());
}

// A header as long as the limit is taken, whether it comes whole or in pieces; one longer by a
// line is refused with 431.
TEST(HttpServer, HeadersUpToTheLimitAreTakenLongerOnesGet431) {
    // The bytes of a GET whose header is `size` bytes long, padded by an X-Pad field.
    const auto get_of_size = [](std::size_t size) {
        const std::string bare = raw_request("GET", "/", {{"X-Pad", ""}});
        return raw_request("GET", "/", {{"X-Pad", std::string(size - bare.size(), 'p')}});
    };
    struct Case {
        const char* name;
        std::size_t size;
        bool in_pieces;
        bhttp::status status;
    };
    const std::vector<Case> cases = {
        {"at the limit", REQUEST_HEADER_LIMIT, false, bhttp::status::ok},
        {"at the limit, in pieces", REQUEST_HEADER_LIMIT, true, bhttp::status::ok},
        {"a line over", REQUEST_HEADER_LIMIT + 100, false,
         bhttp::status::request_header_fields_too_large},
        {"far over, in pieces", 4 * REQUEST_HEADER_LIMIT, true,
         bhttp::status::request_header_fields_too_large},
    };
    ServerOptions options;
    options.defer_body = true;
    TestServer server(echo, options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = get_of_size(c.size);
        ASSERT_EQ(bytes.size(), c.size);
        RawClient client(server.port());
        if (c.in_pieces) {
            // Its one long field comes in pieces.
            for (std::size_t at = 0; at < bytes.size(); at += 1000)
                if (!client.send(std::string_view(bytes).substr(at, 1000))) break;
        } else {
            ASSERT_TRUE(client.send(bytes));
        }
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result(), c.status);
    }
}

// Bodies far larger than a header's buffer are read whole once asked for, and requests sent
// together behind them are served in turn.
TEST(HttpServer, LargeBodiesAndTheRequestsBehindThemAreReadWhole) {
    for (const bool defer : {false, true}) {
        SCOPED_TRACE(defer ? "deferred" : "read with the header");
        HttpHandler handler = [](HttpExchange& exchange) -> asio::awaitable<void> {
            auto body = co_await exchange.read_body(DEFAULT_BODY_LIMIT);
            Response response{bhttp::status::ok, exchange.request().version()};
            const std::string& bytes = exchange.request().body();
            response.body() = body ? std::string(exchange.request().target()) + " " +
                                         std::to_string(bytes.size()) + " " +
                                         std::to_string(std::count(bytes.begin(), bytes.end(),
                                                                   bytes.empty() ? ' ' : bytes[0]))
                                   : "failed";
            co_await exchange.respond(std::move(response));
        };
        ServerOptions options;
        options.defer_body = defer;
        TestServer server(handler, options);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(raw_request("POST", "/a", {}, std::string(300 * 1024, 'a')) +
                                raw_request("POST", "/b", {}, std::string(20 * 1024, 'b')) +
                                raw_request("GET", "/c", {})));
        for (const char* expected : {"/a 307200 307200", "/b 20480 20480", "/c 0 0"}) {
            auto response = client.read_response();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body(), expected);
            EXPECT_TRUE(response->keep_alive());
        }
        EXPECT_TRUE(server.stop());
    }
}

// What a flood of connections took is given back once it recedes: when half of the most open
// at once (as many as make a flood) have ended, the server runs its give-back a moment later.
// Fewer connections that come and go run none.
TEST(HttpServer, AFloodThatRecedesHasWhatItTookGivenBack) {
    std::atomic<int> given_back{0};
    ServerOptions options;
    options.flood_receded = [&given_back] { ++given_back; };
    TestServer server(echo, options);
    // `count` connections open at once, each answered once, then all closed.
    const auto come_and_go = [&server](std::size_t count) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(server.port()));
            ASSERT_TRUE(clients.back()->send(raw_request("GET", "/", {})));
            ASSERT_TRUE(clients.back()->read_response());
        }
    };

    come_and_go(FLOOD_CONNECTIONS_MIN - 1);
    std::this_thread::sleep_for(2 * FLOOD_GIVE_BACK_DELAY);
    EXPECT_EQ(given_back.load(), 0);

    come_and_go(2 * FLOOD_CONNECTIONS_MIN);
    const auto until = std::chrono::steady_clock::now() + test::TEST_DEADLINE;
    while (given_back.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(given_back.load(), 1);
    EXPECT_TRUE(server.stop());
}

TEST(HttpServer, PlainChunkedBodiesAreRead) {
    TestServer server(echo);
    for (const char* coding : {"chunked", "Chunked", "CHUNKED"}) {
        SCOPED_TRACE(coding);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(raw_request("POST", "/", {{"Transfer-Encoding", coding}},
                                            "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")));
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), "POST / abcde from 127.0.0.1");
        // The connection carries the next request.
        ASSERT_TRUE(client.send(raw_request("GET", "/next", {})));
        auto next = client.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body(), "GET /next  from 127.0.0.1");
    }
}

TEST(HttpServer, HandlerWithoutAnAnswerGets500AndTheServerGoesOn) {
    const std::vector<std::pair<const char*, HttpHandler>> cases = {
        {"throws",
         [](HttpExchange&) -> asio::awaitable<void> {
             throw std::runtime_error("boom");
             co_return;
         }},
        {"returns without answering", [](HttpExchange&) -> asio::awaitable<void> { co_return; }},
    };
    for (const auto& [name, handler] : cases) {
        SCOPED_TRACE(name);
        bool fail = true;
        TestServer server([&fail, handler](HttpExchange& exchange) -> asio::awaitable<void> {
            if (fail) {
                fail = false;
                co_await handler(exchange);
            } else {
                co_await echo(exchange);
            }
        });
        RawClient client(server.port());
        ASSERT_TRUE(client.send(raw_request("GET", "/", {})));
        auto failed = client.read_response();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->result(), bhttp::status::internal_server_error);
        // Same connection, next request: served normally.
        ASSERT_TRUE(client.send(raw_request("GET", "/again", {})));
        auto next = client.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->result(), bhttp::status::ok);
        EXPECT_TRUE(server.stop());
    }
}

asio::awaitable<void> stream_abc(HttpExchange& exchange) {
    ResponseHeader header;
    header.result(bhttp::status::ok);
    header.set(bhttp::field::content_type, "text/event-stream");
    if (!co_await exchange.begin_stream(std::move(header))) co_return;
    for (std::string_view piece : {"a", "", "b", "c"}) {
        if (!co_await exchange.stream_write(piece)) co_return;
    }
    if (exchange.request().target() == "/fail") throw std::runtime_error("cut short");
}

TEST(HttpServer, StreamedAnswersArriveWholeAndKeepTheConnection) {
    TestServer server(stream_abc);
    RawClient client(server.port());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.send(raw_request("GET", "/", {})));
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result(), bhttp::status::ok);
        EXPECT_EQ((*response)[bhttp::field::content_type], "text/event-stream");
        EXPECT_TRUE(response->chunked());
        EXPECT_EQ(response->body(), "abc");
    }
}

TEST(HttpServer, HeadAnswersAreTheirHeaderAlone) {
    // A HEAD request and a GET right behind it on one connection: any body byte after the
    // HEAD answer's header would be read as the start of the GET's answer.
    const std::vector<std::pair<const char*, HttpHandler>> cases = {
        {"whole answer", echo},
        {"streamed answer", stream_abc},
    };
    for (const auto& [name, handler] : cases) {
        SCOPED_TRACE(name);
        TestServer server(handler);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(raw_request("HEAD", "/", {}) + raw_request("GET", "/", {})));
        auto head = client.read_response(true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->result(), bhttp::status::ok);
        EXPECT_TRUE(head->body().empty());
        auto get = client.read_response();
        ASSERT_TRUE(get);
        EXPECT_EQ(get->result(), bhttp::status::ok);
        if (!head->chunked()) {
            // The whole answer announces the length its GET counterpart would have.
            EXPECT_EQ((*head)[bhttp::field::content_length],
                      std::to_string(std::string("HEAD /  from 127.0.0.1").size()));
        }
        EXPECT_TRUE(get->body() == "GET /  from 127.0.0.1" || get->body() == "abc") << get->body();
        EXPECT_TRUE(server.stop());
    }
}

TEST(HttpServer, StreamCutShortByAFailureEndsTheConnectionUnfinished) {
    TestServer server(stream_abc);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(raw_request("GET", "/fail", {})));
    EXPECT_FALSE(client.read_response());
}

TEST(HttpServer, Http10StreamEndsWithTheConnection) {
    TestServer server(stream_abc);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(raw_request("GET", "/", {}, {}, "1.0")));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->chunked());
    EXPECT_EQ(response->body(), "abc");
    EXPECT_TRUE(client.closed_by_peer());
}

TEST(HttpServer, ExpectContinueGetsTheInterimAnswer) {
    TestServer server(echo);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(
        "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(client.read_header());
    EXPECT_EQ(client.header().result(), bhttp::status::continue_);
    ASSERT_TRUE(client.send("data"));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "POST /up data from 127.0.0.1");
}

TEST(HttpServer, StopClosesIdleConnectionsAndLetsRunningHandlersFinish) {
    CancellationToken release;
    std::promise<void> entered;
    auto handler = [&](HttpExchange& exchange) -> asio::awaitable<void> {
        if (exchange.request().target() == "/slow") {
            entered.set_value();
            co_await wait_cancelled(release);
        }
        co_await echo(exchange);
    };
    TestServer server(handler);

    RawClient idle(server.port());
    ASSERT_TRUE(idle.send(raw_request("GET", "/quick", {})));
    ASSERT_TRUE(idle.read_response());

    RawClient busy(server.port());
    ASSERT_TRUE(busy.send(raw_request("GET", "/slow", {})));
    ASSERT_EQ(entered.get_future().wait_for(test::TEST_DEADLINE), std::future_status::ready);

    server.token.cancel();
    EXPECT_TRUE(idle.closed_by_peer());
    // No new connections once stopped.
    RawClient late(server.port());
    EXPECT_TRUE(!late.connected() || late.closed_by_peer());

    release.cancel();
    auto response = busy.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "GET /slow  from 127.0.0.1");
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(busy.closed_by_peer());
    EXPECT_TRUE(server.stop());
}

// The listener closes the moment the stop begins, even while a handler holds every thread the
// server has: a connection made after that is refused, and those still waiting in the
// listener's queue are reset, instead of waiting for the threads to come free. (The first of
// them may already be the pending accept's, which Windows hands a connection before the
// server asks: that one is the server's to close once it runs again.)
TEST(HttpServer, StopClosesTheListenerAtOnceWhateverTheHandlersDo) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto handler = [&](HttpExchange& exchange) -> asio::awaitable<void> {
        if (exchange.request().target() == "/hold") {
            entered.set_value();
            released.wait();  // blocks the server's only thread
        }
        co_await echo(exchange);
    };
    TestServer server(handler, {}, 1);
    // Lets the handler go however the test ends, before the server is torn down.
    const std::shared_ptr<void> let_go(nullptr, [&release](void*) {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
    });

    RawClient holder(server.port());
    ASSERT_TRUE(holder.send(raw_request("GET", "/hold", {})));
    ASSERT_EQ(entered.get_future().wait_for(test::TEST_DEADLINE), std::future_status::ready);
    std::vector<std::unique_ptr<RawClient>> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(queued.back()->connected());
    }

    server.token.cancel();
    RawClient late(server.port());
    EXPECT_FALSE(late.connected()) << "a connection made after the stop began is refused";
    for (std::size_t i = 1; i < queued.size(); ++i)
        EXPECT_TRUE(queued[i]->closed_by_peer()) << "a connection in the listener's queue is reset";

    release.set_value();
    auto response = holder.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "GET /hold  from 127.0.0.1");
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(queued.front()->closed_by_peer());
    EXPECT_TRUE(server.stop());
}

TEST(HttpServer, StreamsThatWatchTheTokenEndOnStop) {
    TestServer* server_ptr = nullptr;
    auto handler = [&server_ptr](HttpExchange& exchange) -> asio::awaitable<void> {
        ResponseHeader header;
        header.result(bhttp::status::ok);
        if (!co_await exchange.begin_stream(std::move(header))) co_return;
        co_await exchange.stream_write("open;");
        co_await wait_cancelled(server_ptr->token);
        co_await exchange.stream_write("closing");
    };
    TestServer server(handler);
    server_ptr = &server;
    RawClient client(server.port());
    ASSERT_TRUE(client.send(raw_request("GET", "/events", {})));
    ASSERT_TRUE(client.read_header());
    ASSERT_TRUE(client.read_until([](const std::string& b) { return b == "open;"; }));
    EXPECT_TRUE(server.stop());
    ASSERT_TRUE(client.read_until([](const std::string&) { return false; }));
    EXPECT_TRUE(client.answer_done());
    EXPECT_EQ(client.body(), "open;closing");
}

// The idle limit: a connection that sends nothing and one that trickles a request header past
// the limit are closed; a handler that works for longer than the idle limit still answers, and
// the connection it answered on stays usable.
TEST(HttpServer, IdleAndSlowConnectionsAreClosedButBusyHandlersAreNot) {
    constexpr auto LIMIT = std::chrono::milliseconds(300);
    auto handler = [&](HttpExchange& exchange) -> asio::awaitable<void> {
        if (exchange.request().target() == "/busy")
            co_await sleep_or_cancelled(3 * LIMIT, CancellationToken{});
        co_await echo(exchange);
    };
    TestServer server(handler, ServerOptions{.idle_timeout = LIMIT, .write_timeout = LIMIT});

    RawClient silent(server.port());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closed_by_peer()) << "a connection that never sends is closed";

    RawClient kept(server.port());
    ASSERT_TRUE(kept.send(raw_request("GET", "/busy", {})));
    auto busy = kept.read_response();
    ASSERT_TRUE(busy) << "a handler's own work is not limited";
    EXPECT_EQ(busy->body(), "GET /busy  from 127.0.0.1");
    ASSERT_TRUE(kept.send(raw_request("GET", "/next", {})));
    ASSERT_TRUE(kept.read_response()) << "the deadline is refreshed for the next request";
    EXPECT_TRUE(kept.closed_by_peer()) << "and the idle limit holds after it";

    RawClient trickle(server.port());
    ASSERT_TRUE(trickle.send("GET / HTTP/1.1\r\nHost: x\r\n"));
    bool closed = false;
    const auto give_up = std::chrono::steady_clock::now() + test::TEST_DEADLINE;
    while (!closed && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(LIMIT / 6);
        closed = !trickle.send("X-Slow: y\r\n");
    }
    EXPECT_TRUE(closed || trickle.closed_by_peer())
        << "a header that keeps trickling in is cut at the deadline";
    EXPECT_TRUE(server.stop());
}

// The header limit: once a request has begun, its header has the header limit to arrive
// whole, however long the connection may wait for a request to begin.
TEST(HttpServer, AHeaderBegunHasItsOwnShorterLimit) {
    constexpr auto LIMIT = std::chrono::milliseconds(300);
    TestServer server(
        echo, ServerOptions{.idle_timeout = test::TEST_DEADLINE * 2, .header_timeout = LIMIT});
    RawClient begun(server.port());
    RawClient waiting(server.port());
    ASSERT_TRUE(begun.send("G"));
    EXPECT_TRUE(begun.closed_by_peer()) << "a header begun is cut at its limit";
    ASSERT_TRUE(waiting.send(raw_request("GET", "/late", {})));
    auto late = waiting.read_response();
    ASSERT_TRUE(late) << "a connection waiting for its first request is not";
    EXPECT_EQ(late->body(), "GET /late  from 127.0.0.1");
    EXPECT_TRUE(server.stop());
}

// The budget of connections that have proven nothing: when it is full, the one idle longest
// is closed for a new one; one that has proven itself is out of it and stays.
TEST(HttpServer, ConnectionsThatProveNothingShareABudget) {
    ConnectionBudget budget(2);
    auto handler = [](HttpExchange& exchange) -> asio::awaitable<void> {
        if (exchange.request().target() == "/prove") exchange.connection_proven();
        co_await echo(exchange);
    };
    TestServer server(handler, ServerOptions{.budget = &budget});
    // Waits until the server has taken in what the clients did.
    const auto held = [&budget](std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + test::TEST_DEADLINE;
        while (budget.held() != count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return budget.held() == count;
    };

    RawClient proven(server.port());
    ASSERT_TRUE(proven.send(raw_request("GET", "/prove", {})));
    ASSERT_TRUE(proven.read_response());
    ASSERT_TRUE(held(0));
    RawClient idle(server.port());
    ASSERT_TRUE(held(1));
    RawClient active(server.port());
    ASSERT_TRUE(held(2));
    // The later one does something: the earlier one is now idle longest.
    ASSERT_TRUE(active.send(raw_request("GET", "/a", {})));
    ASSERT_TRUE(active.read_response());

    RawClient newcomer(server.port());
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_EQ(budget.closed_for_room(), 1u);
    for (RawClient* still : {&active, &newcomer, &proven}) {
        ASSERT_TRUE(still->send(raw_request("GET", "/still", {})));
        EXPECT_TRUE(still->read_response());
    }
    EXPECT_TRUE(server.stop());
    EXPECT_EQ(budget.held(), 0u);
}

// A handler that waits for an owner check on its connection's behalf (answered by `checked`,
// withdrawn when the budget closes the connection), as the panel's page does: it answers once
// the check is answered, and gives no answer at all once the check is withdrawn. Sets `waiting`
// once its connection is marked.
HttpHandler checking_handler(CancellationToken checked, std::atomic<bool>& waiting) {
    return [checked, &waiting](HttpExchange& exchange) -> asio::awaitable<void> {
        // One wait that either ends, as the owner-check lane answers: the handler resumes as
        // soon as the budget withdraws the check, before the budget's close of the connection.
        const CancellationToken ended;
        const CancellationToken withdrawn = *exchange.connection_closing();
        const auto on_answer = checked.on_cancel([ended] { ended.cancel(); });
        const auto on_withdrawal = withdrawn.on_cancel([ended] { ended.cancel(); });
        exchange.connection_checking(true);
        waiting = true;
        co_await wait_cancelled(ended);
        checked.remove_callback(on_answer);
        withdrawn.remove_callback(on_withdrawal);
        exchange.connection_checking(false);
        if (withdrawn.is_cancelled()) {
            exchange.close_unanswered();
            co_return;
        }
        co_await echo(exchange);
    };
}

TEST(HttpServer, AConnectionWaitingForACheckMakesRoomLastAndThenGoesUnanswered) {
    const auto until_true = [](const std::atomic<bool>& flag) {
        const auto until = std::chrono::steady_clock::now() + test::TEST_DEADLINE;
        while (!flag && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return flag.load();
    };
    {
        // Idle longest, but its check waits: the one after it makes room.
        ConnectionBudget budget(2);
        CancellationToken checked;
        std::atomic<bool> waiting{false};
        TestServer server(checking_handler(checked, waiting), ServerOptions{.budget = &budget});
        RawClient owner(server.port());
        ASSERT_TRUE(owner.send(raw_request("GET", "/", {})));
        ASSERT_TRUE(until_true(waiting));
        RawClient other(server.port());
        RawClient newcomer(server.port());
        EXPECT_TRUE(other.closed_by_peer());
        checked.cancel();
        const auto answer = owner.read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), bhttp::status::ok);
        EXPECT_TRUE(server.stop());
    }
    {
        // Every connection waits for a check: the one whose check began first makes room, and
        // its handler answers nothing.
        ConnectionBudget budget(1);
        std::atomic<bool> waiting{false};
        TestServer server(checking_handler(CancellationToken(), waiting),
                          ServerOptions{.budget = &budget});
        RawClient withdrawn(server.port());
        ASSERT_TRUE(withdrawn.send(raw_request("GET", "/", {})));
        ASSERT_TRUE(until_true(waiting));
        RawClient newcomer(server.port());
        EXPECT_TRUE(withdrawn.closed_by_peer()) << "closed without a byte of an answer";
        EXPECT_EQ(budget.closed_for_room(), 1u);
        EXPECT_TRUE(server.stop());
    }
}

// The write limit: an answer to a peer that reads nothing is given up.
TEST(HttpServer, AWriteToAPeerThatReadsNothingIsGivenUp) {
    TARNWICK_SKIP_UNDER_WINE(
        "wine never ends a send that the peer does not read, even when its "
        "socket is closed");
    constexpr auto LIMIT = std::chrono::milliseconds(300);
    std::promise<void> big_sent;
    auto handler = [&](HttpExchange& exchange) -> asio::awaitable<void> {
        Response response{bhttp::status::ok, 11};
        response.body() = std::string(64 * 1024 * 1024, 'x');
        co_await exchange.respond(std::move(response));
        big_sent.set_value();
    };
    TestServer server(handler, ServerOptions{.idle_timeout = LIMIT, .write_timeout = LIMIT});
    RawClient stalled(server.port());
    ASSERT_TRUE(stalled.send(raw_request("GET", "/big", {})));
    EXPECT_EQ(big_sent.get_future().wait_for(test::TEST_DEADLINE), std::future_status::ready)
        << "a write to a peer that reads nothing is given up";
    EXPECT_TRUE(server.stop());
}

TEST(HttpServer, ServerWithoutConnectionsStopsAtOnce) {
    TestServer server(echo);
    EXPECT_TRUE(server.stop());
}

Response run_in_process(HttpHandler handler, std::size_t max_stream_bytes = DEFAULT_BODY_LIMIT,
                        bhttp::verb method = bhttp::verb::get) {
    asio::io_context io;
    Request request{method, "/in", 11};
    auto future =
        asio::co_spawn(io,
                       call_in_process(std::move(handler), std::move(request),
                                       asio::ip::make_address("10.1.2.3"), max_stream_bytes),
                       asio::use_future);
    io.run();
    return future.get();
}

TEST(HttpInProcess, CollectsWholeAndStreamedAnswers) {
    auto whole = run_in_process(echo);
    EXPECT_EQ(whole.result(), bhttp::status::ok);
    EXPECT_EQ(whole.body(), "GET /in  from 10.1.2.3");

    auto streamed = run_in_process(stream_abc);
    EXPECT_EQ(streamed.result(), bhttp::status::ok);
    EXPECT_EQ(streamed[bhttp::field::content_type], "text/event-stream");
    EXPECT_FALSE(streamed.chunked());
    EXPECT_EQ(streamed.body(), "abc");
    EXPECT_EQ(streamed[bhttp::field::content_length], "3");
}

TEST(HttpInProcess, HeadAnswersKeepTheLengthButNoBody) {
    auto head = run_in_process(echo, DEFAULT_BODY_LIMIT, bhttp::verb::head);
    EXPECT_EQ(head.result(), bhttp::status::ok);
    EXPECT_TRUE(head.body().empty());
    EXPECT_EQ(head[bhttp::field::content_length],
              std::to_string(std::string("HEAD /in  from 10.1.2.3").size()));
}

TEST(HttpInProcess, FailuresGive500AndOversizedStreamsStop) {
    auto thrown = run_in_process([](HttpExchange&) -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    });
    EXPECT_EQ(thrown.result(), bhttp::status::internal_server_error);
    auto silent = run_in_process([](HttpExchange&) -> asio::awaitable<void> { co_return; });
    EXPECT_EQ(silent.result(), bhttp::status::internal_server_error);

    int accepted = 0;
    auto capped = run_in_process(
        [&accepted](HttpExchange& exchange) -> asio::awaitable<void> {
            co_await exchange.begin_stream(ResponseHeader{});
            while (co_await exchange.stream_write("12345")) ++accepted;
        },
        12);
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(capped.body(), "1234512345");
}

}  // namespace
}  // namespace tarnwick::http
