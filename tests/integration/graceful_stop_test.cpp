// A graceful stop of the released agent: Ctrl+C or SIGTERM with sessions of every kind open
// (a local shell with a background job, SSH, a serial line, a bridge to another MCP server)
// and calls still running (a browser script, a command on the device) ends every session,
// exits 0, and the next start reads a clean exit; so does the run that `--init` makes. Network
// tests and downloads that hang hold neither the owner's calls nor the stop, and a SIGTERM the
// moment the port opens is a clean stop too.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/node_server.h"
#include "support/raw_http.h"
#include "support/socat_pair.h"
#include "support/sshd.h"
#include "support/stalled_listener.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const test::AgentBinary& RELEASE = test::RELEASE_AGENT;
constexpr std::string_view CLEAN_EXIT = "kind=clean-exit\n";

// A tool called through the API route with the device token; its answer.
json call_tool(const test::AgentInstall& agent, const std::string& tool, const json& args) {
    test::RawClient client(agent.port());
    const bool sent = client.send(
        test::raw_request("POST", "/api/tools/" + tool,
                          {{"Authorization", "Bearer " + test::AGENT_TOKEN}}, args.dump()));
    if (!sent) return nullptr;
    auto response = client.read_response();
    if (!response) return nullptr;
    return json::parse(response->body(), nullptr, false);
}

// The session id an open answered with; empty when it failed.
std::string opened(const json& answer) {
    return answer.is_object() && answer.value("ok", false) && answer["result"].is_string()
               ? answer["result"].get<std::string>()
               : std::string();
}

void start(test::AgentInstall& agent) {
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
}

std::string last_boot(const test::AgentInstall& agent) {
    return test::read_file(agent.logs() / "last-boot.txt");
}

class GracefulStop : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNWICK_REQUIRE_SSHD();
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        ASSERT_TRUE(line_.running()) << "socat missing: run scripts/setup.sh";
        ASSERT_TRUE(peer_.started()) << peer_.first_line();
    }

    // Opens one session of each kind (a background job in the shell) and a bridge; the ids of
    // the sessions.
    std::vector<std::string> open_everything() {
        std::vector<std::string> ids;
        ids.push_back(opened(call_tool(agent_, "terminal_open", {{"kind", "pty"}})));
        const json job = call_tool(
            agent_, "terminal_execute",
            {{"session_id", ids.back()}, {"command", "sleep 600"}, {"run_in_background", true}});
        EXPECT_EQ(job.value("ok", false), true) << job;
        ids.push_back(
            opened(call_tool(agent_, "terminal_open",
                             {{"kind", "ssh"},
                              {"target", "root@127.0.0.1:" + std::to_string(sshd_.port())},
                              {"key_path", sshd_.client_key().string()}})));
        ids.push_back(opened(call_tool(agent_, "terminal_open",
                                       {{"kind", "serial"}, {"target", line_.a().string()}})));
        for (const auto& id : ids) EXPECT_FALSE(id.empty()) << "a session did not open";
        const json bridge = call_tool(agent_, "mcp_client_connect",
                                      {{"transport", "http"}, {"url", peer_.url("/mcp")}});
        EXPECT_NE(bridge.dump().find("connected"), std::string::npos) << bridge;
        return ids;
    }

    // Calls that are still running when the agent stops: a browser script and a command on
    // the device, each on a thread of its own that ends when the agent answers or goes.
    void start_hung_calls() {
        const fs::path playwright = agent_.dir() / "components" / "playwright";
        fs::create_directories(playwright);
        const auto node = platform::find_executable("node", std::nullopt);
        ASSERT_TRUE(node) << "node is missing: run scripts/setup.sh";
        if (!fs::exists(playwright / "node")) fs::create_symlink(*node, playwright / "node");
        const std::vector<std::pair<std::string, json>> calls = {
            {"browser_run_script",
             {{"script", "await new Promise((r) => setTimeout(r, 600000));"},
              {"timeout_secs", 600}}},
            {"terminal_execute", {{"command", "sleep 600"}, {"timeout_secs", 600}}},
        };
        for (const auto& [tool, args] : calls)
            hung_.emplace_back([this, tool, args] { (void)call_tool(agent_, tool, args); });
        // Long enough for both to have started their programs.
        std::this_thread::sleep_for(1s);
    }

    void TearDown() override {
        for (auto& call : hung_) call.join();
    }

    test::Sshd sshd_;
    test::TempDir dir_;
    test::SocatPair line_{dir_.path()};
    test::NodeServer peer_{"bridge_http_server.mjs"};
    test::AgentInstall agent_{RELEASE};
    std::vector<std::thread> hung_;
};

TEST_F(GracefulStop, WithSessionsOfEveryKindOpenExitsZeroAndTheNextStartReadsACleanExit) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        start(agent_);
        const auto ids = open_everything();
        start_hung_calls();
        agent_.signal(sig);
        ASSERT_EQ(agent_.wait(15s), std::optional<int>(0)) << agent_.output();
        // Every session was closed out: its audit file ends with its last status.
        for (const auto& id : ids) {
            const std::string audit = test::read_file(agent_.dir() / "sessions" / (id + ".jsonl"));
            EXPECT_NE(audit.find(R"("status":"closed")"), std::string::npos) << id << ": " << audit;
        }

        start(agent_);
        const std::string verdict = last_boot(agent_);
        EXPECT_TRUE(verdict.starts_with(CLEAN_EXIT)) << verdict;
        EXPECT_NE(verdict.find("exited cleanly"), std::string::npos) << verdict;
        agent_.signal(SIGKILL);
        ASSERT_TRUE(agent_.wait(10s));
    }
}

// The JSON-RPC messages of an event-stream body.
std::vector<json> stream_messages(const std::string& body) {
    std::vector<json> messages;
    for (std::size_t at = body.find("data: "); at != std::string::npos;
         at = body.find("data: ", at + 1)) {
        const std::size_t end = body.find('\n', at);
        messages.push_back(json::parse(body.substr(at + 6, end - at - 6), nullptr, false));
    }
    return messages;
}

// Commands still running on the device when the agent stops, one called through MCP and one
// through the API's tool route, are answered that the agent is stopping (no client cancelled
// them), the MCP answer with its request's id.
TEST(GracefulStopAnswers, CallsInFlightAreAnsweredThatTheAgentIsStopping) {
    const std::string stopped = "Internal error: tool call cut off: the agent is stopping";
    test::AgentInstall agent(RELEASE);
    start(agent);
    const std::vector<std::pair<std::string, std::string>> mcp_headers = {
        {"Authorization", "Bearer " + test::AGENT_TOKEN},
        {"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"}};
    test::RawClient opening(agent.port());
    ASSERT_TRUE(opening.send(test::raw_request(
        "POST", "/mcp", mcp_headers,
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})")));
    const auto opened = opening.read_response();
    ASSERT_TRUE(opened && opened->result_int() == 200) << agent.output();
    auto in_session = mcp_headers;
    in_session.emplace_back("Mcp-Session-Id", std::string((*opened)["Mcp-Session-Id"]));

    const json sleeping = {{"command", "sleep 30"}, {"timeout_secs", 60}};
    test::RawClient mcp_call(agent.port());
    ASSERT_TRUE(mcp_call.send(
        test::raw_request("POST", "/mcp", in_session,
                          json{{"jsonrpc", "2.0"},
                               {"id", "at-stop"},
                               {"method", "tools/call"},
                               {"params", {{"name", "terminal_execute"}, {"arguments", sleeping}}}}
                              .dump())));
    // The answer is not there at once: its event stream begins.
    ASSERT_TRUE(mcp_call.read_header());
    auto api_call = std::async(std::launch::async,
                               [&] { return call_tool(agent, "terminal_execute", sleeping); });
    // Long enough for both commands to have started.
    std::this_thread::sleep_for(1s);

    agent.signal(SIGINT);
    // The answer's stream ends whole, not cut off by the process's end.
    ASSERT_TRUE(mcp_call.read_until([](const std::string&) { return false; }))
        << mcp_call.body() << "\n" << agent.output();
    const std::vector<json> messages = stream_messages(mcp_call.body());
    ASSERT_EQ(messages.size(), 1u) << mcp_call.body();
    EXPECT_EQ(messages[0]["id"], "at-stop");
    EXPECT_EQ(messages[0]["result"]["isError"], true) << messages[0];
    EXPECT_EQ(messages[0]["result"]["content"][0]["text"], stopped) << messages[0];

    const json api_answer = api_call.get();
    EXPECT_EQ(api_answer, json({{"code", "internal"}, {"error", stopped}, {"ok", false}}));
    EXPECT_EQ(agent.wait(15s), std::optional<int>(0)) << agent.output();
}

// --init ends the run it opened, so the first real start reads a clean exit; a kill seconds
// after the start, with no update handed over, reads as a crash, not as a replacement.
TEST(GracefulStopJournal, InitEndsItsRunCleanlyAndAKillDoesNot) {
    test::AgentInstall agent(RELEASE);
    auto init = platform::run_capture(agent.options({"--init", agent.config().string()}), 20s);
    ASSERT_TRUE(init) << init.error().message;
    ASSERT_EQ(init->exit_code, 0) << init->output;

    start(agent);
    EXPECT_TRUE(last_boot(agent).starts_with(CLEAN_EXIT)) << last_boot(agent);
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait(10s));

    start(agent);
    EXPECT_TRUE(last_boot(agent).starts_with("kind=crashed\n")) << last_boot(agent);
    EXPECT_NE(last_boot(agent).find("DID NOT EXIT CLEANLY — CRASHED or was killed"),
              std::string::npos);
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output();
}

// Connections of this machine still waiting for the answer to their first handshake packet
// (SYN_SENT in /proc/net/tcp) to 127.0.0.1:`port`.
std::size_t connects_waiting_on(unsigned short port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::size_t waiting = 0;
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (peer == remote && state == "02") ++waiting;
    }
    return waiting;
}

// Network calls whose connects are never answered (network tests with a deadline of 60 s each,
// downloads with curl's own, more of them than the blocking pool has threads) hold nothing
// else: every one connects at once, the owner's memory_save is answered while they wait, and a
// SIGINT ends the released agent cleanly long before their deadline.
TEST(GracefulStopInFlight, HangingNetworkCallsHoldNeitherTheOwnersCallsNorTheStop) {
    constexpr std::size_t CALLS = 24;
    struct Case {
        const char* tool;
        std::function<json(unsigned short port, std::size_t n)> arguments;
    };
    const std::vector<Case> cases = {
        {"system_net_test",
         [](unsigned short port, std::size_t) {
             return json{{"host", "127.0.0.1"}, {"port", port}, {"timeout_secs", 60}};
         }},
        {"system_file_download",
         [](unsigned short port, std::size_t n) {
             return json{{"url", "http://localhost:" + std::to_string(port) + "/file"},
                         {"path", "hanging-" + std::to_string(n) + ".bin"}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        test::StalledListener stalled;
        test::AgentInstall agent(RELEASE);
        start(agent);
        std::vector<std::thread> calls;
        for (std::size_t i = 0; i < CALLS; ++i)
            calls.emplace_back([&agent, &c, &stalled, i] {
                (void)call_tool(agent, c.tool, c.arguments(stalled.port(), i));
            });
        for (int i = 0; i < 500 && connects_waiting_on(stalled.port()) < CALLS; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_GE(connects_waiting_on(stalled.port()), CALLS) << "network calls wait behind others";

        auto saved = std::async(std::launch::async, [&agent] {
            return call_tool(agent, "memory_save", {{"title", "while network calls hang"},
                                                    {"content", "answered all the same"}});
        });
        const bool answered = saved.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the owner's call waits behind the network calls";
        if (answered) {
            const json answer = saved.get();
            EXPECT_EQ(answer.value("ok", false), true) << answer;
        }

        agent.signal(SIGINT);
        EXPECT_EQ(agent.wait(10s), std::optional<int>(0)) << "the stop waits for the network calls";
        agent.stop();
        for (auto& call : calls) call.join();
    }
}

// Whether 127.0.0.1:`port` accepts connections; tried until `limit`.
bool accepts_within(unsigned short port, std::chrono::milliseconds limit) {
    boost::asio::io_context io;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The spill folders left in the agent's temporary folder.
std::vector<std::string> spill_folders(const test::AgentInstall& agent) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(agent.dir() / "tmp"))
        if (entry.path().filename().string().starts_with("tarnwick-spill-"))
            found.push_back(entry.path().filename().string());
    return found;
}

// A SIGTERM at any moment of the start is a clean stop: sent the moment the released agent's
// port accepts, or a few milliseconds later, it ends the agent with status 0 and its spill
// folder removed, every time. Several agents run side by side to keep it short.
TEST(GracefulStopAtStart, ASigtermTheMomentThePortOpensIsACleanStop) {
    constexpr int AGENTS = 5;
    constexpr int ROUNDS = 10;
    std::vector<std::unique_ptr<test::AgentInstall>> agents;
    for (int a = 0; a < AGENTS; ++a)
        agents.push_back(std::make_unique<test::AgentInstall>(RELEASE));
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> runs;
    for (int a = 0; a < AGENTS; ++a) {
        runs.emplace_back([&, a] {
            test::AgentInstall& agent = *agents[a];
            for (int round = 0; round < ROUNDS; ++round) {
                const auto delay = std::chrono::milliseconds((round * AGENTS + a) % 25);
                agent.start();
                const bool accepted = accepts_within(agent.port(), 20s);
                std::this_thread::sleep_for(delay);
                agent.signal(SIGTERM);
                const auto code = agent.wait(20s);
                const auto left = spill_folders(agent);
                if (accepted && code == 0 && left.empty()) continue;
                std::lock_guard lock(mutex);
                failures.push_back(
                    "agent " + std::to_string(a) + ", SIGTERM " + std::to_string(delay.count()) +
                    " ms after the port opened" + (accepted ? "" : " (it never opened)") +
                    ": status " + (code ? std::to_string(*code) : "none") + ", " +
                    std::to_string(left.size()) + " spill folders left\n" + agent.output());
                agent.stop();
                for (const auto& name : left) fs::remove_all(agent.dir() / "tmp" / name);
            }
        });
    }
    for (auto& run : runs) run.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " unclean stops; the first: "
                                  << (failures.empty() ? "" : failures.front());
}

}  // namespace
}  // namespace tarnwick
