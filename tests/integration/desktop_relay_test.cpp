// The relay to the desktop view's DevTools port with real peers: a real chromium reached through
// it answers discovery with addresses of the relay and takes a DevTools WebSocket through
// them; another account's connection to the relay is refused; a view port that another
// account's program holds gets no connection, and the owner's view back on it is used again.
#include "plugins/playwright/desktop_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "support/agent_config.h"
#include "support/browser_install.h"
#include "support/desktop_chromium.h"
#include "support/devtools_relay.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using nlohmann::json;

using DesktopRelayTest = test::RelayTest;
using test::free_port;
using test::http_get;
using test::loopback_endpoint;

// Whether `url` is a DevTools WebSocket address of the relay on `port`.
bool names_relay(const std::string& url, std::uint16_t port) {
    return url.starts_with("ws://127.0.0.1:" + std::to_string(port) + "/devtools/");
}

TEST_F(DesktopRelayTest, AChromiumReachedThroughTheRelayLeadsBackToIt) {
    ASSERT_TRUE(test::chromium_installed()) << "chromium missing: run scripts/setup.sh";
    test::TempDir dir;
    const auto view_port = free_port();
    test::DesktopChromium view(dir.path() / "profile", "about:blank", std::nullopt, view_port);
    ASSERT_TRUE(view.listening());
    auto relay = open_relay(view_port);
    ASSERT_TRUE(relay);
    const std::string view_authority = "127.0.0.1:" + std::to_string(view_port);

    // Every form of the discovery answers is the view's own, naming the relay, never the
    // view's port (chromium itself knows no "/json/").
    std::string browser_url;
    for (const char* target :
         {"/json/version", "/json/version/", "/json/list", "/json/list/", "/json", "/json/"}) {
        SCOPED_TRACE(target);
        const auto response = http_get(relay->port(), target);
        EXPECT_EQ(response.result_int(), http_get(view_port, target).result_int());
        EXPECT_EQ(response.body().find(view_authority), std::string::npos) << response.body();
        if (response.result_int() != 200) continue;
        const json answer = json::parse(response.body(), nullptr, false);
        if (std::string_view(target).starts_with("/json/version")) {
            ASSERT_TRUE(answer.is_object()) << response.body();
            browser_url = answer.value("webSocketDebuggerUrl", "");
            EXPECT_TRUE(names_relay(browser_url, relay->port())) << browser_url;
            continue;
        }
        ASSERT_TRUE(answer.is_array() && !answer.empty()) << response.body();
        for (const auto& page : answer) {
            EXPECT_TRUE(names_relay(page.value("webSocketDebuggerUrl", ""), relay->port()))
                << page.dump();
            EXPECT_NE(page.value("devtoolsFrontendUrl", "")
                          .find("ws=127.0.0.1:" + std::to_string(relay->port()) + "/devtools/"),
                      std::string::npos)
                << page.dump();
        }
    }

    // The browser's DevTools WebSocket at the relay's address answers a command.
    asio::io_context io;
    beast::websocket::stream<tcp::socket> socket(io);
    socket.next_layer().connect(loopback_endpoint(relay->port()));
    const auto path = browser_url.substr(browser_url.find("/devtools/"));
    socket.handshake("127.0.0.1:" + std::to_string(relay->port()), path);
    socket.write(asio::buffer(std::string(R"({"id":7,"method":"Browser.getVersion"})")));
    beast::flat_buffer buffer;
    socket.read(buffer);
    const json reply = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    EXPECT_EQ(reply.value("id", 0), 7) << reply.dump();
    EXPECT_NE(reply["result"].value("product", "").find("Chrome"), std::string::npos)
        << reply.dump();
    socket.close(beast::websocket::close_code::normal);
    close_relay(*relay);
}

TEST_F(DesktopRelayTest, AnotherAccountsConnectionIsRefused) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to connect as another account";
    const std::string version = R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/B"})";
    test::JsonView view(version);
    auto relay = open_relay(view.port());
    ASSERT_TRUE(relay);
    const std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (const std::string& sent : {request, std::string()}) {
        const std::string answer = test::exchange_as(test::NOBODY_UID, relay->port(), sent);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nthis port serves the device's owner only\n"))
            << answer;
    }
    EXPECT_EQ(view.connections(), 0) << "nothing of theirs reached the view";

    // The owner's own request, from a process of its own, goes through.
    const std::string answer = test::exchange_as(std::nullopt, relay->port(), request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(
        answer.find("ws://127.0.0.1:" + std::to_string(relay->port()) + "/devtools/browser/B"),
        std::string::npos)
        << answer;
    EXPECT_EQ(view.connections(), 1);
    close_relay(*relay);
}

TEST_F(DesktopRelayTest, AViewPortOfAnotherAccountGetsNothingAndTheOwnersIsUsedAgain) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to listen as another account";
    const auto view_port = free_port();
    auto relay = open_relay(view_port);
    ASSERT_TRUE(relay);
    const std::string version = R"({"webSocketDebuggerUrl":"ws://127.0.0.1:9/devtools/browser/B"})";

    {
        test::ListenerAs planted(test::NOBODY_UID, view_port);
        ASSERT_TRUE(planted.listening());
        const std::string refused = desktop_relay_foreign_text(view_port);
        EXPECT_NE(refused.find("127.0.0.1:" + std::to_string(view_port)), std::string::npos);
        const auto discovery = http_get(relay->port(), "/json/version");
        EXPECT_EQ(discovery.result_int(), 502u);
        EXPECT_EQ(discovery.body(), refused + "\n");
        const std::string upgrade = test::exchange_as(
            std::nullopt, relay->port(),
            "GET /devtools/browser/B HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_TRUE(upgrade.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << upgrade;
        EXPECT_TRUE(upgrade.ends_with("\r\n\r\n" + refused + "\n")) << upgrade;
        EXPECT_EQ(planted.received(), "") << "the relay connected to another account's port";
    }

    // The owner's view back on the port is used again.
    test::JsonView view(version, view_port);
    const auto answer = http_get(relay->port(), "/json/version");
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(json::parse(answer.body(), nullptr, false).value("webSocketDebuggerUrl", ""),
              "ws://127.0.0.1:" + std::to_string(relay->port()) + "/devtools/browser/B");
    EXPECT_EQ(view.connections(), 1);
    close_relay(*relay);
}

}  // namespace
}  // namespace tarnwick
