// Device self-registration: the plan, the inputs of a cycle, the schedule and log lines, and
// real requests to a fake management console on loopback.
#include "agent/self_register.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

constexpr std::string_view API = "/api/devices/self-register";

/// One request as the fake console received it.
struct SeenRequest {
    std::string method;
    std::string target;
    std::string content_type;
    bool has_authorization = false;
    std::string body;
};

/// A management console on a loopback port: answers every request with `status`, or, when
/// `slow` is set, holds the answer back until the console is destroyed (bounded).
class FakeConsole {
  public:
    explicit FakeConsole(int status, bool slow = false)
        : status_(status), slow_(slow), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeConsole() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        // Wake the blocking accept with a connection of our own.
        boost::system::error_code ec;
        asio::ip::tcp::socket wake(io_);
        wake.connect({asio::ip::address_v4::loopback(), port_}, ec);
        thread_.join();
    }

    FakeConsole(const FakeConsole&) = delete;
    FakeConsole& operator=(const FakeConsole&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        for (;;) {
            asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            {
                std::lock_guard lock(mutex_);
                if (stopping_ || ec) return;
            }
            answer(socket);
        }
    }

    void answer(asio::ip::tcp::socket& socket) {
        boost::system::error_code ec;
        boost::beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> request;
        bhttp::read(socket, buffer, request, ec);
        if (ec) return;
        {
            std::unique_lock lock(mutex_);
            requests_.push_back({std::string(request.method_string()),
                                 std::string(request.target()),
                                 std::string(request[bhttp::field::content_type]),
                                 request.count(bhttp::field::authorization) > 0, request.body()});
            if (slow_) released_.wait_for(lock, 10s, [this] { return stopping_; });
        }
        bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(status_), 11);
        response.body() = R"({"ignored":true})";
        response.keep_alive(false);
        response.prepare_payload();
        bhttp::write(socket, response, ec);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }

    int status_;
    bool slow_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::vector<SeenRequest> requests_;
};

/// A loopback port nothing listens on.
unsigned short closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

TEST(SelfRegisterPlan, NoPlanWithoutAllThreeInputs) {
    struct Case {
        std::optional<std::string> url;
        std::string_view token;
        std::string_view hostname;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "tok", "node7.example.net"},
        {std::string("   "), "tok", "node7.example.net"},
        {std::string(""), "tok", "node7.example.net"},
        {std::string("https://console"), "", "node7.example.net"},
        {std::string("https://console"), " \t", "node7.example.net"},
        {std::string("https://console"), "tok", ""},
        {std::string("https://console"), "tok", "  \n"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(self_register_plan(c.url, c.token, c.hostname))
            << c.url.value_or("<unset>") << "|" << c.token << "|" << c.hostname;
    }
}

TEST(SelfRegisterPlan, UrlAndBody) {
    struct Case {
        std::string url;
        std::string_view token;
        std::string_view hostname;
        SelfRegisterPlan expected;
    };
    const std::vector<Case> cases = {
        {"https://console.example",
         "tok",
         "node7.example.net",
         {"https://console.example/api/devices/self-register",
          R"({"hostname":"node7.example.net","name":"node7","token":"tok"})"}},
        // Trailing slashes and surrounding white space go; the token keeps its spaces.
        {"  https://console.example/base/// \n",
         " tok ",
         "node7.example.net",
         {"https://console.example/base/api/devices/self-register",
          R"({"hostname":"node7.example.net","name":"node7","token":" tok "})"}},
        {"http://c",
         "t",
         "plainhost",
         {"http://c/api/devices/self-register",
          R"({"hostname":"plainhost","name":"plainhost","token":"t"})"}},
        {"http://c",
         "t",
         ".lead",
         {"http://c/api/devices/self-register", R"({"hostname":".lead","name":"","token":"t"})"}},
        {"http://c",
         "t\"\\",
         "h\u00e9.x",
         {"http://c/api/devices/self-register",
          "{\"hostname\":\"h\u00e9.x\",\"name\":\"h\u00e9\","
          "\"token\":\"t\\\"\\\\\"}"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(self_register_plan(c.url, c.token, c.hostname), c.expected) << c.url;
    }
}

TEST(SelfRegisterInputs, ReadsConfigurationAndTrimmedHostnameFile) {
    TempDir dir;
    const auto hostname_file = dir / "tarnwick-agent.hostname";
    Config config;
    config.platform.console_url = "  https://console/ ";
    config.server.device_token = " tok ";
    write_file(hostname_file, "   node7.example.net\r\n");
    auto inputs = self_register_inputs(config, hostname_file);
    EXPECT_EQ(inputs.console_url, "https://console/");
    EXPECT_EQ(inputs.token, " tok ");
    EXPECT_EQ(inputs.hostname, "node7.example.net");

    config.platform.console_url = "   ";
    config.server.device_token.reset();
    write_file(hostname_file, "node\xff");
    inputs = self_register_inputs(config, hostname_file);
    EXPECT_FALSE(inputs.console_url);
    EXPECT_EQ(inputs.token, "");
    EXPECT_EQ(inputs.hostname, "");

    EXPECT_EQ(self_register_inputs(config, dir / "missing").hostname, "");
}

TEST(SelfRegisterSchedule, NextDelayAndLogLine) {
    const std::string url = "https://c/api/devices/self-register";
    struct Case {
        SelfRegisterOutcome outcome;
        std::chrono::seconds delay;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {200, 3600s, std::nullopt},
        {201, 3600s, std::nullopt},
        {299, 3600s, std::nullopt},
        {409, 3600s,
         "[tarnwick-agent] device self-register to " + url +
             " → HTTP 409 Conflict (hostname/token conflict — resolve via the console Devices "
             "page; backing off)"},
        {503, 60s,
         "[tarnwick-agent] device self-register to " + url + " → HTTP 503 Service Unavailable"},
        {302, 60s, "[tarnwick-agent] device self-register to " + url + " → HTTP 302 Found"},
        {199, 60s,
         "[tarnwick-agent] device self-register to " + url + " → HTTP 199 <unknown status code>"},
        {fail("Connection refused"), 60s,
         "[tarnwick-agent] device self-register to " + url + " failed: Connection refused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(self_register_next_delay(c.outcome), c.delay);
        EXPECT_EQ(self_register_log_line(url, c.outcome), c.line);
    }
    EXPECT_EQ(SELF_REGISTER_FIRST_DELAY, 3s);
}

TEST(HttpStatusText, StandardPhrasesOnly) {
    EXPECT_EQ(http_status_text(409), "409 Conflict");
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http_status_text(203), "203 Non-Authoritative Information");
    EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
    EXPECT_EQ(http_status_text(499), "499 <unknown status code>");  // a server's private code
    EXPECT_EQ(http_status_text(999), "999 <unknown status code>");
}

TEST(SelfRegisterOnce, PostsTheBodyAndReturnsTheStatus) {
    for (int status : {201, 409, 503}) {
        FakeConsole console(status);
        const auto plan =
            self_register_plan(console.base_url() + "///", "tok", "node7.example.net");
        ASSERT_TRUE(plan);
        const auto outcome = self_register_once(*plan);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        EXPECT_EQ(*outcome, status);
        const auto seen = console.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].target, API);
        EXPECT_EQ(seen[0].content_type, "application/json");
        EXPECT_FALSE(seen[0].has_authorization);  // the token travels in the body only
        EXPECT_EQ(seen[0].body, R"({"hostname":"node7.example.net","name":"node7","token":"tok"})");
    }
}

TEST(SelfRegisterOnce, NoAnswerIsAnError) {
    {
        FakeConsole slow(201, /*slow=*/true);
        auto outcome = self_register_once({slow.base_url() + std::string(API), "{}"}, 200ms);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_FALSE(outcome.error().text().empty());
        EXPECT_EQ(self_register_next_delay(outcome), 60s);
    }
    const std::vector<std::string> unreachable = {
        "http://127.0.0.1:" + std::to_string(closed_port()) + std::string(API),
        "not a url at all",
        "file:///etc/passwd",
    };
    for (const auto& url : unreachable) {
        auto outcome = self_register_once({url, "{}"}, 2000ms);
        EXPECT_FALSE(outcome.has_value()) << url;
        auto line = self_register_log_line(url, outcome);
        ASSERT_TRUE(line) << url;
        EXPECT_TRUE(
            line->starts_with("[tarnwick-agent] device self-register to " + url + " failed: "))
            << *line;
    }
}

class SelfRegisterCycle : public ::testing::Test {
  protected:
    void configure(const std::optional<std::string>& console_url) {
        Config config;
        config.platform.console_url = console_url;
        config.server.device_token = "secret-device-token";
        ASSERT_TRUE(persist_config(shared, config, /*save=*/false));
        write_file(hostname_file, "  node7.example.net\n");
    }
    std::chrono::seconds cycle() { return self_register_cycle(shared, hostname_file, 2000ms); }

    TempDir dir;
    std::filesystem::path hostname_file = dir / "tarnwick-agent.hostname";
    SharedConfig shared;
    test::LogCapture logs{"self_register"};
};

TEST_F(SelfRegisterCycle, RegisteredSilentlyThenWaitsAnHour) {
    FakeConsole console(201);
    configure(console.base_url() + "/");
    EXPECT_EQ(cycle(), 3600s);
    ASSERT_EQ(console.requests().size(), 1u);
    EXPECT_EQ(console.requests()[0].body,
              R"({"hostname":"node7.example.net","name":"node7","token":"secret-device-token"})");
    EXPECT_TRUE(logs.messages().empty());
}

TEST_F(SelfRegisterCycle, ConflictWarnsAndBacksOffAnHour) {
    FakeConsole console(409);
    configure(console.base_url());
    EXPECT_EQ(cycle(), 3600s);
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "[tarnwick-agent] device self-register to " + console.base_url() +
                               std::string(API) +
                               " → HTTP 409 Conflict (hostname/token conflict — resolve via the "
                               "console Devices page; backing off)");
    EXPECT_EQ(messages[0].find("secret-device-token"), std::string::npos);
}

TEST_F(SelfRegisterCycle, UnavailableConsoleIsRetriedEveryMinute) {
    FakeConsole console(503);
    configure(console.base_url());
    EXPECT_EQ(cycle(), 60s);
    EXPECT_EQ(cycle(), 60s);
    EXPECT_EQ(console.requests().size(), 2u);
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].ends_with(" → HTTP 503 Service Unavailable")) << messages[1];
}

TEST_F(SelfRegisterCycle, NothingIsSentWithoutAConsoleUrl) {
    FakeConsole console(201);
    for (const std::optional<std::string>& url :
         {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        configure(url);
        EXPECT_EQ(cycle(), 60s);
    }
    // Nor without a host name.
    configure(console.base_url());
    std::filesystem::remove(hostname_file);
    EXPECT_EQ(cycle(), 60s);
    EXPECT_TRUE(console.requests().empty());
    EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace tarnwick
