// The reachability monitor against real peers: HTTP probes of a scripted node server
// (statuses, redirects, expected texts, a large body, a server that never answers, IPv6),
// and the monitor tools over MCP against the built agent, with the watch list kept across a
// restart.
#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "plugins/monitor/monitor.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/scripted_http.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentInstall;

ProbeResult probe(std::string host, std::uint16_t port, std::optional<std::string> path,
                  std::optional<std::string> expect = std::nullopt) {
    asio::io_context io;
    auto done = asio::co_spawn(io,
                               probe_target(MonitorTarget{.id = "t",
                                                          .host = std::move(host),
                                                          .port = port,
                                                          .path = std::move(path),
                                                          .expect = std::move(expect)}),
                               asio::use_future);
    io.run();
    return done.get();
}

class HttpProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        ASSERT_TRUE(server_.started());
    }
    test::ScriptedHttp server_;
};

TEST_F(HttpProbe, StatusesAndExpectedTexts) {
    struct Case {
        std::string path;
        std::optional<std::string> expect;
        std::uint16_t status;
        std::optional<bool> expect_ok;
        bool ok;
    };
    const Case cases[] = {
        {"/", std::nullopt, 200, std::nullopt, true},
        {"/", "OK", 200, true, true},
        {"/lower", "OK", 200, false, false},
        {"/moved", std::nullopt, 301, std::nullopt, true},
        {"/auth", std::nullopt, 401, std::nullopt, true},
        {"/499", std::nullopt, 499, std::nullopt, true},
        {"/fail", std::nullopt, 500, std::nullopt, false},
        // A 503's body is still read for the expected text; the status alone makes it down.
        {"/busy", "OK", 503, true, false},
        // The only occurrence lies past the first 262,144 bytes.
        {"/big", "NEEDLE", 200, false, false},
        {"/big", "xxxx", 200, true, true},
    };
    for (const auto& c : cases) {
        const auto result = probe("127.0.0.1", server_.port(), c.path, c.expect);
        SCOPED_TRACE(c.path + " " + c.expect.value_or("-"));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.expect_ok, c.expect_ok);
        EXPECT_EQ(result.ok, c.ok);
        ASSERT_TRUE(result.ms.has_value());
        EXPECT_LT(*result.ms, 3000u);
    }
}

TEST_F(HttpProbe, NoAnswerIsDownAfterTheLimit) {
    const auto started = std::chrono::steady_clock::now();
    const auto hung = probe("127.0.0.1", server_.port(), "/hang", "OK");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(hung.ok);
    EXPECT_EQ(hung.ms, std::nullopt);
    EXPECT_EQ(hung.status, std::nullopt);
    EXPECT_EQ(hung.expect_ok, std::nullopt);
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(5000));

    asio::io_context io;
    std::uint16_t closed = 0;
    {
        asio::ip::tcp::acceptor released(io, {asio::ip::address_v4::loopback(), 0});
        closed = released.local_endpoint().port();
    }
    const auto refused = probe("127.0.0.1", closed, "/");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.ms, std::nullopt);
    EXPECT_EQ(refused.status, std::nullopt);
}

TEST_F(HttpProbe, AHostIsNeverReadAsAnotherPartOfTheUrl) {
    // "evil@127.0.0.1" would make "evil" user information and probe 127.0.0.1 instead.
    for (const std::string host : {"evil@127.0.0.1", "127.0.0.1#", "127.0.0.1?x="}) {
        const auto result = probe(host, server_.port(), "/");
        EXPECT_FALSE(result.ok) << host;
        EXPECT_EQ(result.status, std::nullopt) << host;
    }
}

TEST_F(HttpProbe, BareIPv6HostsAreBracketedInTheUrl) {
    if (!server_.port6()) GTEST_SKIP() << "no IPv6 loopback here";
    for (const std::string host : {"::1", "[::1]"}) {
        const auto result = probe(host, *server_.port6(), "/", "OK");
        EXPECT_TRUE(result.ok) << host;
        EXPECT_EQ(result.status, 200) << host;
    }
}

// The answers of one run of monitor_tools.mjs, parsed: text as JSON where it is JSON.
struct ToolRun {
    json tools;
    std::vector<json> answers;
    std::vector<bool> errors;
};

ToolRun call_tools(const AgentInstall& agent, const json& calls) {
    const json out = test::last_json_line(
        test::run_node_script("monitor_tools.mjs", {agent.url(), test::AGENT_TOKEN, calls.dump()}));
    EXPECT_TRUE(out.is_object() && !out.contains("fatal")) << out.dump(2);
    ToolRun run;
    if (!out.is_object() || !out.contains("calls")) return run;
    run.tools = out["tools"];
    for (const auto& call : out["calls"]) {
        const std::string text = call["text"];
        const auto parsed = json::parse(text, nullptr, false);
        run.answers.push_back(parsed.is_discarded() ? json(text) : parsed);
        run.errors.push_back(call["isError"]);
    }
    return run;
}

TEST(MonitorOverMcp, WatchProbeRefuseRemoveAndKeepTheListAcrossARestart) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::ScriptedHttp http;
    ASSERT_TRUE(http.started());
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const auto open_port = listener.local_endpoint().port();
    std::uint16_t closed_port = 0;
    {
        asio::ip::tcp::acceptor released(io, {asio::ip::address_v4::loopback(), 0});
        closed_port = released.local_endpoint().port();
    }
    const auto open_id = "127.0.0.1:" + std::to_string(open_port);
    const auto closed_id = "127.0.0.1:" + std::to_string(closed_port);
    const auto page_id = "127.0.0.1:" + std::to_string(http.port()) + "/";
    const auto fail_id = "127.0.0.1:" + std::to_string(http.port()) + "/fail";

    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    json calls = json::array({
        {"monitor_add", {{"host", "127.0.0.1"}, {"port", open_port}}},
        {"monitor_probe", {{"id", open_id}}},
        {"monitor_add", {{"host", "127.0.0.1"}, {"port", closed_port}}},
        {"monitor_probe", {{"id", closed_id}}},
        {"monitor_add",
         {{"host", "127.0.0.1"}, {"port", http.port()}, {"path", "/"}, {"expect", "OK"}}},
        {"monitor_probe", {{"id", page_id}}},
        {"monitor_add", {{"host", "127.0.0.1"}, {"port", http.port()}, {"path", "fail"}}},
        {"monitor_probe", {{"id", fail_id}}},
    });
    for (int port = 1; port <= 5; ++port)
        calls.push_back({"monitor_add", {{"host", "127.0.0.2"}, {"port", port}}});
    calls.push_back({"monitor_remove", {{"id", "127.0.0.2:4"}}});
    calls.push_back({"monitor_remove", {{"id", "127.0.0.2:4"}}});
    calls.push_back({"monitor_probe", {{"id", open_id}}});
    calls.push_back({"monitor_list", json::object()});
    const auto run = call_tools(agent, calls);
    ASSERT_EQ(run.answers.size(), calls.size());
    for (const auto name : {"monitor_list", "monitor_add", "monitor_remove", "monitor_probe"}) {
        EXPECT_NE(std::find(run.tools.begin(), run.tools.end(), name), run.tools.end()) << name;
    }

    const auto& added = run.answers[0];
    EXPECT_EQ(added["ok"], true);
    EXPECT_EQ(added["target"]["id"], open_id);
    EXPECT_EQ(added["note"],
              "watching; the first reading appears within one probe interval (or call "
              "monitor_probe now)");
    EXPECT_EQ(run.answers[1]["probe"]["ok"], true);
    EXPECT_TRUE(run.answers[1]["probe"]["ms"].is_number_unsigned());
    EXPECT_EQ(run.answers[3]["probe"]["ok"], false);
    EXPECT_EQ(run.answers[3]["probe"]["ms"], nullptr);
    EXPECT_EQ(run.answers[5]["probe"]["status"], 200);
    EXPECT_EQ(run.answers[5]["probe"]["expect_ok"], true);
    EXPECT_EQ(run.answers[5]["expect"], "OK");
    EXPECT_EQ(run.answers[7]["probe"]["status"], 500);
    EXPECT_EQ(run.answers[7]["probe"]["ok"], false);
    // Four targets, then 127.0.0.2:1 to :4 make eight; :5 is a ninth.
    EXPECT_TRUE(run.errors[12]);
    EXPECT_EQ(run.answers[12], "Invalid parameters: this device watches at most 8 targets");
    EXPECT_EQ(run.answers[13], (json{{"ok", true}, {"removed", true}}));
    EXPECT_EQ(run.answers[14], (json{{"ok", true}, {"removed", false}}));
    const auto& listed = run.answers.back();
    ASSERT_EQ(listed["targets"].size(), 7u);
    EXPECT_GE(listed["targets"][0]["series"].size(), 2u);
    EXPECT_EQ(listed["targets"][0]["summary"]["up_now"], true);

    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait(std::chrono::seconds(10)), std::optional<int>(0));

    // The file holds the seven targets; a hand-written entry with port 65537 is skipped.
    auto file = json::parse(test::read_file(agent.dir() / "monitors.json"));
    ASSERT_EQ(file["targets"].size(), 7u);
    const json wrapped = {{"id", "wrapped"}, {"host", "127.0.0.1"}, {"port", 65537}};
    file["targets"].insert(file["targets"].begin(), wrapped);
    test::write_file(agent.dir() / "monitors.json", file.dump());

    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    EXPECT_NE(agent.output().find(
                  "monitors.json: skipping the target wrapped with port 65537 (a port is 1-65535)"),
              std::string::npos)
        << agent.output();
    const auto after = call_tools(agent, json::array({{"monitor_list", json::object()}}));
    ASSERT_EQ(after.answers.size(), 1u);
    const auto& targets = after.answers[0]["targets"];
    ASSERT_EQ(targets.size(), 7u);
    EXPECT_EQ(targets[0]["id"], open_id);
    // Series are not kept across restarts: at most the start's own probe cycle shows.
    for (const auto& target : targets) EXPECT_LE(target["series"].size(), 1u) << target.dump();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(std::chrono::seconds(10)), std::optional<int>(0));
}

}  // namespace
}  // namespace tarnwick
