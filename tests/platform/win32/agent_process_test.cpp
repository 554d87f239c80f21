// The agent's kill-on-close job on Windows: a child started after the job was set up ends
// when the process holding the job ends, even when that process is killed outright. Checked
// through helper copies of this program.
#include "platform/agent_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "platform/win32/helper_process.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

/// Environment variable that turns a helper test below into the helper it names.
constexpr const char* HELPER_ENV = "TARNWICK_JOB_TEST_HELPER";

SpawnOptions helper(const char* test_name, const char* role) {
    return test::self_helper(std::string("JobHelper.") + test_name, HELPER_ENV, role);
}

// Helper role "sleeper": waits to be killed.
TEST(JobHelper, Sleeper) {
    if (!test::helper_role(HELPER_ENV, "sleeper")) GTEST_SKIP() << "helper";
    std::this_thread::sleep_for(100s);
}

// Helper role "agent": sets the job up as the agent does, starts a sleeper, reports both,
// then waits to be killed.
TEST(JobHelper, Agent) {
    if (!test::helper_role(HELPER_ENV, "agent")) GTEST_SKIP() << "helper";
    for (const auto& line : create_child_reaper_job()) std::printf("JOB %s\n", line.c_str());
    auto child = spawn(helper("Sleeper", "sleeper"));
    ASSERT_TRUE(child) << child.error().text();
    std::printf("CHILD %d\n", child->id());
    std::fflush(stdout);
    std::this_thread::sleep_for(100s);
}

TEST(ChildReaperJob, ChildEndsWhenTheAgentIsKilled) {
    auto opts = helper("Agent", "agent");
    opts.stdout_mode = StdioMode::Pipe;
    auto agent = spawn(opts);
    ASSERT_TRUE(agent) << agent.error().text();
    Pipe out = agent->take_stdout();
    std::string seen;
    std::smatch m;
    const std::regex line("CHILD ([0-9]+)\r?\n");
    char buf[256];
    while (!std::regex_search(seen, m, line)) {
        auto n = out.read(buf);
        ASSERT_TRUE(n && *n > 0) << "helper ended early: " << seen;
        seen.append(buf, *n);
    }
    EXPECT_NE(seen.find("JOB child-reaper job: active — children die with the agent"),
              std::string::npos)
        << seen;
    const int child = std::stoi(m[1]);
    ASSERT_FALSE(test::process_ends_within(child, 0ms)) << "the sleeper should still run";

    // Only the agent process itself, as a crash or a kill from outside would end it; its job
    // handle closes with it.
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(agent->id()));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(::TerminateProcess(h, 9));
    ::CloseHandle(h);
    EXPECT_EQ(agent->wait().value_or(-1), 9);
    EXPECT_TRUE(test::process_ends_within(child, 10s)) << "the child outlived the agent";
}

TEST(AgentProcess, OwnEnvironmentReachesChildrenAndTheRuntime) {
    set_process_env("TARNWICK_JOB_TEST_VALUE", "from the agent");
    const char* seen = std::getenv("TARNWICK_JOB_TEST_VALUE");
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(seen, "from the agent");
    auto r = run_capture("cmd.exe", {"/c", "echo %TARNWICK_JOB_TEST_VALUE%"}, 20s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(r->output.find("from the agent"), std::string::npos) << r->output;
}

TEST(AgentProcess, ListenersDoNotShareTheirPort) {
    EXPECT_FALSE(LISTENER_REUSE_ADDRESS);
}

TEST(AgentProcess, DispatcherFailsAtOnceOutsideTheServiceManager) {
    bool called = false;
    EXPECT_FALSE(run_service_dispatcher("TarnwickCommand", [&](auto) { called = true; }));
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tarnwick::platform
