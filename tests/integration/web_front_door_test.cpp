// The agent's front door under clients that leave, stall or never read: the built agent on a
// loopback port, raw sockets (a reset is a close with a zero linger), and the status route as
// the probe of whether the agent still answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "support/agent_install.h"
#include "support/raw_http.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> AUTH = {
    {"Authorization", "Bearer " + test::AGENT_TOKEN}};

/// How long the status route may take while the agent is under the load of a test. The
/// agent's own figure is far lower (see bench/front_door.sh); this bound only has to hold on
/// a machine under heavy load and still fail an agent that queues the probe behind the load
/// (which took tens of seconds).
constexpr auto STATUS_BOUND = 10s;

std::string tool_request(std::string_view tool, const json& arguments) {
    return test::raw_request("POST", "/api/tools/" + std::string(tool), AUTH, arguments.dump());
}

/// A plain blocking client socket: sends bytes, then is left open or reset.
class RawSocket {
  public:
    explicit RawSocket(unsigned short port) : socket_(io()) {
        boost::system::error_code ec;
        socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
        connected_ = !ec;
    }
    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    /// Closes with a zero linger: the peer sees a reset, not an orderly end.
    void reset() {
        boost::system::error_code ec;
        socket_.set_option(tcp::socket::linger(true, 0), ec);
        socket_.close(ec);
    }

  private:
    static asio::io_context& io() {
        static asio::io_context context;
        return context;
    }
    tcp::socket socket_;
    bool connected_ = false;
};

class FrontDoor : public ::testing::Test {
  protected:
    void SetUp() override {
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    }

    /// The time one GET /api/status takes on a fresh connection; none when no 200 came.
    std::optional<std::chrono::steady_clock::duration> status_time() {
        const auto started = std::chrono::steady_clock::now();
        test::RawClient client(agent_.port());
        if (!client.connected()) return std::nullopt;
        if (!client.send(test::raw_request("GET", "/api/status", AUTH))) return std::nullopt;
        const auto response = client.read_response();
        if (!response || response->result_int() != 200) return std::nullopt;
        return std::chrono::steady_clock::now() - started;
    }

    /// The slowest of a few status probes, each bounded; fails the test when one got no answer.
    void expect_status_answers(std::string_view while_what) {
        for (int probe = 0; probe < 5; ++probe) {
            const auto took = status_time();
            ASSERT_TRUE(took.has_value()) << "no status answer while " << while_what;
            EXPECT_LT(*took, STATUS_BOUND)
                << "status took "
                << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()
                << " ms while " << while_what;
        }
    }

    test::AgentInstall agent_;
};

TEST_F(FrontDoor, AbandonedToolCallsEndWithTheirClientsAndStatusKeepsAnswering) {
    // Each call appends a line and then sleeps; its client resets the connection once the
    // line is there or at once.
    const auto marks = agent_.dir() / "marks.txt";
    const std::string command = "echo x >> " + marks.string() + "; sleep 30";
    std::vector<std::unique_ptr<RawSocket>> clients;
    for (int i = 0; i < 300; ++i) {
        auto client = std::make_unique<RawSocket>(agent_.port());
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->send(
            tool_request("terminal_execute", {{"command", command}, {"timeout_secs", 60}})));
        clients.push_back(std::move(client));
    }
    std::this_thread::sleep_for(500ms);
    for (auto& client : clients) client->reset();
    expect_status_answers("300 abandoned tool calls wind down");

    // No call outlives its client: once every one is gone, no sleep of theirs is left.
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < until) {
        gone = std::system(
                   ("pgrep -f '^sh -c echo x >> " + marks.string() + "' >/dev/null").c_str()) != 0;
        if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "commands of abandoned calls still run";
}

TEST_F(FrontDoor, StalledClientsAreTurnedAwayPastTheLimitAndStatusKeepsAnswering) {
    // 300 clients send a call that takes long and never read: past the limit of requests in
    // flight they are answered 503 at once, and the status route is never among the refused.
    std::vector<std::unique_ptr<RawSocket>> clients;
    for (int i = 0; i < 300; ++i) {
        auto client = std::make_unique<RawSocket>(agent_.port());
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->send(
            tool_request("terminal_execute", {{"command", "sleep 30"}, {"timeout_secs", 60}})));
        clients.push_back(std::move(client));
    }
    std::this_thread::sleep_for(500ms);
    expect_status_answers("300 stalled clients wait for their calls");

    test::RawClient late(agent_.port());
    ASSERT_TRUE(late.send(tool_request("terminal_execute", {{"command", "true"}})));
    const auto refused = late.read_response();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->result_int(), 503) << refused->body();
    const json body = json::parse(refused->body(), nullptr, false);
    EXPECT_EQ(body.value("code", ""), "busy") << refused->body();
    for (auto& client : clients) client->reset();
}

TEST_F(FrontDoor, StalledViewersOfLargeEventsCostNoMoreThanTheirQueue) {
    // 64 viewers of the event stream that never read, and commands whose events carry 100 KB:
    // the status route keeps answering, calls go on, and the stalled viewers are dropped so
    // that their places serve again.
    std::vector<std::unique_ptr<RawSocket>> viewers;
    for (int i = 0; i < 64; ++i) {
        auto viewer = std::make_unique<RawSocket>(agent_.port());
        ASSERT_TRUE(viewer->connected());
        ASSERT_TRUE(viewer->send(test::raw_request("GET", "/api/events", AUTH)));
        viewers.push_back(std::move(viewer));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
    const auto call_until_stopped = [&] {
        const std::string command = ": " + std::string(100 * 1024, 'e');
        while (!stop.load()) {
            test::RawClient client(agent_.port());
            const bool sent = client.send(tool_request("terminal_execute", {{"command", command}}));
            const auto answer = sent ? client.read_response() : std::nullopt;
            if (answer && answer->result_int() == 200) {
                ++calls;
            } else {
                ++failures;
            }
        }
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back(call_until_stopped);
    std::this_thread::sleep_for(2s);
    expect_status_answers("64 stalled viewers hold events of 100 KB");
    const int calls_by_then = calls.load();

    // Once their queues are full and 5 s have passed, the stalled viewers are gone.
    bool admitted = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!admitted && std::chrono::steady_clock::now() < until) {
        test::RawClient viewer(agent_.port());
        ASSERT_TRUE(viewer.send(test::raw_request("GET", "/api/events", AUTH)));
        admitted = viewer.read_header() && viewer.header().result_int() == 200;
        if (!admitted) std::this_thread::sleep_for(250ms);
    }
    stop.store(true);
    for (auto& caller : callers) caller.join();
    EXPECT_GT(calls_by_then, 0) << "no call went through while the viewers stalled";
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(admitted) << "the stalled viewers kept their places";
}

}  // namespace
}  // namespace tarnwick
