// The built agent as a program: --init and its token lines, serving the SDK client, Ctrl+C, a
// port that is taken, the run journal across starts (and a clean-exit mark that cannot read
// it), and one agent per data folder. Each test runs the binary from a portable install folder
// of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/raw_http.h"
#include "support/unwritable.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;

using test::AgentInstall;
const std::string& TOKEN = test::AGENT_TOKEN;

TEST(AgentProcess, InitCreatesTheConfigurationAndLeavesAValidOneAlone) {
    AgentInstall agent;
    const fs::path path = agent.dir() / "custom" / "agent.yaml";
    auto first = platform::run_capture(agent.options({"--init", path.string()}), 20s);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->exit_code, 0) << first->output;
    EXPECT_NE(first->output.find("Created default config: " + path.string()), std::string::npos);
    EXPECT_NE(first->output.find("Init complete: " + path.string() +
                                 " (token above). Start normally next run."),
              std::string::npos)
        << first->output;
    const std::string written = read_file(path);
    EXPECT_NE(written.find("device_token:"), std::string::npos) << written;

    auto second = platform::run_capture(agent.options({"--init", path.string()}), 20s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->exit_code, 0);
    EXPECT_EQ(second->output.find("WARNING"), std::string::npos) << second->output;
    EXPECT_EQ(read_file(path), written);
}

// The released agent's token lines say only what happened: a configuration others could read
// is said to be so only when it held the token that stays in use, and a generated token is said
// to leave clients of an old one at 401 only when it replaced one.
TEST(AgentProcess, TheTokenLinesSayOnlyWhatHappened) {
    const std::string readable =
        "could be read by other accounts, so its device token may be known to them";
    const std::string generated =
        "  WARNING: no valid device_token in config — generated a NEW token.";
    const std::string old_token =
        "  Every client using the OLD token (console, MCP, panel) will 401 until updated.";
    struct Case {
        const char* name;
        std::string config;  // written readable by all
        std::vector<std::string> said;
        std::vector<std::string> unsaid;
    };
    AgentInstall agent(test::RELEASE_AGENT);
    const std::string port = "  port: " + std::to_string(agent.port()) + "\n";
    const std::vector<Case> cases = {
        {"no token yet", "server:\n" + port, {generated}, {readable, old_token}},
        {"a token held",
         test::portable_config(agent.port(), TOKEN),
         {readable},
         {generated, old_token}},
        {"an unloadable file's token replaced",
         "server:\n  port: 0\n  device_token: my-own-token\n",
         {generated, old_token},
         {readable}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(agent.config(), c.config);
        ASSERT_EQ(::chmod(agent.config().c_str(), 0644), 0);
        auto ran = platform::run_capture(agent.options({"--init"}), 20s);
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_EQ(ran->exit_code, 0) << ran->output;
        for (const auto& text : c.said)
            EXPECT_NE(ran->output.find(text), std::string::npos) << text << "\n" << ran->output;
        for (const auto& text : c.unsaid)
            EXPECT_EQ(ran->output.find(text), std::string::npos) << text << "\n" << ran->output;
    }
}

TEST(AgentProcess, ServesTheSdkClientAndStopsOnCtrlC) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started. Press Ctrl+C to stop.")) << agent.output();
    const std::string out = agent.output();
    // The banner's client configuration, with the token filled in where it says, is what the
    // client connects with.
    const auto snippet = test::last_json_line(out);
    const auto& server = snippet["mcpServers"]["tarnwick-agent"];
    ASSERT_TRUE(server.is_object()) << out;
    EXPECT_EQ(server["url"], agent.url());
    std::string authorization = server["headers"].value("Authorization", "");
    const std::string placeholder = "<device_token from etc/config.yaml>";
    ASSERT_EQ(authorization, "Bearer " + placeholder) << out;
    authorization.replace(authorization.find(placeholder), placeholder.size(), TOKEN);

    auto identity = test::last_json_line(test::run_node_script(
        "mcp_identity.mjs",
        {server["url"].get<std::string>(), authorization.substr(std::string("Bearer ").size())}));
    EXPECT_EQ(identity["serverVersion"], nlohmann::json({{"name", "tarnwick-agent"},
                                                         {"title", "Tarnwick Agent"},
                                                         {"version", "1.0.145"}}))
        << identity;
    EXPECT_EQ(identity["capabilities"], nlohmann::json({{"tools", {{"listChanged", false}}}}));
    auto refused =
        test::last_json_line(test::run_node_script("mcp_identity.mjs", {agent.url(), "wrong"}));
    EXPECT_NE(refused.value("error", "").find("unauthorized"), std::string::npos) << refused;

    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output();
    const std::string log = read_file(agent.logs() / "agent.log");
    const std::string line = "Ctrl+C received — shutting down";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line));

    const std::string startup = read_file(agent.logs() / "startup.log");
    EXPECT_EQ(startup.rfind("=== tarnwick-agent 1.0.145 starting ===\n", 0), 0u) << startup;
    EXPECT_NE(startup.find("  MCP server running on http://127.0.0.1:"), std::string::npos);
    EXPECT_EQ(startup.find("Server started"), std::string::npos);
}

TEST(AgentProcess, SdkClientsOfEachServedRevisionConnect) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started. Press Ctrl+C to stop.")) << agent.output();
    // The current SDK speaks the newest revision; the 1.17 release refuses any answer but the
    // revisions it knows, the newest of which it asks for.
    const struct {
        const char* sdk;
        const char* revision;
    } clients[] = {{"@modelcontextprotocol/sdk", "2025-11-25"}, {"sdk117", "2025-06-18"}};
    for (const auto& c : clients) {
        SCOPED_TRACE(c.sdk);
        const auto out = test::last_json_line(
            test::run_node_script("mcp_identity.mjs", {agent.url(), TOKEN, c.sdk}));
        ASSERT_TRUE(out.is_object() && !out.contains("error") && !out.contains("fatal")) << out;
        EXPECT_EQ(out["protocolVersion"], c.revision);
        EXPECT_EQ(out["serverVersion"]["name"], "tarnwick-agent");
        const auto& tools = out["tools"];
        EXPECT_NE(std::find(tools.begin(), tools.end(), "terminal_execute"), tools.end()) << out;
    }
}

// The count of attempts, the pause and the fatal exit after the fifth failure are the start
// retry's unit tests (agent_test.cpp), on a scripted pause.
TEST(AgentProcess, ATakenPortIsTriedAgainAfterThePause) {
    AgentInstall agent;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io);
    holder.open(boost::asio::ip::tcp::v4());
    holder.bind({boost::asio::ip::address_v4::loopback(), agent.port()});
    holder.listen();
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("  retrying in 3s...")) << agent.output();
    EXPECT_NE(agent.output().find("  Server bind attempt 1 failed: "), std::string::npos)
        << agent.output();

    holder.close();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const std::string out = agent.output();
    EXPECT_EQ(out.find("attempt 2 failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output();
}

// The port is the agent's before its slow start-up steps: another program that tries to take
// it while self-repair runs (a stand-in step that waits) finds it taken, and the agent serves
// on it afterwards.
TEST(AgentProcess, ThePortIsHeldFromBeforeTheSelfRepair) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent;
    agent.set_env("TARNWICK_TEST_SELF_HEAL_DELAY_MS", "3000");
    agent.start();
    const fs::path startup = agent.logs() / "startup.log";
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (read_file(startup).find("self-heal: test delay") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(read_file(startup).find("self-heal: test delay"), std::string::npos)
        << read_file(startup);

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taker(io);
    taker.open(boost::asio::ip::tcp::v4());
    boost::system::error_code ec;
    taker.bind({boost::asio::ip::address_v4::loopback(), agent.port()}, ec);
    EXPECT_EQ(ec, boost::asio::error::address_in_use) << ec.message();
    EXPECT_EQ(read_file(startup).find("self-heal: complete"), std::string::npos)
        << "the self-repair was over before the port was tried";
    taker.close();

    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    EXPECT_EQ(agent.output().find("bind attempt"), std::string::npos) << agent.output();
    auto identity =
        test::last_json_line(test::run_node_script("mcp_identity.mjs", {agent.url(), TOKEN}));
    EXPECT_EQ(identity["serverVersion"].value("name", ""), "tarnwick-agent") << identity;
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output();
}

TEST(AgentProcess, RunJournalTellsAFirstRunFromAKilledOne) {
    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait(10s));
    EXPECT_NE(read_file(agent.logs() / "last-boot.txt").find("kind=first-run"), std::string::npos);

    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    agent.signal(SIGINT);
    ASSERT_TRUE(agent.wait(10s));
    // Killed seconds after its start, with no update handed over: no replacement, a kill.
    EXPECT_NE(read_file(agent.logs() / "last-boot.txt").find("kind=crashed"), std::string::npos)
        << read_file(agent.logs() / "last-boot.txt");
    const std::string history = read_file(agent.logs() / "boot-history.jsonl");
    EXPECT_NE(history.find("\"kind\":\"first-run\""), std::string::npos) << history;
    EXPECT_NE(history.find("\"kind\":\"crashed\""), std::string::npos) << history;
}

// One API request to the agent with its token; the answer's status and body.
std::pair<unsigned, nlohmann::json> agent_api(const AgentInstall& agent, std::string_view method,
                                              std::string_view target, std::string_view body) {
    test::RawClient client(agent.port());
    if (!client.send(
            test::raw_request(method, target, {{"Authorization", "Bearer " + TOKEN}}, body)))
        return {0, nullptr};
    auto response = client.read_response();
    if (!response) return {0, nullptr};
    return {response->result_int(), nlohmann::json::parse(response->body(), nullptr, false)};
}

// A second agent on the data folder that one already runs on ends at start, before it reads
// or writes any store, even with a configuration and a port of its own; what the first agent
// starts does not carry the lock, and the folder is free again once the first has gone.
TEST(AgentProcess, ASecondAgentOnTheSameDataFolderIsRefused) {
    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const std::string last_boot = read_file(agent.logs() / "last-boot.txt");
    const std::string boots = read_file(agent.logs() / "boot-history.jsonl");

    const fs::path second_config = agent.dir() / "etc" / "second.yaml";
    test::write_file(second_config, test::portable_config(test::free_port(), TOKEN));
    auto second = platform::run_capture(agent.options({second_config.string()}), 60s);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->exit_code, 1) << second->output;
    const std::string refusal = "ERROR: the data folder " + agent.dir().string() +
                                " is in use by another tarnwick-agent (it holds " +
                                (agent.logs() / "agent.lock").string() + ")";
    EXPECT_NE(second->output.find(refusal), std::string::npos) << second->output;
    EXPECT_NE(read_file(agent.logs() / "startup.log").find(refusal), std::string::npos);
    EXPECT_EQ(read_file(agent.logs() / "last-boot.txt"), last_boot) << "the journal was touched";
    EXPECT_EQ(read_file(agent.logs() / "boot-history.jsonl"), boots);

    // The first agent is unharmed, and a shell it starts holds no descriptor of the lock.
    EXPECT_EQ(agent_api(agent, "GET", "/api/status", "").first, 200u);
    const auto [status, listed] = agent_api(agent, "POST", "/api/tools/terminal_execute",
                                            R"({"command":"ls -l /proc/$$/fd","timeout_secs":20})");
    ASSERT_EQ(status, 200u);
    const std::string fds = listed["result"]["text"].get<std::string>();
    EXPECT_NE(fds.find("Exit: 0"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("agent.lock"), std::string::npos) << fds;

    // However the first one ends, the folder is free for the next start.
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait(10s));
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output();
}

// The agent as released: a clean-exit mark that cannot read the run state answers the API's
// error naming the file and the reason, and logs it; it never passes for a run marked already.
TEST(AgentProcess, AMarkExitThatCannotReadTheRunStateSaysWhy) {
    for (const auto how : test::unwritable_ways()) {
        SCOPED_TRACE(test::unwritable_name(how));
        AgentInstall agent(test::RELEASE_AGENT);
        agent.start();
        ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
        const fs::path state = agent.logs() / "run-state.txt";
        test::make_unwritable(state, how);
        const auto [status, answer] = agent_api(agent, "POST", "/api/run/mark-exit", "");
        EXPECT_EQ(status, 200u);
        ASSERT_TRUE(answer.is_object()) << answer;
        EXPECT_EQ(answer.value("ok", true), false) << answer;
        EXPECT_EQ(answer.value("code", ""), "internal") << answer;
        const std::string refused =
            "the clean exit was NOT recorded: cannot read " + state.string() + ": ";
        const std::string error = answer.value("error", "");
        EXPECT_TRUE(error.starts_with(refused) && error.size() > refused.size()) << answer;
        EXPECT_TRUE(agent.wait_for_output(refused)) << agent.output();
        agent.signal(SIGINT);
        EXPECT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output();
    }
}

// The access log is written behind the answers; a graceful stop still leaves every line of
// the answers given before it in the file.
TEST(AgentProcess, AGracefulStopLeavesTheLinesOfEveryAnswerInTheAccessLog) {
    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    constexpr int REQUESTS = 20;
    for (int i = 0; i < REQUESTS; ++i)
        ASSERT_EQ(agent_api(agent, "GET", "/api/status", "").first, 200u);
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output();
    const std::string log = read_file(agent.logs() / "access.log");
    int lines = 0;
    for (auto at = log.find("GET /api/status 200 "); at != std::string::npos;
         at = log.find("GET /api/status 200 ", at + 1))
        ++lines;
    EXPECT_EQ(lines, REQUESTS) << log;
}

}  // namespace
}  // namespace tarnwick
