// The relay to the desktop view's DevTools port: a real chromium reached through it answers
// discovery with addresses of the relay and takes a DevTools WebSocket through them; an upgrade
// passes byte for byte after its head; another account's connection to the relay is refused;
// a view port that another account's program holds gets no connection, and the owner's view
// back on it is used again; a closed relay ends its connections and frees its port.
#include "plugins/playwright/desktop_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "plugins/playwright/gate.h"
#include "support/browser_install.h"
#include "support/desktop_chromium.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

std::uint16_t free_port() {
    return *pick_private_port();
}

tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::address_v4::loopback(), port};
}

// A GET of `target` through 127.0.0.1:`port`, read to the end of the answer.
http::response<http::string_body> get(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(loopback(port));
    http::request<http::string_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    boost::system::error_code ec;
    http::read(socket, buffer, response, ec);
    EXPECT_FALSE(ec) << ec.message();
    return response;
}

// The owner's stand-in view: answers every request with `body` as JSON, noting each
// connection and the head of the last request.
class FakeView {
  public:
    explicit FakeView(std::string body, std::uint16_t port = 0)
        : body_(std::move(body)), acceptor_(io_, loopback(port)), thread_([this] { serve(); }) {}
    ~FakeView() {
        stopping_ = true;
        tcp::socket wake(io_);
        boost::system::error_code ignored;
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return connections_; }
    std::string last_head() {
        std::lock_guard lock(mutex_);
        return last_head_;
    }

  private:
    void serve() {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (stopping_) return;
            if (ec) continue;
            ++connections_;
            std::string head;
            asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
            {
                std::lock_guard lock(mutex_);
                last_head_ = head;
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
                "Content-Length: " +
                std::to_string(body_.size()) + "\r\n\r\n" + body_;
            asio::write(socket, asio::buffer(answer), ec);
        }
    }

    const std::string body_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string last_head_;
    std::thread thread_;
};

class DesktopRelayTest : public ::testing::Test {
  protected:
    ~DesktopRelayTest() override {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    std::shared_ptr<DesktopViewRelay> open_relay(std::uint16_t upstream) {
        auto opened = DesktopViewRelay::open(io_.get_executor(), upstream);
        EXPECT_TRUE(opened) << opened.error().message();
        return opened ? *opened : nullptr;
    }

    void close_relay(DesktopViewRelay& relay) {
        asio::co_spawn(io_, relay.close(), asio::use_future).get();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_ = [this] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io_.run(); });
        return threads;
    }();
};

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
        const auto response = get(relay->port(), target);
        EXPECT_EQ(response.result_int(), get(view_port, target).result_int());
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
    socket.next_layer().connect(loopback(relay->port()));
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

TEST_F(DesktopRelayTest, AnUpgradePassesByteForByteAfterItsHead) {
    tcp::acceptor view(io_, loopback(0));
    const auto view_port = view.local_endpoint().port();
    auto relay = open_relay(view_port);
    ASSERT_TRUE(relay);

    asio::io_context io;
    tcp::socket client(io);
    client.connect(loopback(relay->port()));
    const std::string head =
        "GET /devtools/page/P1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay->port()) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The client's first frame right behind the head.
    const std::string early("\x81\x02hi", 4);
    asio::write(client, asio::buffer(head + early));

    tcp::socket upstream(io_);
    view.accept(upstream);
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

TEST_F(DesktopRelayTest, AnotherAccountsConnectionIsRefused) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to connect as another account";
    const std::string version = R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/B"})";
    FakeView view(version);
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

    // Nobody there: the client is told so.
    auto absent = get(relay->port(), "/json/version");
    EXPECT_EQ(absent.result_int(), 502u);
    EXPECT_EQ(absent.body(), desktop_relay_absent_text(view_port) + "\n");

    {
        test::ListenerAs planted(test::NOBODY_UID, view_port);
        ASSERT_TRUE(planted.listening());
        for (const char* target : {"/json/version", "/devtools/browser/B"}) {
            const auto refused = get(relay->port(), target);
            EXPECT_EQ(refused.result_int(), 502u);
            EXPECT_EQ(refused.body(), desktop_relay_foreign_text(view_port) + "\n");
            EXPECT_NE(refused.body().find("127.0.0.1:" + std::to_string(view_port)),
                      std::string::npos);
        }
        EXPECT_EQ(planted.received(), "") << "the relay connected to another account's port";
    }

    // The owner's view back on the port is used again.
    FakeView view(version, view_port);
    const auto answer = get(relay->port(), "/json/version");
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(json::parse(answer.body(), nullptr, false).value("webSocketDebuggerUrl", ""),
              "ws://127.0.0.1:" + std::to_string(relay->port()) + "/devtools/browser/B");
    EXPECT_NE(view.last_head().find("Host: 127.0.0.1:" + std::to_string(view_port) + "\r\n"),
              std::string::npos)
        << view.last_head();
    close_relay(*relay);
}

TEST_F(DesktopRelayTest, AClosedRelayEndsItsConnectionsAndFreesItsPort) {
    tcp::acceptor view(io_, loopback(0));
    auto relay = open_relay(view.local_endpoint().port());
    ASSERT_TRUE(relay);
    asio::io_context io;
    tcp::socket client(io);
    client.connect(loopback(relay->port()));
    asio::write(client, asio::buffer(std::string(
                            "GET /devtools/page/P HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n")));
    tcp::socket upstream(io_);
    view.accept(upstream);

    const auto port = relay->port();
    close_relay(*relay);
    boost::system::error_code ec;
    std::string rest;
    asio::read(client, asio::dynamic_buffer(rest), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    asio::read(upstream, asio::dynamic_buffer(rest), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    tcp::socket late(io);
    late.connect(loopback(port), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace tarnwick
