// Child processes of the built agent, driven over MCP by the SDK client (and over the web
// API where the agent is killed mid-call): many hung local commands timing out together while
// other tools keep answering, local calls cancelled by the client, browser scripts whose
// detached children hold their output, and stopping the agent (by Ctrl+C, SIGTERM or a kill),
// which leaves no descendant, detached ones included, even one detached just before the kill
// or after the child keeper was replaced.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/pty_session.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

/// Bound of a tool that must not wait behind hung children: well below the 15 s and more
/// that such a tool took when children held the blocking pool, far above any load.
constexpr auto PROMPT_MS = 5000;
/// Bound of a hung command's answer with a 1 s time-out: its kill waits at most 8 s more.
constexpr auto TIMED_OUT_MS = 12000;

/// The process name the child keeper gives itself.
constexpr std::string_view KEEPER_NAME = "tarnwick-keeper";

struct ProcEntry {
    int ppid = 0;
    char state = 0;
    std::string name;
};

std::map<int, ProcEntry> process_table() {
    std::map<int, ProcEntry> table;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::read_file(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcEntry e;
        e.name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        if (!(rest >> e.state >> e.ppid)) continue;
        table[std::stoi(id)] = e;
    }
    return table;
}

/// The running processes below `root`, the child keeper left out.
std::set<int> descendants(int root) {
    const auto table = process_table();
    std::set<int> found;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, e] : table) {
            if (found.contains(pid) || e.state == 'Z' || e.name == KEEPER_NAME) continue;
            if (e.ppid == root || found.contains(e.ppid)) grew = found.insert(pid).second || grew;
        }
    }
    return found;
}

std::size_t thread_count(int pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(tasks), fs::directory_iterator()));
}

int pid_in(const fs::path& file) {
    const std::string text = test::read_file(file);
    const int pid = text.empty() ? 0 : std::stoi(text);
    EXPECT_GT(pid, 0) << file;
    return pid;
}

bool running(int pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// An agent whose install has the Playwright folder's node (the scripts need no browser).
class ChildProcesses : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        const fs::path pw = agent_.dir() / "components" / "playwright";
        fs::create_directories(pw);
        const auto node = platform::find_executable("node", std::nullopt);
        ASSERT_TRUE(node) << "node is missing: run scripts/setup.sh";
        fs::create_symlink(*node, pw / "node");
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    }

    json run(std::vector<std::string> args) {
        args.insert(args.begin(), {agent_.url(), test::AGENT_TOKEN});
        const std::string output = test::run_node_script("child_load.mjs", std::move(args), 120s);
        json out = test::last_json_line(output);
        EXPECT_TRUE(out.is_object()) << output;
        EXPECT_FALSE(out.contains("fatal")) << out.dump(2);
        return out;
    }

    /// Waits (bounded) until the agent's descendants are `expected`; the last seen set.
    std::set<int> settle_descendants(const std::set<int>& expected) {
        auto seen = descendants(agent_.pid());
        for (auto until = std::chrono::steady_clock::now() + 10s;
             seen != expected && std::chrono::steady_clock::now() < until;
             seen = descendants(agent_.pid()))
            std::this_thread::sleep_for(50ms);
        return seen;
    }

    test::TempDir dir_;
    test::AgentInstall agent_;
};

TEST_F(ChildProcesses, HungLocalCommandsTimeOutTogetherWhileOtherToolsAnswer) {
    const auto before = descendants(agent_.pid());
    const json out = run({"hung", "32", dir_.path().string()});
    ASSERT_EQ(out["calls"].size(), 32u) << out.dump(2);
    for (const auto& call : out["calls"]) {
        const std::string text = json::parse(call.value("text", "{}")).value("text", "");
        EXPECT_TRUE(text.starts_with("Exit: 143\nOutput:\n")) << text;
        EXPECT_TRUE(text.ends_with("\nTIMEOUT: killed after 1s \u2014 output above is partial"))
            << text;
        EXPECT_LT(call["ms"].get<int>(), TIMED_OUT_MS) << text;
    }
    EXPECT_FALSE(out["list"]["isError"].get<bool>()) << out["list"];
    EXPECT_LT(out["list"]["ms"].get<int>(), PROMPT_MS);
    EXPECT_FALSE(out["stat"]["isError"].get<bool>()) << out["stat"];
    EXPECT_LT(out["stat"]["ms"].get<int>(), PROMPT_MS);
    EXPECT_EQ(settle_descendants(before), before);
}

TEST_F(ChildProcesses, CancelledLocalCallsLeaveThreadsAndProcessesAsTheyWere) {
    // The first local call brings up what every later one shares (the spawner, the pool).
    ASSERT_EQ(run({"call", "terminal_execute", R"({"command":"echo warm"})"})["result"]["isError"],
              false);
    const auto before = descendants(agent_.pid());
    const std::size_t threads = thread_count(agent_.pid());

    const json out = run({"cancel", "20", dir_.path().string()});
    ASSERT_EQ(out["cancelled"].size(), 20u) << out.dump(2);
    for (const auto& call : out["cancelled"]) EXPECT_TRUE(call.value("cancelled", false)) << call;
    for (int i = 0; i < 20; ++i) {
        const int pid = pid_in(dir_ / ("cancel-" + std::to_string(i)));
        if (pid <= 0) continue;
        const bool ended = test::process_ends(pid);
        if (!ended) ::kill(pid, SIGKILL);
        EXPECT_TRUE(ended) << "cancelled command " << pid << " runs on";
    }
    EXPECT_EQ(settle_descendants(before), before);
    EXPECT_EQ(thread_count(agent_.pid()), threads);

    for (const char* after : {"echo", "env", "list"}) {
        EXPECT_FALSE(out[after]["isError"].get<bool>()) << out[after];
        EXPECT_LT(out[after]["ms"].get<int>(), PROMPT_MS) << after;
    }
    EXPECT_NE(out["echo"]["text"].get<std::string>().find("after"), std::string::npos);
}

TEST_F(ChildProcesses, ScriptsWhoseDetachedChildrenHoldTheirOutputEndAtTheirTimeOut) {
    const auto before = descendants(agent_.pid());
    // Time enough for eight node processes to start on a loaded machine.
    const json out = run({"scripts", "8", dir_.path().string(), "10"});
    ASSERT_EQ(out["calls"].size(), 8u) << out.dump(2);
    for (const auto& call : out["calls"]) {
        const json result = json::parse(call.value("text", "{}"));
        EXPECT_EQ(result["timed_out"], true) << result;
        EXPECT_EQ(result["stderr"], "timed out after 10s") << result;
        EXPECT_LT(call["ms"].get<int>(), 10000 + PROMPT_MS) << result;
    }
    EXPECT_LT(out["stat"]["ms"].get<int>(), PROMPT_MS);
    EXPECT_LT(out["after"]["ms"].get<int>(), PROMPT_MS);
    for (int i = 0; i < 8; ++i) {
        const int pid = pid_in(dir_ / ("script-" + std::to_string(i)));
        if (pid <= 0) continue;
        const bool ended = test::process_ends(pid);
        if (!ended) ::kill(pid, SIGKILL);
        EXPECT_TRUE(ended) << "detached child " << pid << " outlived its script";
    }
    EXPECT_EQ(settle_descendants(before), before);
}

// What finished calls leave running (a local command's and a script's detached children)
// goes with the agent, however it is stopped.
TEST(ChildProcessesAtStop, NoDescendantOutlivesTheAgent) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    const auto node = platform::find_executable("node", std::nullopt);
    ASSERT_TRUE(node) << "node is missing: run scripts/setup.sh";
    for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
        test::TempDir dir;
        test::AgentInstall agent;
        const fs::path pw = agent.dir() / "components" / "playwright";
        fs::create_directories(pw);
        fs::create_symlink(*node, pw / "node");
        agent.start();
        ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

        const json out = test::last_json_line(test::run_node_script(
            "child_load.mjs", {agent.url(), test::AGENT_TOKEN, "leave", dir.path().string()},
            120s));
        ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
        const int local = pid_in(dir / "local-left");
        const int script = pid_in(dir / "script-left");
        ASSERT_TRUE(local > 0 && script > 0) << out.dump(2);
        ASSERT_TRUE(running(local)) << out.dump(2);
        ASSERT_TRUE(running(script)) << out.dump(2);
        const json result = json::parse(out["script"]["text"].get<std::string>());
        EXPECT_EQ(result["exit_code"], 0) << result;
        EXPECT_EQ(result["timed_out"], false) << result;

        // The keeper adopts a detached session within half a second; it gets several times that.
        if (sig == SIGKILL) std::this_thread::sleep_for(3s);
        agent.signal(sig);
        EXPECT_TRUE(agent.wait(15s)) << sig;
        for (const int pid : {local, script}) {
            const bool ended = test::process_ends(pid);
            if (!ended) ::kill(pid, SIGKILL);
            EXPECT_TRUE(ended) << "signal " << sig << ": " << pid << " outlived the agent";
        }
    }
}

/// The running child keeper of the agent `agent`; 0 when there is none.
int keeper_of(int agent) {
    for (const auto& [pid, e] : process_table())
        if (e.ppid == agent && e.name == KEEPER_NAME && e.state != 'Z') return pid;
    return 0;
}

void expect_ends(int pid) {
    if (pid <= 0) return;
    const bool ended = test::process_ends(pid);
    if (!ended) ::kill(pid, SIGKILL);
    EXPECT_TRUE(ended) << pid << " outlived the agent";
}

// The release build of the agent, called over the web API's direct tool calls.
class ChildKeeperOfTheAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    }

    // A local command on a connection of its own; its answer, or null when none came.
    json execute(const std::string& command) {
        test::RawClient client(agent_.port());
        if (!client.send(test::raw_request("POST", "/api/tools/terminal_execute",
                                           {{"Authorization", "Bearer " + test::AGENT_TOKEN}},
                                           json{{"command", command}}.dump())))
            return nullptr;
        const auto response = client.read_response();
        if (!response) return nullptr;
        return json::parse(response->body(), nullptr, false);
    }

    /// Runs a local command that starts a `sleep` in a session of its own and, as soon as
    /// that runs, SIGKILLs the agent; the sleep's pid in `detached` once the agent has ended.
    void detach_then_kill_agent(int& detached) {
        const std::string startup = test::read_file(agent_.logs() / "startup.log");
        ASSERT_EQ(startup.find("a process detached just before a kill of the agent may outlive"),
                  std::string::npos)
            << "the system does not report new processes here and the agent cannot make a "
               "control group of its own: "
            << startup;
        const fs::path file = dir_ / "detached";
        const std::string command = fmt::format(
            "setsid sh -c 'echo $$ > \"$0\"; exec sleep 1000' '{0}' >/dev/null 2>&1 & "
            "while [ ! -s '{0}' ]; do sleep 0.01; done; kill -KILL {1}",
            file.string(), agent_.pid());
        // The call gets no answer: the agent is gone before it has one.
        EXPECT_EQ(execute(command), nullptr);
        ASSERT_TRUE(agent_.wait(15s));
        detached = pid_in(file);
    }

    test::TempDir dir_;
    test::AgentInstall agent_{test::RELEASE_AGENT};
};

// The keeper knows of a detached process from its start: no look every so often leaves a
// window in which a kill of the agent misses it.
TEST_F(ChildKeeperOfTheAgent, ADetachedChildStartedJustBeforeAKillOfTheAgentEndsWithIt) {
    int detached = 0;
    ASSERT_NO_FATAL_FAILURE(detach_then_kill_agent(detached));
    expect_ends(detached);
}

// A keeper that is killed anyway costs nothing: programs still start, the agent starts
// another keeper, and that one does the first one's work.
TEST_F(ChildKeeperOfTheAgent, AKeeperThatEndsIsReplacedAndChildrenKeepWorking) {
    const int first = keeper_of(agent_.pid());
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(test::process_ends(first));

    const json echo = execute("echo works");
    ASSERT_TRUE(echo.is_object()) << echo;
    EXPECT_EQ(echo["result"]["text"], "Exit: 0\nOutput:\nworks\n") << echo;

    int second = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         second == 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
        second = keeper_of(agent_.pid());
    ASSERT_GT(second, 0) << "no keeper took the place of the one that ended";
    EXPECT_NE(second, first);
    int detached = 0;
    ASSERT_NO_FATAL_FAILURE(detach_then_kill_agent(detached));
    expect_ends(detached);
    EXPECT_TRUE(test::process_ends(second));
}

}  // namespace
}  // namespace tarnwick
