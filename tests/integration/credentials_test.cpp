// Credentials never cross the network in clear, checked on the agent binary: the device
// token of self-registration and the registration key of the console connect go to a
// console on another host only over https, and what is meant for a server on this machine (a
// bridge's authorization header, a registration key) goes to it directly, never through a
// proxy. The agent's outgoing requests are routed through a recording proxy on loopback (the
// standard proxy variables), so a request the agent sends through it is seen whatever host it
// names.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "support/agent_install.h"
#include "support/mcp_bridge.h"
#include "support/node_peer.h"
#include "support/node_server.h"
#include "support/raw_http.h"
#include "support/recording_proxy.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

/// POST /api/gateway/connect to the agent with this console URL and a registration key.
std::expected<http_client::Response, http_client::Error> gateway_connect(
    const test::AgentInstall& agent, std::string_view console) {
    http_client::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(agent.port()) + "/api/gateway/connect";
    request.bearer_token = test::AGENT_TOKEN;
    request.headers = {{"content-type", "application/json"}};
    request.body =
        json{{"console_url", console}, {"reg_key", "Reg-K3y-secret"}, {"tunnel", true}}.dump();
    request.timeout = 60s;
    return http_client::perform(request);
}

/// A console on loopback that hands out an API token and notes each registration body.
class LoopbackConsole {
  public:
    LoopbackConsole()
        : server_([this](http::HttpExchange& exchange) -> boost::asio::awaitable<void> {
              {
                  std::lock_guard lock(mutex_);
                  bodies_.push_back(std::string(exchange.request().target()) + " " +
                                    exchange.request().body());
              }
              http::Response response{boost::beast::http::status::ok, exchange.request().version()};
              response.set(boost::beast::http::field::content_type, "application/json");
              response.body() = R"({"apiToken":""})";
              response.prepare_payload();
              co_await exchange.respond(std::move(response));
          }) {}

    unsigned short port() const { return server_.port(); }

    /// "target body" of each request, in arrival order.
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> bodies_;
    test::TestServer server_;
};

TEST(CredentialsInClear, NothingGoesToAPlainHttpConsoleOnAnotherHost) {
    test::RecordingProxy proxy;
    test::AgentInstall agent;
    test::write_file(agent.config(),
                     "server:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(agent.port()) +
                         "\n  device_token: \"" + test::AGENT_TOKEN +
                         "\"\nplatform:\n  console_url: \"http://console.example.test/\"\n"
                         "  download_url: null\n");
    test::write_file(agent.dir() / "etc" / "tarnwick-agent.hostname", "dev.example.com\n");
    for (auto& [name, value] : proxy.environment()) agent.set_env(name, value);
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    // Self-registration (its first cycle comes 3 s after the start) sends nothing.
    const std::string refusal =
        "not sending a credential to console.example.test over plain http — credentials "
        "travel only over https, or over plain http to a loopback host";
    ASSERT_TRUE(agent.wait_for_output(refusal, 30s)) << agent.output();

    const auto connect = [&](std::string_view console) { return gateway_connect(agent, console); };
    // The registration key stays home as well: the route reports "not registered".
    const auto plain = connect("http://console.example.test");
    ASSERT_TRUE(plain);
    EXPECT_EQ(json::parse(plain->body),
              json({{"console_url", "http://console.example.test"},
                    {"ok", true},
                    {"registered", false},
                    {"tunnel", "no cf token (register first or set CLOUDFLARE_API_TOKEN)"}}));
    // Over https the agent does go out (through the proxy, which refuses the tunnel).
    const auto secure = connect("https://console.example.test");
    ASSERT_TRUE(secure);
    EXPECT_EQ(json::parse(secure->body)["registered"], false);

    const auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0].rfind("CONNECT console.example.test:443", 0), 0u) << seen[0];
    // One line names the rule; the self-registration adds no failure line of its own.
    const std::string log = test::read_file(agent.logs() / "agent.log");
    EXPECT_EQ(count_of(log, refusal), 1u) << log;
    EXPECT_EQ(log.find("device self-register to"), std::string::npos) << log;
    EXPECT_EQ(log.find("Reg-K3y-secret"), std::string::npos);
}

TEST(CredentialsForThisMachine, GoDirectlyToALoopbackServerWhateverTheProxy) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    // The proxy listens on another loopback address and would take every request.
    test::RecordingProxy proxy(boost::beast::http::status::ok, "127.0.0.2");
    test::NodeServer mcp("bridge_raw_http.mjs");
    ASSERT_TRUE(mcp.started());
    LoopbackConsole console;
    test::AgentInstall agent(test::RELEASE_AGENT);
    for (auto& [name, value] : proxy.environment()) agent.set_env(name, value);
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    // The bridge joins the server by address and by name, with its authorization header.
    const std::string port = std::to_string(mcp.port());
    json steps = json::array();
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        steps.push_back(test::bridge_step(
            "mcp_client_connect", {{"transport", "http"},
                                   {"url", "http://" + host + ":" + port + "/direct"},
                                   {"headers", {{"authorization", "Bearer bridge-secret"}}}}));
    }
    const auto results = test::run_bridge_steps(agent, steps);
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        EXPECT_EQ(test::bridge_reply(result)["status"], "connected") << result;
    }
    const auto seen = http_client::perform({.url = mcp.url("/seen")});
    ASSERT_TRUE(seen);
    const json requests = json::parse(seen->body, nullptr, false);
    ASSERT_TRUE(requests.is_array()) << seen->body;
    EXPECT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request["headers"].value("authorization", ""), "Bearer bridge-secret") << request;
    }

    // The console gateway registers with a console by address and by name, fully qualified
    // forms and an IPv4-mapped address included.
    const std::vector<std::string> hosts = {"127.0.0.1", "localhost", "localhost.", "127.0.0.1.",
                                            "[::ffff:127.0.0.1]"};
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        const auto answer =
            gateway_connect(agent, "http://" + host + ":" + std::to_string(console.port()));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(json::parse(answer->body, nullptr, false)["registered"], true) << answer->body;
    }
    const std::string registration = R"(/api/install/tunnel-token {"key":"Reg-K3y-secret"})";
    EXPECT_EQ(console.bodies(), std::vector<std::string>(hosts.size(), registration));

    EXPECT_EQ(proxy.seen(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick
