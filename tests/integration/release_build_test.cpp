// The agent as released: the test hooks compiled out and, in this build tree, no cloudflared
// pin. It starts, lists its tools and runs the terminal's main road for an MCP client; its
// tunnel never downloads cloudflared (neither the supervisor nor provisioning), and an
// installed cloudflared is run as it is. The agent's outgoing requests go through a
// recording proxy, so a download attempt would be seen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "remote/tunnel_cloudflared.h"
#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/fake_cloudflared.h"
#include "support/node_peer.h"
#include "support/raw_http.h"
#include "support/recording_proxy.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::count_of;
using test::tool_calls;
using ::testing::HasSubstr;
using ::testing::Not;

const test::AgentBinary& RELEASE = test::RELEASE_AGENT;

// Waits until `done` holds; false after `timeout`.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        if (done()) return true;
    }
    return done();
}

class ReleaseBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tunnel expectations below are those of a build without a pin.
        ASSERT_TRUE(CLOUDFLARED_PINNED_SHA256.empty())
            << "this build tree was configured with TARNWICK_CLOUDFLARED_SHA256";
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        for (auto& [name, value] : proxy_.environment("127.0.0.1")) agent_.set_env(name, value);
    }

    void start() {
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    }

    std::string startup_log() { return test::read_file(agent_.logs() / "startup.log"); }

    test::RecordingProxy proxy_;
    test::AgentInstall agent_{RELEASE};
    fs::path cloudflared_ = agent_.dir() / "components" / "cloudflared";
    fs::path tunnel_file_ = agent_.dir() / "etc" / "tunnel.yml";
};

TEST_F(ReleaseBuild, ServesToolsAndTheTerminalsMainRoad) {
    start();
    const json opened =
        tool_calls(agent_, json::array({json::array({"terminal_open", {{"kind", "pty"}}})}));
    ASSERT_EQ(opened["answers"].size(), 1u) << opened;
    const auto& tools = opened["tools"];
    for (const char* tool : {"terminal_open", "terminal_execute", "mcp_client_connect",
                             "memory_save", "agent_update"}) {
        EXPECT_NE(std::find(tools.begin(), tools.end(), tool), tools.end()) << tool;
    }
    ASSERT_FALSE(opened["answers"][0]["isError"].get<bool>()) << opened;
    const std::string id = opened["answers"][0]["text"];
    ASSERT_TRUE(id.starts_with("term-")) << id;

    const json road = tool_calls(
        agent_,
        json::array(
            {json::array(
                 {"terminal_execute", {{"session_id", id}, {"command", "echo road-$((20+1))"}}}),
             json::array({"terminal_execute", {{"session_id", id}, {"command", "(exit 4)"}}}),
             json::array({"terminal_close", {{"session_id", id}}}),
             json::array({"terminal_list", json::object()})}));
    ASSERT_EQ(road["answers"].size(), 4u) << road;
    const json& echo = road["answers"][0]["text"];
    EXPECT_EQ(echo["state"], "done") << echo;
    EXPECT_EQ(echo["exit_code"], 0);
    EXPECT_THAT(echo["text"].get<std::string>(), HasSubstr("road-21"));
    EXPECT_EQ(road["answers"][1]["text"]["exit_code"], 4) << road["answers"][1];
    EXPECT_FALSE(road["answers"][2]["isError"].get<bool>()) << road["answers"][2];
    EXPECT_EQ(road["answers"][3]["text"], json::array()) << road["answers"][3];
    EXPECT_EQ(proxy_.seen(), std::vector<std::string>{});
}

TEST_F(ReleaseBuild, AnInstalledCloudflaredRunsAsItIsAndNothingIsDownloaded) {
    test::FakeCloudflared fake(agent_.dir() / "control");
    fake.install(cloudflared_);
    fake.set("run_mode", "exit");
    test::write_file(tunnel_file_, "tunnel: x\n");
    start();

    // Three launches (the second 5 s, the third 10 s after the exit before it), each run with
    // the tunnel file; cloudflared is never checked against a digest nor fetched.
    ASSERT_TRUE(eventually([&] { return fake.calls().size() >= 3; }, 90s))
        << startup_log() << agent_.output();
    for (const auto& call : fake.calls()) {
        EXPECT_EQ(call, "tunnel --config " + tunnel_file_.string() + " run");
    }
    EXPECT_EQ(test::read_file(cloudflared_), fake.script());
    const std::string startup = startup_log();
    EXPECT_EQ(
        count_of(startup, "cloudflared tunnel: running " + cloudflared_.string() + " unverified"),
        1u)
        << startup;
    EXPECT_GE(count_of(startup, "cloudflared tunnel: launched from install dir (supervised)"), 3u);
    EXPECT_THAT(startup, Not(HasSubstr("does not match the pinned")));
    EXPECT_THAT(startup, Not(HasSubstr("spawn failed")));
    EXPECT_EQ(proxy_.seen(), std::vector<std::string>{});
}

TEST_F(ReleaseBuild, WithoutCloudflaredNeitherTheSupervisorNorProvisioningDownloads) {
    test::write_file(tunnel_file_, "tunnel: x\n");
    test::write_file(agent_.dir() / "etc" / "tarnwick-agent.hostname", "dev.example.com\n");
    // A console on this machine that hands out an API token.
    test::TestServer console([](http::HttpExchange& exchange) -> boost::asio::awaitable<void> {
        http::Response answer{boost::beast::http::status::ok, exchange.request().version()};
        answer.set(boost::beast::http::field::content_type, "application/json");
        answer.body() = R"({"apiToken":"cf-token"})";
        answer.prepare_payload();
        co_await exchange.respond(std::move(answer));
    });
    start();
    ASSERT_TRUE(eventually(
        [&] {
            return startup_log().find("cloudflared tunnel: not staged yet") != std::string::npos;
        },
        20s))
        << startup_log();

    http_client::Request connect;
    connect.method = "POST";
    connect.url = "http://127.0.0.1:" + std::to_string(agent_.port()) + "/api/gateway/connect";
    connect.bearer_token = test::AGENT_TOKEN;
    connect.headers = {{"content-type", "application/json"}};
    connect.body = json{
        {"console_url", "http://127.0.0.1:" + std::to_string(console.port())},
        {"reg_key", "key"},
        {"tunnel",
         true}}.dump();
    connect.timeout = 60s;
    for (int run = 0; run < 3; ++run) {
        const auto reply = http_client::perform(connect);
        ASSERT_TRUE(reply);
        const json body = json::parse(reply->body, nullptr, false);
        EXPECT_EQ(body["registered"], true) << reply->body;
        EXPECT_EQ(body["tunnel"], "cloudflared is not installed at " + cloudflared_.string() +
                                      " and this build pins no cloudflared digest to verify a "
                                      "download against");
    }
    EXPECT_FALSE(fs::exists(cloudflared_));
    EXPECT_EQ(proxy_.seen(), std::vector<std::string>{});
    const std::string log = test::read_file(agent_.logs() / "agent.log");
    EXPECT_EQ(count_of(log,
                       "this build pins no cloudflared digest (TARNWICK_CLOUDFLARED_SHA256), "
                       "so cloudflared is never downloaded"),
              1u)
        << log;
    EXPECT_EQ(count_of(startup_log(), "cloudflared tunnel: not staged yet"), 1u);
}

}  // namespace
}  // namespace tarnwick
