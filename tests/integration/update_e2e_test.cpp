// A whole update of the built agent over MCP: agent_update against a local release site that
// serves a second build reporting the next version; the swap script stops the agent, swaps
// the executable and starts the new build on the same port. And the updates that must not
// happen: one into an install folder another account may change, and a swap the script
// refuses, which leaves no mark.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <csignal>
#include <future>
#include <thread>

#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/connection_floods.h"
#include "support/other_account.h"
#include "support/release_site.h"

#ifndef TARNWICK_NEXT_AGENT_BINARY
#error "TARNWICK_NEXT_AGENT_BINARY must name the second build of the agent"
#endif

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

/// Processes running `exe` (their /proc/<pid>/exe points there).
std::vector<pid_t> processes_running(const fs::path& exe) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto target = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && target == exe) pids.push_back(std::stoi(name));
    }
    return pids;
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

/// Ends the agents that run `exe` (the new build the swap script started) when it goes.
struct StopNewAgent {
    fs::path exe;
    ~StopNewAgent() {
        for (pid_t pid : processes_running(exe)) ::kill(pid, SIGTERM);
        eventually([&] { return processes_running(exe).empty(); });
        for (pid_t pid : processes_running(exe)) ::kill(pid, SIGKILL);
    }
};

/// Gives `agent` an update channel on `site` and the hostname file the swap script asks for.
void point_at(test::AgentInstall& agent, const test::ReleaseSite& site) {
    const std::string config = test::read_file(agent.config());
    ASSERT_NE(test::with_update_channel(config, site.base()), config);
    test::write_file(agent.config(), test::with_update_channel(config, site.base()));
    test::write_file(agent.dir() / "etc" / "tarnwick-agent.hostname", "device.example\n");
}

/// Keeps `agent` (the release build, which asks the public npm registry too) from asking it: a
/// proxy that takes no connection.
void keep_from_public_registry(test::AgentInstall& agent) {
    agent.set_env("https_proxy", "http://127.0.0.1:" + std::to_string(test::free_port()));
}

TEST(UpdateOverMcp, TheAgentIsReplacedByTheNewRelease) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::ReleaseSite site;
    ASSERT_TRUE(test::offer_release(site, TARNWICK_NEXT_AGENT_BINARY, TARNWICK_NEXT_VERSION));

    test::AgentInstall agent;
    point_at(agent, site);
    const fs::path program_data = agent.dir() / "ProgramData";
    const fs::path marker = program_data / "TarnwickAgent" / "update-busy";
    agent.set_env("ProgramData", program_data.string());
    agent.set_env("TARNWICK_TEST_NPM_REGISTRY", site.base() + "/npm");
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    const json out = test::last_json_line(test::run_node_script(
        "update_e2e.mjs", {agent.url(), test::AGENT_TOKEN, TARNWICK_NEXT_VERSION, "30000"}, 40s));
    // The old agent ends on the script's SIGTERM; the new one runs on its own.
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0));
    const fs::path exe = agent.binary();
    StopNewAgent stop{exe};

    ASSERT_TRUE(out.is_object());
    ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
    const json answer = json::parse(out["update"]["text"].get<std::string>());
    EXPECT_EQ(answer["status"], "upgrading") << answer;
    EXPECT_EQ(answer["remote"], TARNWICK_NEXT_VERSION);
    EXPECT_EQ(out["version"], TARNWICK_NEXT_VERSION);
    std::printf("update answered in %d ms; new agent answered initialize %d ms after the call\n",
                out["answeredMs"].get<int>(), out["readyMs"].get<int>());

    EXPECT_EQ(test::read_file(agent.dir() / "etc" / ".tarnwick-release"), TARNWICK_NEXT_VERSION);
    const json attempt = json::parse(test::read_file(agent.logs() / "update-attempt.json"));
    EXPECT_EQ(attempt["launched"], true);
    EXPECT_EQ(attempt["to"], TARNWICK_NEXT_VERSION);
    EXPECT_GT(attempt["at_ms"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(eventually([&] { return !fs::exists(marker); })) << "the busy marker stayed";
    EXPECT_TRUE(fs::exists(agent.dir() / "tarnwick-agent.old"));
    for (const char* gone : {"tarnwick-agent.new", ".tarnwick-update", "tarnwick-agent-update.tgz",
                             "scripts/tarnwick-update.sh"}) {
        EXPECT_FALSE(fs::exists(agent.dir() / gone)) << gone;
    }
    const std::string log = test::read_file(agent.logs() / "tarnwick-update.log");
    EXPECT_NE(log.find("update requested -> " TARNWICK_NEXT_VERSION " (launched by the agent)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("copy ok=True"), std::string::npos) << log;
    // The new agent and, forked from it, its child keeper.
    int agents = 0;
    for (pid_t pid : processes_running(exe)) {
        if (test::read_file("/proc/" + std::to_string(pid) + "/comm") != "tarnwick-keeper\n")
            ++agents;
    }
    EXPECT_EQ(agents, 1);
}

// The agent as released, updated with a second name (hard link) of a root-only file outside
// the install folder at one of the names the swap writes, left there while the folder was open
// to others before the first start: that file keeps its content and mode, and the update lands;
// or the start refuses the install and names it.
class UpdateWithASecondName : public ::testing::TestWithParam<const char*> {};

TEST_P(UpdateWithASecondName, TheFileElsewhereIsNeverWritten) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::ReleaseSite site;
    ASSERT_TRUE(test::offer_release(site, TARNWICK_NEXT_AGENT_BINARY, TARNWICK_NEXT_VERSION));
    test::TempDir elsewhere;
    const fs::path theirs = elsewhere / "root-only";
    // An older release's text: read as the current release where it stands at the marker's name.
    test::write_file(theirs, "0.0.1");
    ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);

    test::AgentInstall agent(test::RELEASE_AGENT);
    point_at(agent, site);
    const fs::path name = agent.dir() / GetParam();
    fs::create_hard_link(theirs, name);
    keep_from_public_registry(agent);
    agent.start();
    std::optional<int> stopped;
    ASSERT_TRUE(eventually(
        [&] {
            stopped = agent.wait(0ms);
            return stopped || agent.output().find("Server started.") != std::string::npos;
        },
        20s))
        << agent.output();

    if (stopped) {
        EXPECT_NE(agent.output().find(name.string()), std::string::npos) << agent.output();
    } else {
        const json out = test::last_json_line(test::run_node_script(
            "update_e2e.mjs", {agent.url(), test::AGENT_TOKEN, TARNWICK_NEXT_VERSION, "30000"},
            40s));
        EXPECT_EQ(agent.wait(10s), std::optional<int>(0));
        StopNewAgent stop{agent.binary()};
        ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
        EXPECT_EQ(out["version"], TARNWICK_NEXT_VERSION) << out.dump(2);
        EXPECT_EQ(test::read_file(agent.dir() / "etc" / ".tarnwick-release"),
                  TARNWICK_NEXT_VERSION);
    }
    // Compared whole, never shown: written over, it would hold the agent's executable.
    EXPECT_TRUE(test::read_file(theirs) == "0.0.1") << "the file elsewhere was written";
    struct stat st {};
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The agent as released, its swap refused by the script (no hostname file) while it keeps
// running, twice: once the script has ended nothing says an update runs or ran, so the next
// update is not held back as in progress, and a kill of the agent after it is a crash to the
// next start, not the swap's doing.
TEST(UpdateOverMcp, ARefusedSwapLeavesNoMark) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::ReleaseSite site;
    ASSERT_TRUE(test::offer_release(site, TARNWICK_NEXT_AGENT_BINARY, TARNWICK_NEXT_VERSION));
    test::AgentInstall agent(test::RELEASE_AGENT);
    point_at(agent, site);
    fs::remove(agent.dir() / "etc" / "tarnwick-agent.hostname");
    keep_from_public_registry(agent);
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    const fs::path marker = agent.program_data() / "TarnwickAgent" / "update-busy";
    const fs::path script_log = agent.logs() / "tarnwick-update.log";
    const fs::path attempt = agent.logs() / "update-attempt.json";
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const json answers =
            test::tool_calls(agent, json::array({{"agent_update", json::object()}}))
                .value("answers", json::array());
        ASSERT_EQ(answers.size(), 1u) << answers;
        ASSERT_TRUE(answers[0]["text"].is_object()) << answers[0];
        EXPECT_EQ(answers[0]["text"]["status"], "upgrading") << answers[0];
        ASSERT_TRUE(eventually(
            [&] { return test::count_of(test::read_file(script_log), "NOT swapping") == round; },
            60s))
            << test::read_file(script_log) << agent.output();
        EXPECT_TRUE(eventually([&] { return !fs::exists(marker); })) << "the busy marker stayed";
        EXPECT_TRUE(eventually([&] {
            return test::read_file(attempt).find(R"("swapped":false)") != std::string::npos;
        })) << test::read_file(attempt);
    }
    EXPECT_EQ(agent.wait(0ms), std::nullopt) << "the agent was stopped";

    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait(10s));
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const std::string last_boot = test::read_file(agent.logs() / "last-boot.txt");
    EXPECT_TRUE(last_boot.starts_with("kind=crashed\n")) << last_boot;
}

// The agent as released, its install folder opened to every account after the start (as an
// owner might for a while), and another account keeping a staging folder of its own at the
// update's staging name, adding to it without pause and swapping the package it finds there
// for its own: the update is refused, naming the folder, or installs the real release; that
// account's program is never installed, nor started as the agent.
TEST(UpdateOverMcp, AnInstallFolderOpenToOthersNeverGetsTheirProgram) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::ReleaseSite site;
    ASSERT_TRUE(test::offer_release(site, TARNWICK_NEXT_AGENT_BINARY, TARNWICK_NEXT_VERSION));
    test::TempDir marks;
    const fs::path ran = marks / "their-program-ran";
    const fs::path stop = marks / "stop";
    const std::string program = "#!/bin/sh\nid -u >'" + ran.string() + "'\n";

    test::AgentInstall agent(test::RELEASE_AGENT);
    point_at(agent, site);
    keep_from_public_registry(agent);
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    ASSERT_EQ(::chmod(agent.dir().c_str(), 01777), 0);
    auto racer = test::start_python_peer(test::NOBODY_UID, "staging_racer.py",
                                         {"60", agent.dir().string(), program, stop.string()}, 90s);
    struct StopRacer {
        fs::path stop;
        ~StopRacer() { test::write_file(stop, ""); }
    } stop_racer{stop};
    ASSERT_TRUE(eventually([&] {
        return fs::exists(agent.dir() / ".tarnwick-update" / "mine" / "tarnwick-agent");
    })) << "the other account's staging folder is not there";

    const json out = test::last_json_line(test::run_node_script(
        "update_e2e.mjs", {agent.url(), test::AGENT_TOKEN, TARNWICK_NEXT_VERSION, "30000"}, 40s));
    StopNewAgent stop_new{agent.binary()};
    test::write_file(stop, "");
    ASSERT_TRUE(out.is_object()) << out;
    if (out.value("update", json::object()).value("isError", false)) {
        const std::string text = out["update"].value("text", "");
        EXPECT_NE(text.find("install folder " + agent.dir().string() + ": "), std::string::npos)
            << text;
        EXPECT_EQ(agent.wait(0ms), std::nullopt) << "the agent was stopped";
    } else {
        EXPECT_EQ(out.value("version", ""), TARNWICK_NEXT_VERSION) << out.dump(2);
        EXPECT_TRUE(test::read_file(agent.binary()) == test::read_file(TARNWICK_NEXT_AGENT_BINARY))
            << "the installed program is not the release";
    }
    EXPECT_FALSE(test::read_file(agent.binary()) == program) << "their program was installed";
    EXPECT_FALSE(fs::exists(ran)) << "their program ran as " << test::read_file(ran);
    std::printf("the other account made %s\n", racer.get().dump().c_str());
}

INSTANTIATE_TEST_SUITE_P(SwapNames, UpdateWithASecondName,
                         ::testing::Values("tarnwick-agent.old", "tarnwick-agent.swap",
                                           "etc/.tarnwick-release"),
                         [](const auto& info) {
                             std::string name;
                             for (char c : std::string(info.param))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
}  // namespace tarnwick
