// Credentials never cross the network in clear, checked on the agent binary: the device
// token of self-registration and the registration key of the console connect go to a
// console on another host only over https. The agent's outgoing requests are routed through
// a recording proxy on loopback (the standard proxy variables), so a request the agent sends
// is seen whatever host it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "support/agent_install.h"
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

    const auto connect = [&](std::string_view console) {
        http_client::Request request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(agent.port()) + "/api/gateway/connect";
        request.bearer_token = test::AGENT_TOKEN;
        request.headers = {{"content-type", "application/json"}};
        request.body =
            json{{"console_url", console}, {"reg_key", "Reg-K3y-secret"}, {"tunnel", true}}.dump();
        request.timeout = 60s;
        return http_client::perform(request);
    };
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

}  // namespace
}  // namespace tarnwick
