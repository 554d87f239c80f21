// The relay to the desktop view with a view of this process's own: DevTools answers come back
// with every WebSocket address naming the relay and everything else as the view wrote it; a
// view that is not there is reported; an upgrade passes byte for byte after its head; a closed
// relay ends its connections and frees its port.
#include "plugins/playwright/desktop_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include <nlohmann/json.hpp>

#include "support/devtools_relay.h"
#include "support/wine.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::loopback_endpoint;

constexpr std::string_view RELAY = "127.0.0.1:4242";

struct AnswerCase {
    const char* name;
    const char* body;
    // None when the answer passes unchanged.
    std::optional<const char*> pointed;
};

TEST(DevToolsAnswer, WebSocketAddressesPointAtTheRelay) {
    const AnswerCase cases[] = {
        {"version",
         R"({
   "Browser": "Chrome/156.0.8078.149",
   "Protocol-Version": "1.3",
   "webSocketDebuggerUrl": "ws://127.0.0.1:9333/devtools/browser/d9c31a1e"
})",
         R"({"Browser":"Chrome/156.0.8078.149","Protocol-Version":"1.3","webSocketDebuggerUrl":"ws://127.0.0.1:4242/devtools/browser/d9c31a1e"})"},
        {"list: a page, a worker without addresses",
         R"([ {
   "description": "",
   "devtoolsFrontendUrl": "https://chrome-devtools-frontend.appspot.com/serve_rev/@9f3b/inspector.html?ws=127.0.0.1:9333/devtools/page/EA9E",
   "id": "EA9E",
   "type": "page",
   "url": "http://127.0.0.1:9333/ws://127.0.0.1:9333/",
   "webSocketDebuggerUrl": "ws://127.0.0.1:9333/devtools/page/EA9E"
}, {
   "id": "W1",
   "type": "service_worker",
   "url": "https://example.com/sw.js"
} ])",
         R"([{"description":"","devtoolsFrontendUrl":"https://chrome-devtools-frontend.appspot.com/serve_rev/@9f3b/inspector.html?ws=127.0.0.1:4242/devtools/page/EA9E","id":"EA9E","type":"page","url":"http://127.0.0.1:9333/ws://127.0.0.1:9333/","webSocketDebuggerUrl":"ws://127.0.0.1:4242/devtools/page/EA9E"},{"id":"W1","type":"service_worker","url":"https://example.com/sw.js"}])"},
        {"the front end on the view's own port, other query parts and a fragment kept",
         R"({"devtoolsFrontendUrl": "/devtools/inspector.html?panel=console&ws=localhost:9333/devtools/page/P&x=1#top", "devtoolsFrontendUrlCompat": "/devtools/inspector.html?wss=[::1]:9333/devtools/page/P"})",
         R"({"devtoolsFrontendUrl":"/devtools/inspector.html?panel=console&ws=127.0.0.1:4242/devtools/page/P&x=1#top","devtoolsFrontendUrlCompat":"/devtools/inspector.html?ws=127.0.0.1:4242/devtools/page/P"})"},
        {"another host, a secure scheme, no path",
         R"([{"webSocketDebuggerUrl": "ws://[::1]:9333/devtools/page/A"}, {"webSocketDebuggerUrl": "wss://view.example:443/devtools/page/B"}, {"webSocketDebuggerUrl": "ws://127.0.0.1:9333"}])",
         R"([{"webSocketDebuggerUrl":"ws://127.0.0.1:4242/devtools/page/A"},{"webSocketDebuggerUrl":"ws://127.0.0.1:4242/devtools/page/B"},{"webSocketDebuggerUrl":"ws://127.0.0.1:4242"}])"},
        {"an address that is no WebSocket URL is left out",
         R"({"id": "X", "webSocketDebuggerUrl": "http://127.0.0.1:9333/devtools/page/X"})",
         R"({"id":"X"})"},
        {"an empty list", "[]", std::nullopt},
        {"the protocol description",
         R"({"domains": [{"domain": "Page"}], "version": {"major": "1"}})", std::nullopt},
        {"a target without addresses (attached elsewhere)", R"({"id": "T", "type": "page"})",
         std::nullopt},
        {"a text answer", "Unknown command: nope", std::nullopt},
        {"an empty answer", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pointed = point_devtools_answer_at(c.body, RELAY);
        if (c.pointed) {
            ASSERT_TRUE(pointed.has_value());
            EXPECT_EQ(*pointed, *c.pointed);
        } else {
            EXPECT_FALSE(pointed.has_value()) << *pointed;
        }
    }
}

using DesktopRelay = test::RelayTest;

// The relay serves the owner only, and the owner is told from the socket tables.
constexpr const char* WINE_HAS_NO_OWNERS =
    "wine's TCP table names no owning process (every row has id 0)";

// Takes the next connection of `acceptor` (on the fixture's runtime) into `socket`, waiting
// 10 s at most: false when none came.
bool accepted_within(tcp::acceptor& acceptor, tcp::socket& socket) {
    auto accepted = acceptor.async_accept(socket, asio::use_future);
    if (accepted.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    try {
        accepted.get();
        return true;
    } catch (const boost::system::system_error&) {
        return false;
    }
}

TEST_F(DesktopRelay, TheOwnersViewAnswersThroughTheRelayNamingIt) {
    TARNWICK_SKIP_UNDER_WINE(WINE_HAS_NO_OWNERS);
    test::JsonView view(
        R"([{"id":"P","devtoolsFrontendUrl":"/devtools/inspector.html?ws=127.0.0.1:1/devtools/page/P","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/P"}])");
    auto relay = open_relay(view.port());
    ASSERT_TRUE(relay);
    const std::string at = "127.0.0.1:" + std::to_string(relay->port());
    for (const char* target : {"/json/list", "/json/"}) {
        SCOPED_TRACE(target);
        const auto answer = test::http_get(relay->port(), target);
        EXPECT_EQ(answer.result_int(), 200u);
        EXPECT_EQ(answer.body(),
                  R"([{"id":"P","devtoolsFrontendUrl":"/devtools/inspector.html?ws=)" + at +
                      R"(/devtools/page/P","webSocketDebuggerUrl":"ws://)" + at +
                      R"(/devtools/page/P"}])");
        EXPECT_EQ(answer[boost::beast::http::field::content_length],
                  std::to_string(answer.body().size()));
        // The view is asked for the same thing, as its own host, on a connection of its own.
        const std::string head = view.last_head();
        EXPECT_TRUE(head.starts_with("GET " + std::string(target) + " HTTP/1.1\r\n")) << head;
        EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(view.port()) + "\r\n"),
                  std::string::npos)
            << head;
        EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    }
    EXPECT_EQ(view.connections(), 2);
    close_relay(*relay);
}

TEST_F(DesktopRelay, AViewThatIsNotThereIsReported) {
    TARNWICK_SKIP_UNDER_WINE(WINE_HAS_NO_OWNERS);
    std::uint16_t port = 0;
    {
        test::JsonView gone("{}");
        port = gone.port();
    }
    auto relay = open_relay(port);
    ASSERT_TRUE(relay);
    const auto answer = test::http_get(relay->port(), "/json/version");
    EXPECT_EQ(answer.result_int(), 502u);
    EXPECT_EQ(answer.body(), desktop_relay_absent_text(port) + "\n");
    close_relay(*relay);
}

TEST_F(DesktopRelay, AnUpgradePassesByteForByteAfterItsHead) {
    TARNWICK_SKIP_UNDER_WINE(WINE_HAS_NO_OWNERS);
    tcp::acceptor view(io_, loopback_endpoint(0));
    const auto view_port = view.local_endpoint().port();
    auto relay = open_relay(view_port);
    ASSERT_TRUE(relay);

    asio::io_context io;
    tcp::socket client(io);
    client.connect(loopback_endpoint(relay->port()));
    const std::string head =
        "GET /devtools/page/P1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay->port()) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The client's first frame right behind the head.
    const std::string early("\x81\x02hi", 4);
    asio::write(client, asio::buffer(head + early));

    tcp::socket upstream(io_);
    ASSERT_TRUE(accepted_within(view, upstream)) << "the relay passed nothing on";
    std::string seen;
    asio::read_until(upstream, asio::dynamic_buffer(seen), "\r\n\r\n");
    const auto end = seen.find("\r\n\r\n") + 4;
    const std::string head_seen = seen.substr(0, end);
    EXPECT_TRUE(head_seen.starts_with("GET /devtools/page/P1 HTTP/1.1\r\n")) << head_seen;
    EXPECT_NE(head_seen.find("Host: 127.0.0.1:" + std::to_string(view_port) + "\r\n"),
              std::string::npos)
        << head_seen;
    for (const char* kept : {"Upgrade: websocket\r\n", "Connection: Upgrade\r\n",
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"})
        EXPECT_NE(head_seen.find(kept), std::string::npos) << head_seen;
    std::string after = seen.substr(end);
    if (after.size() < early.size()) {
        std::string rest(early.size() - after.size(), '\0');
        asio::read(upstream, asio::buffer(rest));
        after += rest;
    }
    EXPECT_EQ(after, early);

    // Every byte value, both ways; the answer's head is the view's own.
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    const std::string switched =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    asio::write(upstream, asio::buffer(switched + bytes));
    std::string got(switched.size() + bytes.size(), '\0');
    asio::read(client, asio::buffer(got));
    EXPECT_EQ(got, switched + bytes);
    asio::write(client, asio::buffer(bytes));
    std::string back(bytes.size(), '\0');
    asio::read(upstream, asio::buffer(back));
    EXPECT_EQ(back, bytes);

    // The view's end of the connection passes on as the end.
    upstream.shutdown(tcp::socket::shutdown_send);
    boost::system::error_code ec;
    std::string tail;
    asio::read(client, asio::dynamic_buffer(tail), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(tail, "");
    close_relay(*relay);
}

TEST_F(DesktopRelay, AClosedRelayEndsItsConnectionsAndFreesItsPort) {
    TARNWICK_SKIP_UNDER_WINE(WINE_HAS_NO_OWNERS);
    tcp::acceptor view(io_, loopback_endpoint(0));
    auto relay = open_relay(view.local_endpoint().port());
    ASSERT_TRUE(relay);
    asio::io_context io;
    tcp::socket client(io);
    client.connect(loopback_endpoint(relay->port()));
    asio::write(client, asio::buffer(std::string(
                            "GET /devtools/page/P HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n")));
    tcp::socket upstream(io_);
    ASSERT_TRUE(accepted_within(view, upstream)) << "the relay passed nothing on";

    const auto port = relay->port();
    close_relay(*relay);
    boost::system::error_code ec;
    std::string rest;
    asio::read(client, asio::dynamic_buffer(rest), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    asio::read(upstream, asio::dynamic_buffer(rest), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    tcp::socket late(io);
    late.connect(loopback_endpoint(port), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace tarnwick
