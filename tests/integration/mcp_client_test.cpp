// The MCP client bridge of the built agent, driven over MCP with the SDK client: stdio
// sessions with server-everything, a server that stops answering and one that dies, http
// sessions with an SDK server (event streams, isError, structured results, screenshots, an
// expired session, a restart on the same port, an actions log that cannot be written), the
// agent's own /mcp, and the refusal of public plain-http URLs.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>

#include "files/text_file.h"
#include "http/client.h"
#include "support/agent_install.h"
#include "support/mcp_bridge.h"
#include "support/node_peer.h"
#include "support/node_server.h"
#include "support/unwritable.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentInstall;
using test::bridge_reply;
using test::bridge_step;
using test::read_whole_file;
using test::run_bridge_steps;

// The process ids of the agent's children that run node.
std::vector<int> node_child_pids(int agent_pid) {
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_whole_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(node)") == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == agent_pid && state != 'Z') {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

int node_children(int agent_pid) {
    return static_cast<int>(node_child_pids(agent_pid).size());
}

json echo_step(const char* message) {
    return bridge_step("mcp_client_call",
                       {{"tool", "echo"}, {"arguments", {{"message", message}}}});
}

class McpClientBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    }
    void start(AgentInstall& agent) {
        agent.start();
        ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    }
    // Started with server-everything as the stdio server the bridge launches.
    void start_with_server_everything(AgentInstall& agent) {
        agent.set_env("TARNWICK_TEST_STDIO_NODE", "node");
        agent.set_env("TARNWICK_TEST_STDIO_ENTRY",
                      (test::peers_dir() / "node_modules" / "@modelcontextprotocol" /
                       "server-everything" / "dist" / "index.js")
                          .generic_string());
        start(agent);
    }
};

TEST_F(McpClientBridge, StdioSessionWithServerEverything) {
    AgentInstall agent;
    start_with_server_everything(agent);
    const auto results = run_bridge_steps(
        agent,
        json::array(
            {bridge_step("mcp_client_connect"), bridge_step("mcp_client_connect"),
             bridge_step("mcp_client_call", {{"tool", "echo"}, {"arguments", {{"message", "hi"}}}}),
             bridge_step("mcp_client_list"), bridge_step("mcp_client_call", {{"arguments", {}}}),
             bridge_step("mcp_client_disconnect"), bridge_step("mcp_client_list")}));
    ASSERT_EQ(results.size(), 7u);
    const auto connected = bridge_reply(results[0]);
    EXPECT_EQ(connected["status"], "connected") << results[0];
    EXPECT_EQ(connected["transport"], "stdio");
    EXPECT_FALSE(connected.contains("url"));
    EXPECT_FALSE(connected.contains("server"));
    const auto& tools = connected["tools"];
    EXPECT_NE(std::find(tools.begin(), tools.end(), "echo"), tools.end()) << tools;
    EXPECT_EQ(connected["tool_count"], tools.size());
    EXPECT_EQ(bridge_reply(results[1]),
              json({{"status", "already_connected"}, {"transport", "stdio"}}));
    EXPECT_EQ(results[2]["text"], R"({"ok":true,"result":"Echo: hi"})");
    EXPECT_EQ(bridge_reply(results[3])["tool_count"], connected["tool_count"]);
    EXPECT_EQ(results[4]["text"], "Invalid parameters: missing required field: tool");
    EXPECT_EQ(results[5]["text"], R"({"status":"disconnected"})");
    EXPECT_EQ(results[6]["text"],
              "Invalid parameters: not connected \xE2\x80\x94 call mcp_client_connect first");
    EXPECT_EQ(node_children(agent.pid()), 0) << "disconnect ends the child";
}

TEST_F(McpClientBridge, AStdioServerThatStopsAnsweringIsBounded) {
    AgentInstall agent;
    agent.set_env("TARNWICK_TEST_STDIO_NODE", "node");
    agent.set_env("TARNWICK_TEST_STDIO_ENTRY",
                  (test::peers_dir() / "stdio_silent.mjs").generic_string());
    // The limit covers the handshake too: long enough for node to start on a loaded machine.
    agent.set_env("TARNWICK_TEST_STDIO_TIMEOUT_MS", "8000");
    start(agent);
    const auto results = run_bridge_steps(
        agent, json::array({bridge_step("mcp_client_connect"),
                            bridge_step("mcp_client_call", {{"tool", "wait"}}),
                            bridge_step("mcp_client_list"), bridge_step("mcp_client_disconnect")}));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(bridge_reply(results[0])["tools"], json::array({"wait"})) << results[0];
    EXPECT_EQ(results[1]["text"],
              "Internal error: MCP call failed: request timed out after 8000 ms");
    EXPECT_LT(results[1]["ms"].get<int>(), 40000);
    EXPECT_TRUE(results[2]["isError"].get<bool>()) << results[2];
    EXPECT_LT(results[2]["ms"].get<int>(), 40000);
    EXPECT_EQ(results[3]["text"], R"({"status":"disconnected"})");
    EXPECT_EQ(node_children(agent.pid()), 0);
}

// The stdio server dies under the bridge: calls say the connection is gone (not "connection
// closed" for good), and the next connect starts a new server instead of answering
// "already_connected".
TEST_F(McpClientBridge, AStdioServerThatDiedIsConnectedAnew) {
    AgentInstall agent;
    start_with_server_everything(agent);
    const auto first = run_bridge_steps(agent, json::array({bridge_step("mcp_client_connect")}));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(bridge_reply(first[0])["status"], "connected") << first[0];
    const auto servers = node_child_pids(agent.pid());
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (node_children(agent.pid()) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const auto results =
        run_bridge_steps(agent, json::array({echo_step("lost"), bridge_step("mcp_client_list"),
                                             bridge_step("mcp_client_connect"), echo_step("back"),
                                             bridge_step("mcp_client_disconnect")}));
    ASSERT_EQ(results.size(), 5u);
    const std::string gone =
        "connection gone: the MCP server has ended \xE2\x80\x94 call mcp_client_connect to "
        "connect again";
    EXPECT_EQ(results[0]["text"], "Internal error: MCP call failed: " + gone);
    EXPECT_EQ(results[1]["text"], "Internal error: MCP stdio list failed: " + gone);
    EXPECT_EQ(bridge_reply(results[2])["status"], "connected") << results[2];
    EXPECT_EQ(results[3]["text"], R"({"ok":true,"result":"Echo: back"})");
    EXPECT_EQ(results[4]["text"], R"({"status":"disconnected"})");
    EXPECT_EQ(node_children(agent.pid()), 0);
}

// The http peer restarts on its port and no longer knows the bridge's session: the bridge
// gets a new one once and the call goes through, whether the peer answers the old session
// with the 400 naming it that many SDK servers send, or with the 404 that MCP asks for.
TEST_F(McpClientBridge, ARestartedHttpPeerIsJoinedAgain) {
    AgentInstall agent(test::RELEASE_AGENT);
    std::optional<test::NodeServer> peer;
    peer.emplace("bridge_http_server.mjs");
    ASSERT_TRUE(peer->started());
    const std::string port = std::to_string(peer->port());
    const std::string url = peer->url("/mcp");
    start(agent);
    const auto first = run_bridge_steps(
        agent,
        json::array({bridge_step("mcp_client_connect", {{"transport", "http"}, {"url", url}}),
                     echo_step("one")}));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(first[1]["text"], R"({"ok":true,"result":"Echo: one"})") << first[0];

    for (const char* unknown_session : {"400", "404"}) {
        SCOPED_TRACE(unknown_session);
        peer.reset();
        peer.emplace(
            "bridge_http_server.mjs",
            std::vector<std::string>{"--port", port, "--unknown-session", unknown_session});
        ASSERT_TRUE(peer->started());
        const auto results = run_bridge_steps(
            agent, json::array({echo_step("again"), bridge_step("mcp_client_list")}));
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0]["text"], R"({"ok":true,"result":"Echo: again"})");
        const auto listed = bridge_reply(results[1]);
        ASSERT_TRUE(listed.is_object()) << results[1];
        EXPECT_EQ(listed["tool_count"], 5);
    }
    const auto diag = read_whole_file(agent.dir() / "logs" / "mcp_diag.log");
    std::size_t heals = 0;
    for (auto at = diag.find("[heal]"); at != std::string::npos; at = diag.find("[heal]", at + 1))
        ++heals;
    EXPECT_EQ(heals, 2u) << "one new session per restart\n" << diag;
}

TEST_F(McpClientBridge, HttpSessionWithAnSdkServer) {
    AgentInstall agent;
    // The folder where the agent's own browser server would save: the helpers' temporary one.
    test::NodeServer peer("bridge_http_server.mjs",
                          {"--shot-dir", (agent.dir() / "helper-tmp").generic_string()});
    ASSERT_TRUE(peer.started());
    start(agent);
    const std::string url = peer.url("/mcp");
    // Credentials in the user information, the query and a header-like argument: none of them
    // may reach mcp_diag.log (the heal's "[restore]" line, the "[rpc]" excerpts) or
    // actions.jsonl (the call summary the panel shows).
    const std::string secret_page =
        "https://bob:Sup3rSecretPw@example.com/page?token=T0kenInQuery&lang=en&password=hunter2";
    const auto results = run_bridge_steps(
        agent,
        json::array(
            {bridge_step("mcp_client_connect", {{"transport", "http"}, {"url", url}}),
             bridge_step("mcp_client_call", {{"tool", "echo"}, {"arguments", {{"message", "hi"}}}}),
             bridge_step("mcp_client_call", {{"tool", "browser_click"}}),
             bridge_step("mcp_client_call", {{"tool", "structured"}}),
             bridge_step("mcp_client_call",
                         {{"tool", "browser_take_screenshot"}, {"run_id", " r-1 "}}),
             bridge_step("mcp_client_call",
                         {{"tool", "browser_navigate"}, {"arguments", {{"url", secret_page}}}}),
             json{{"post", peer.url("/expire")}},
             bridge_step("mcp_client_call",
                         {{"tool", "echo"}, {"arguments", {{"message", "again"}}}}),
             json{{"post", peer.url("/expire")}}, bridge_step("mcp_client_list"),
             bridge_step("mcp_client_connect", {{"transport", "http"}, {"url", url}}),
             bridge_step("mcp_client_disconnect")}));
    ASSERT_EQ(results.size(), 12u);
    const auto connected = bridge_reply(results[0]);
    EXPECT_EQ(connected["status"], "connected") << results[0];
    EXPECT_EQ(connected["server"], json({{"name", "bridge-peer"}, {"version", "2.0.0"}}));
    EXPECT_EQ(connected["url"], url);
    EXPECT_EQ(connected["tool_count"], 5);
    EXPECT_EQ(results[1]["text"], R"({"ok":true,"result":"Echo: hi"})")
        << "event stream, notification first";
    EXPECT_EQ(results[2]["text"],
              R"({"error":"element not found","ok":false,"result":"element not found"})");
    EXPECT_EQ(results[3]["text"], R"({"ok":true,"result":{"answer":42}})");
    const auto shot = bridge_reply(results[4]);
    ASSERT_TRUE(shot["ok"].get<bool>()) << results[4];
    const auto& content = shot["result"]["content"];
    ASSERT_EQ(content.size(), 2u) << shot;
    EXPECT_EQ(content[1]["type"], "image");
    EXPECT_EQ(content[1]["mimeType"], "image/png");
    EXPECT_TRUE(fs::exists(agent.dir() / "pwout" / "mcp-page-1.png"));
    EXPECT_EQ(results[7]["text"], R"({"ok":true,"result":"Echo: again"})") << "healed once";
    EXPECT_EQ(bridge_reply(results[9])["tool_count"], 5) << results[9];
    EXPECT_EQ(bridge_reply(results[10]),
              json({{"status", "already_connected"}, {"transport", "http"}, {"url", url}}));

    const auto diag = read_whole_file(agent.dir() / "logs" / "mcp_diag.log");
    std::size_t heals = 0;
    for (auto at = diag.find("[heal] re-handshaking after session recycle");
         at != std::string::npos;
         at = diag.find("[heal] re-handshaking after session recycle", at + 1)) {
        ++heals;
    }
    EXPECT_EQ(heals, 2u) << diag;
    EXPECT_NE(diag.find("[restore] navigating back to"), std::string::npos) << diag;
    EXPECT_NE(diag.find("[rpc] method=initialize id=Some(1) sid="), std::string::npos) << diag;
    for (const char* secret : {"Sup3rSecretPw", "T0kenInQuery", "hunter2"}) {
        EXPECT_EQ(diag.find(secret), std::string::npos) << secret << "\n" << diag;
    }
    EXPECT_NE(diag.find("[restore] navigating back to https://<redacted>@example.com/"
                        "page?token=<redacted>&lang=en&password=<redacted>"),
              std::string::npos)
        << diag;

    std::vector<json> actions;
    const auto actions_text = read_whole_file(agent.dir() / "pwout" / "actions.jsonl");
    for (auto line : split_lines(actions_text)) {
        actions.push_back(json::parse(line, nullptr, false));
        EXPECT_FALSE(actions.back().is_discarded()) << line;
    }
    ASSERT_GE(actions.size(), 4u);
    EXPECT_EQ(actions[0]["script"], "mcp: browser_click ");
    EXPECT_EQ(actions[0]["exit_code"], 1) << "a remote isError is a failed action";
    EXPECT_EQ(actions[1]["script"], "mcp: browser_take_screenshot ");
    EXPECT_EQ(actions[1]["run_id"], "r-1");
    EXPECT_EQ(actions[2]["script"], "mcp: screenshot -> mcp-page-1.png");
    EXPECT_EQ(actions[2]["screenshots"], json::array({"mcp-page-1.png"}));
    EXPECT_EQ(actions[3]["exit_code"], 0);
    EXPECT_EQ(actions[3]["script"],
              "mcp: browser_navigate url=https://<redacted>@example.com/"
              "page?token=<redacted>&lang=en&password=<redacted>");
    for (const char* secret : {"Sup3rSecretPw", "T0kenInQuery", "hunter2"}) {
        EXPECT_EQ(actions_text.find(secret), std::string::npos) << secret << "\n" << actions_text;
    }
}

// A browser call that was made is answered with its result even when its action record cannot
// be written, and the reply says that the record is missing and why.
TEST_F(McpClientBridge, ABrowserCallWhoseRecordCannotBeWrittenSaysSo) {
    AgentInstall agent(test::RELEASE_AGENT);
    const fs::path actions = agent.dir() / "pwout" / "actions.jsonl";
    test::make_unwritable(actions, test::Unwritable::FileIsFolder);
    test::NodeServer peer("bridge_http_server.mjs");
    ASSERT_TRUE(peer.started());
    start(agent);
    const auto results = run_bridge_steps(
        agent,
        json::array(
            {bridge_step("mcp_client_connect", {{"transport", "http"}, {"url", peer.url("/mcp")}}),
             bridge_step("mcp_client_call", {{"tool", "browser_navigate"},
                                             {"arguments", {{"url", "https://example.com/"}}}}),
             echo_step("hi")}));
    ASSERT_EQ(results.size(), 3u);
    const json navigated = bridge_reply(results[1]);
    EXPECT_EQ(navigated["ok"], true) << results[1];
    EXPECT_TRUE(navigated.contains("result")) << results[1];
    EXPECT_TRUE(navigated.value("warning", "")
                    .starts_with("the action was done but NOT recorded in the actions log, so the "
                                 "operator's timeline "
                                 "does not show it: cannot write " +
                                 actions.string() + ": "))
        << results[1];
    EXPECT_EQ(results[2]["text"], R"({"ok":true,"result":"Echo: hi"})") << "not a browser call";
    EXPECT_TRUE(
        agent.wait_for_output("browser action NOT recorded: cannot write " + actions.string()))
        << agent.output();
}

// Each page the released agent's bridge visits is written to actions.jsonl (the call summary)
// and, once a recycled session is healed, to mcp_diag.log (the "[restore]" line): a user name
// alone, a user information holding ";" and the query parameters that carry secrets are
// redacted in both, each value whole whatever bytes it holds, and a URL without a secret is
// written as it stands.
TEST_F(McpClientBridge, UrlCredentialsAreRedactedInBothLogs) {
    AgentInstall agent(test::RELEASE_AGENT);
    test::NodeServer peer("bridge_http_server.mjs");
    ASSERT_TRUE(peer.started());
    start(agent);
    const struct {
        std::string url;
        std::string logged;
    } cases[] = {
        {"https://SECRETUSERTOKEN12@example.com/a", "https://<redacted>@example.com/a"},
        {"https://u:pa;SECRETP13@example.com/b", "https://<redacted>@example.com/b"},
        {"https://example.com/cb?state=s1&code=SECRETQ9",
         "https://example.com/cb?state=s1&code=<redacted>"},
        {"https://example.com/f?sv=1&sig=SECRETQ22&se=2",
         "https://example.com/f?sv=1&sig=<redacted>&se=2"},
        {"https://example.com/o?X-Amz-Signature=SECRETQ31&X-Amz-Expires=60",
         "https://example.com/o?X-Amz-Signature=<redacted>&X-Amz-Expires=60"},
        {"https://example.com/plain?lang=en&page=2", "https://example.com/plain?lang=en&page=2"},
    };
    // Values holding characters that no URL holds as they are go whole, up to the next
    // parameter or the fragment (the restored page's address may end earlier, where the
    // server's text quotes it).
    const struct {
        std::string url;
        std::string logged;
    } whole_values[] = {
        {"https://example.com/w?access_token=7|SECRETW1&next=1",
         "https://example.com/w?access_token=<redacted>&next=1"},
        {"https://example.com/w?code=7{SECRETW2}&next=1#frag",
         "https://example.com/w?code=<redacted>&next=1#frag"},
        {"https://example.com/w?sig=7^SECRETW3#frag", "https://example.com/w?sig=<redacted>#frag"},
        {"https://example.com/w?token=7\"SECRETW4&next=1",
         "https://example.com/w?token=<redacted>&next=1"},
        {"https://example.com/w?key=7\\SECRETW5&next=1",
         "https://example.com/w?key=<redacted>&next=1"},
        {"https://example.com/w?access_token=7 SECRETW6&next=1",
         "https://example.com/w?access_token=<redacted>&next=1"},
    };
    json steps = json::array(
        {bridge_step("mcp_client_connect", {{"transport", "http"}, {"url", peer.url("/mcp")}})});
    for (const auto& c : cases) {
        // A visit, then a recycled session: the next call heals it and goes back to the page.
        steps.push_back(bridge_step(
            "mcp_client_call", {{"tool", "browser_navigate"}, {"arguments", {{"url", c.url}}}}));
        steps.push_back(json{{"post", peer.url("/expire")}});
        steps.push_back(echo_step("again"));
    }
    for (const auto& c : whole_values) {
        steps.push_back(bridge_step(
            "mcp_client_call", {{"tool", "browser_navigate"}, {"arguments", {{"url", c.url}}}}));
        steps.push_back(json{{"post", peer.url("/expire")}});
        steps.push_back(echo_step("again"));
    }
    const auto results = run_bridge_steps(agent, steps);
    ASSERT_EQ(results.size(), steps.size());

    const auto diag = read_whole_file(agent.dir() / "logs" / "mcp_diag.log");
    const auto actions = read_whole_file(agent.dir() / "pwout" / "actions.jsonl");
    std::vector<std::string> scripts;
    for (auto line : split_lines(actions)) {
        const json action = json::parse(line, nullptr, false);
        if (action.is_object() && action["script"].is_string()) scripts.push_back(action["script"]);
    }
    for (const auto& c : cases) {
        EXPECT_NE(diag.find("[restore] navigating back to " + c.logged + "\n"), std::string::npos)
            << c.url << "\n"
            << diag;
        EXPECT_NE(
            std::find(scripts.begin(), scripts.end(), "mcp: browser_navigate url=" + c.logged),
            scripts.end())
            << c.url << "\n"
            << actions;
    }
    for (const auto& c : whole_values) {
        EXPECT_NE(
            std::find(scripts.begin(), scripts.end(), "mcp: browser_navigate url=" + c.logged),
            scripts.end())
            << c.url << "\n"
            << actions;
    }
    EXPECT_NE(diag.find("[restore] navigating back to " + whole_values[0].logged + "\n"),
              std::string::npos)
        << diag;
    for (const char* secret :
         {"SECRETUSERTOKEN12", "SECRETP13", "SECRETQ9", "SECRETQ22", "SECRETQ31", "SECRETW1",
          "SECRETW2", "SECRETW3", "SECRETW4", "SECRETW5", "SECRETW6"}) {
        EXPECT_EQ(diag.find(secret), std::string::npos) << secret << "\n" << diag;
        EXPECT_EQ(actions.find(secret), std::string::npos) << secret << "\n" << actions;
    }
}

TEST_F(McpClientBridge, JoinsTheAgentsOwnEndpointAndRefusesPublicPlainHttp) {
    AgentInstall agent;
    start(agent);
    const auto results = run_bridge_steps(
        agent, json::array(
                   {bridge_step("mcp_client_connect",
                                {{"transport", "http"}, {"url", "http://8.8.8.8/mcp"}}),
                    bridge_step("mcp_client_connect", {{"transport", "http"}, {"url", "nonsense"}}),
                    bridge_step("mcp_client_connect",
                                {{"transport", "http"},
                                 {"url", agent.url()},
                                 {"headers",
                                  {{"authorization", "Bearer " + test::AGENT_TOKEN}, {"x-n", 1}}}}),
                    bridge_step("mcp_client_list"), bridge_step("mcp_client_disconnect")}));
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(
        results[0]["text"],
        "Invalid parameters: MCP url must be https, or http to a loopback/private-network host");
    EXPECT_TRUE(
        results[1]["text"].get<std::string>().starts_with("Invalid parameters: bad MCP url: "))
        << results[1];
    const auto connected = bridge_reply(results[2]);
    EXPECT_EQ(connected["status"], "connected") << results[2];
    const auto listed = bridge_reply(results[3]);
    bool has_connect = false;
    for (const auto& tool : listed["tools"]) has_connect |= tool["name"] == "mcp_client_connect";
    EXPECT_TRUE(has_connect) << results[3];
    EXPECT_EQ(results[4]["text"], R"({"status":"disconnected"})");
    const auto diag = read_whole_file(agent.dir() / "logs" / "mcp_diag.log");
    EXPECT_EQ(diag.find(test::AGENT_TOKEN), std::string::npos);
}

TEST_F(McpClientBridge, RepliesTheSdkServerNeverSends) {
    test::NodeServer fake("bridge_raw_http.mjs");
    ASSERT_TRUE(fake.started());
    AgentInstall agent;
    start(agent);
    json steps = json::array();
    for (const char* mode : {"mismatch", "errnull", "big", "exact"}) {
        steps.push_back(
            bridge_step("mcp_client_connect",
                        {{"transport", "http"}, {"url", fake.url(std::string("/") + mode)}}));
        steps.push_back(bridge_step("mcp_client_call", {{"tool", "go"}}));
    }
    steps.push_back(bridge_step("mcp_client_connect", {{"transport", "http"},
                                                       {"url", fake.url("/sid")},
                                                       {"headers",
                                                        {{"Content-Type", "text/plain"},
                                                         {"MCP-SESSION-ID", "zzz"},
                                                         {"authorization", "Bearer t"},
                                                         {"x-n", 5}}}}));
    steps.push_back(bridge_step("mcp_client_call", {{"tool", "go"}}));
    steps.push_back(
        bridge_step("mcp_client_connect", {{"transport", "http"}, {"url", fake.url("/silent")}}));
    steps.push_back(bridge_step("mcp_client_disconnect"));
    const auto results = run_bridge_steps(agent, steps);
    ASSERT_EQ(results.size(), 12u);
    EXPECT_EQ(
        results[1]["text"],
        R"(Internal error: MCP response did not contain a usable JSON-RPC message: {"jsonrpc":"2.0","id":4,"result":{}})");
    EXPECT_EQ(results[3]["text"], "Internal error: MCP error: unknown MCP error");
    EXPECT_EQ(results[5]["text"], "Internal error: MCP response exceeds 16 MiB cap");
    EXPECT_EQ(results[7]["text"], R"({"ok":true,"result":"fine"})") << "exactly 16 MiB passes";
    EXPECT_EQ(results[9]["text"], R"({"ok":true,"result":"fine"})");
    EXPECT_EQ(results[11]["text"], R"({"status":"disconnected"})");
    EXPECT_LT(results[11]["ms"].get<int>(), 8000) << "the DELETE is bounded";

    http_client::Request get;
    get.url = fake.url("/seen");
    const auto fetched = http_client::perform(get);
    ASSERT_TRUE(fetched);
    const json seen = json::parse(fetched->body, nullptr, false);
    bool checked = false;
    for (const auto& request : seen) {
        if (request["url"] != "/sid" || request["method"] != "POST") continue;
        const auto& headers = request["headers"];
        EXPECT_EQ(headers["content-type"], "application/json");
        EXPECT_EQ(headers["authorization"], "Bearer t");
        EXPECT_FALSE(headers.contains("mcp-session-id"))
            << "neither the caller's nor a non-ASCII one";
        EXPECT_FALSE(headers.contains("x-n"));
        checked = true;
    }
    EXPECT_TRUE(checked) << seen;
}

TEST_F(McpClientBridge, HeadersThatWouldLeakOrInjectAreRefusedUnsent) {
    test::NodeServer fake("bridge_raw_http.mjs");
    ASSERT_TRUE(fake.started());
    AgentInstall agent;
    start(agent);
    const std::string leak =
        "Invalid parameters: header \"authorization\" carries a credential, and credentials "
        "travel only over https, or over plain http to a loopback host \xE2\x80\x94 use an https "
        "URL for this server; nothing was sent";
    const auto injected = [](const char* name) {
        return std::string("Invalid parameters: header ") + name +
               " holds a line break (CR or LF) or a NUL character, which would add header lines "
               "of its own \xE2\x80\x94 nothing was sent";
    };
    const struct {
        const char* name;
        std::string url;
        json headers;
        std::string refusal;
    } cases[] = {
        {"a bearer token for a LAN server over plain http",
         "http://192.168.0.1:9/mcp",
         {{"authorization", "Bearer lan-secret"}},
         leak},
        {"CR LF in a value",
         fake.url("/crlf-value"),
         {{"x-note", "a\r\nX-Injected: 1"}},
         injected(R"("x-note")")},
        {"LF alone in a value",
         fake.url("/lf-value"),
         {{"x-note", "a\nX-Injected: 1"}},
         injected(R"("x-note")")},
        {"CR LF in a name",
         fake.url("/crlf-name"),
         {{"X-Injected: 1\r\nx-note", "a"}},
         injected(R"("X-Injected: 1\r\nx-note")")},
        {"NUL in a value",
         fake.url("/nul-value"),
         {{"x-note", std::string("a\0b", 3)}},
         injected(R"("x-note")")},
    };
    json steps = json::array();
    for (const auto& c : cases) {
        steps.push_back(bridge_step(
            "mcp_client_connect", {{"transport", "http"}, {"url", c.url}, {"headers", c.headers}}));
    }
    // A clean header goes through, and the session works.
    steps.push_back(bridge_step(
        "mcp_client_connect",
        {{"transport", "http"}, {"url", fake.url("/clean")}, {"headers", {{"x-note", "a b"}}}}));
    steps.push_back(bridge_step("mcp_client_call", {{"tool", "go"}}));
    const auto results = run_bridge_steps(agent, steps);
    ASSERT_EQ(results.size(), std::size(cases) + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(results[i]["isError"].get<bool>()) << results[i];
        EXPECT_EQ(results[i]["text"], cases[i].refusal);
    }
    EXPECT_EQ(bridge_reply(results[std::size(cases)])["status"], "connected");
    EXPECT_EQ(results[std::size(cases) + 1]["text"], R"({"ok":true,"result":"fine"})");

    // The listener heard only from the clean session: no refused connect reached it, and no
    // header line was ever injected.
    http_client::Request get;
    get.url = fake.url("/seen");
    const auto fetched = http_client::perform(get);
    ASSERT_TRUE(fetched);
    const json seen = json::parse(fetched->body, nullptr, false);
    ASSERT_TRUE(seen.is_array()) << fetched->body;
    EXPECT_FALSE(seen.empty());
    for (const auto& request : seen) {
        EXPECT_EQ(request["url"], "/clean") << request;
        EXPECT_FALSE(request["headers"].contains("x-injected")) << request;
        EXPECT_EQ(request["headers"].value("x-note", "a b"), "a b") << request;
    }
}

TEST_F(McpClientBridge, StdioSessionWithServerFilesystem) {
    AgentInstall agent;
    const auto root = agent.dir() / "shared";
    fs::create_directories(root);
    test::write_file(root / "note.txt", "bridged file");
    agent.set_env("TARNWICK_TEST_STDIO_NODE", "node");
    agent.set_env("TARNWICK_TEST_STDIO_ENTRY",
                  (test::peers_dir() / "filesystem_entry.mjs").generic_string());
    agent.set_env("FILESYSTEM_ROOT", root.generic_string());
    start(agent);
    const auto results = run_bridge_steps(
        agent,
        json::array({bridge_step("mcp_client_connect"),
                     bridge_step("mcp_client_call",
                                 {{"tool", "read_text_file"},
                                  {"arguments", {{"path", (root / "note.txt").generic_string()}}}}),
                     bridge_step("mcp_client_call", {{"tool", "read_text_file"},
                                                     {"arguments", {{"path", "/etc/hostname"}}}}),
                     bridge_step("mcp_client_disconnect")}));
    ASSERT_EQ(results.size(), 4u);
    const auto connected = bridge_reply(results[0]);
    const auto& tools = connected["tools"];
    EXPECT_NE(std::find(tools.begin(), tools.end(), "read_text_file"), tools.end()) << results[0];
    const auto read = bridge_reply(results[1]);
    EXPECT_EQ(read["ok"], true) << results[1];
    EXPECT_EQ(read["result"], json({{"content", "bridged file"}})) << "structured content wins";
    const auto refused = bridge_reply(results[2]);
    EXPECT_EQ(refused["ok"], false) << "outside the allowed folder: the server's isError";
    EXPECT_NE(refused["error"].get<std::string>().find("Access denied"), std::string::npos)
        << refused;
    EXPECT_EQ(node_children(agent.pid()), 0);
}

}  // namespace
}  // namespace tarnwick
