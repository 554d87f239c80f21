// The child keeper: when the agent is killed, or ends normally, every process its children
// started goes with it (background jobs of a shell, jobs of an interactive shell in a pty).
// A helper copy of this program plays the agent.
#include "platform/posix/child_keeper.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/child_spawn.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/pty_session.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Environment variable that turns the helper test below into the agent, in the role it names.
constexpr const char* ROLE_ENV = "TARNWICK_CHILD_KEEPER_TEST_ROLE";
/// The helper's scratch folder (the shell's home, the oddly named program).
constexpr const char* DIR_ENV = "TARNWICK_CHILD_KEEPER_TEST_DIR";
/// A program name that reads, in /proc/<pid>/stat, like the fields after it: a zombie in
/// group and session 1.
constexpr const char* ODD_NAME = "x) Z 1 1 1";
/// Generous bound for the helper's run.
constexpr auto QUICK = 20s;
/// Why a detached process started just before a kill of the agent can outlive it.
constexpr const char* WINDOW_REASON =
    "the system does not report new processes here and the agent cannot make a control group "
    "of its own: a process detached just before a kill of the agent outlives it";

struct ProcFields {
    char state = 0;
    int pgrp = 0;
    int session = 0;
};

std::optional<ProcFields> stat_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    ProcFields f;
    int ppid;
    if (!(rest >> f.state >> ppid >> f.pgrp >> f.session)) return std::nullopt;
    return f;
}

bool running(int pid) {
    auto f = stat_of(pid);
    return f && f->state != 'Z' && f->state != 'X';
}

/// Running processes in group `id` (or in session `id`).
std::vector<int> members(int id, bool session) {
    std::vector<int> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = std::stoi(name);
        auto f = stat_of(pid);
        if (f && f->state != 'Z' && (session ? f->session : f->pgrp) == id) found.push_back(pid);
    }
    return found;
}

/// The members of group (or session) `id` once there are `count` of them (bounded wait).
std::vector<int> await_members(int id, bool session, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + test::PTY_WAIT;
    auto found = members(id, session);
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        found = members(id, session);
    }
    return found;
}

const char* coverage_name() {
    switch (child_keeper_coverage()) {
        case KeeperCoverage::Reports:
            return "reports";
        case KeeperCoverage::ControlGroup:
            return "group";
        case KeeperCoverage::Look:
            break;
    }
    return "look";
}

void print_ids(const char* label, const std::vector<int>& ids) {
    std::printf("%s", label);
    for (int id : ids) std::printf(" %d", id);
    std::printf("\n");
}

// The agent. It starts `sh -c "sleep 100 & sleep 100; true"` (a group with two grandchildren)
// and, except in role "exit", an interactive bash in a pty with two background jobs that
// ignore hang-ups, and a shell whose background job is in a session of its own that nobody
// told the keeper of. It prints the children and grandchildren, then waits to be killed
// (roles "keeper", "prompt" which is killed as soon as the last child is detached,
// "replaced" which first kills its keeper, and "bare" without a keeper) or ends normally
// (role "exit"). In role "release" it starts nothing but a process that leaves it as the
// update hand-over does.
TEST(ChildKeeperHelper, Agent) {
    const char* role_env = std::getenv(ROLE_ENV);
    const char* dir_env = std::getenv(DIR_ENV);
    if (role_env == nullptr || dir_env == nullptr) GTEST_SKIP();
    const std::string role = role_env;
    const fs::path dir = dir_env;

    if (role != "bare") {
        auto started = start_child_keeper();
        ASSERT_TRUE(started) << started.error().text();
        // A second start keeps the first keeper.
        int keeper = child_keeper_pid();
        EXPECT_TRUE(start_child_keeper());
        EXPECT_EQ(child_keeper_pid(), keeper);
    }
    if (role == "release") {
        // Leaves the agent the way the update hand-over does: a session of its own, released
        // to the keeper, whose process starts a sleep in yet another session and ends.
        // Time for the keeper to be listening: it then learns of these processes as they start.
        std::this_thread::sleep_for(1500ms);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t first = ::fork();
        if (first == 0) {
            ::setsid();
            tell_child_keeper(::getpid(), KeeperScope::Released);
            const pid_t second = ::fork();
            if (second == 0) {
                ::setsid();
                ::execlp("sleep", "sleep", "100", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ssize_t written = ::write(report[1], &second, sizeof second);
            ::_exit(written == static_cast<ssize_t>(sizeof second) ? 0 : 1);
        }
        ::close(report[1]);
        pid_t released = 0;
        ASSERT_EQ(::read(report[0], &released, sizeof released),
                  static_cast<ssize_t>(sizeof released));
        ::close(report[0]);
        ::waitpid(first, nullptr, 0);
        std::printf("RELEASED %d\nKEEPER %d\nCOVERAGE %s\nREADY\n", released, child_keeper_pid(),
                    coverage_name());
        std::fflush(stdout);
        std::this_thread::sleep_for(100s);
        return;
    }
    if (role == "exit") {
        ASSERT_TRUE(become_child_subreaper());
        SpawnOptions first;
        first.program = "sleep";
        first.args = {"100"};
        auto child = spawn(first);
        ASSERT_TRUE(child) << child.error().text();
        // The keeper is no child group of the agent's, and the reaper leaves it alone.
        kill_all_child_groups();
        EXPECT_TRUE(child->wait());
        std::this_thread::sleep_for(1200ms);
        EXPECT_TRUE(running(child_keeper_pid()));
    }
    if (role == "replaced") {
        ASSERT_TRUE(become_child_subreaper());
        const pid_t first = child_keeper_pid();
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        ASSERT_TRUE(test::process_ends(first));
        // A program started while no keeper runs is not hurt by its absence.
        auto ran = run_capture("true", {}, QUICK);
        ASSERT_TRUE(ran) << ran.error().text();
        EXPECT_EQ(ran->exit_code, 0);
        for (auto until = std::chrono::steady_clock::now() + QUICK;
             (child_keeper_pid() == first || !running(child_keeper_pid())) &&
             std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        ASSERT_NE(child_keeper_pid(), first) << "no keeper took the ended one's place";
    }

    std::vector<int> children;
    std::vector<int> grandchildren;
    SpawnOptions sh;
    sh.program = "/bin/sh";
    sh.args = {"-c", "sleep 100 & sleep 100; true"};
    sh.stdout_mode = StdioMode::Null;
    sh.stderr_mode = StdioMode::Null;
    auto group = spawn(sh);
    ASSERT_TRUE(group) << group.error().text();
    auto in_group = await_members(group->id(), false, 3);
    ASSERT_EQ(in_group.size(), 3u);
    children.push_back(group->id());
    for (int pid : in_group)
        if (pid != group->id()) grandchildren.push_back(pid);

    std::optional<test::PtySession> pty;
    if (role != "exit") {
        pty = test::PtySession::start(test::plain_bash(dir));
        ASSERT_TRUE(pty);
        pty->write("trap '' HUP; sleep 100 & '" + (dir / ODD_NAME).string() + "' 100 &\n");
        int bash = pty->child->id();
        auto in_session = await_members(bash, true, 3);
        ASSERT_EQ(in_session.size(), 3u);
        children.push_back(bash);
        for (int pid : in_session)
            if (pid != bash) grandchildren.push_back(pid);

        SpawnOptions detaching;
        detaching.program = "/bin/sh";
        // The detached process writes its pid itself, once it is in a session of its own.
        detaching.args = {"-c", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 100' '" +
                                    (dir / "detached").string() + "' & wait"};
        detaching.stdout_mode = StdioMode::Null;
        detaching.stderr_mode = StdioMode::Null;
        auto parent = spawn(detaching);
        ASSERT_TRUE(parent) << parent.error().text();
        children.push_back(parent->id());
        std::string detached;
        for (auto until = std::chrono::steady_clock::now() + test::PTY_WAIT;
             detached.empty() && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(10ms))
            detached = test::read_file(dir / "detached");
        ASSERT_FALSE(detached.empty());
        grandchildren.push_back(std::stoi(detached));
        // The keeper looks for such sessions every half second: time for several looks.
        if (role == "keeper") std::this_thread::sleep_for(3s);
    }

    print_ids("CHILDREN", children);
    print_ids("GRANDCHILDREN", grandchildren);
    std::printf("KEEPER %d\nCOVERAGE %s\nREADY\n", child_keeper_pid(), coverage_name());
    std::fflush(stdout);
    if (role != "exit") std::this_thread::sleep_for(100s);
}

/// What the helper agent reported.
struct AgentReport {
    std::vector<int> children;
    std::vector<int> grandchildren;
    std::vector<int> released;
    int keeper = -1;
    /// How the keeper covers the agent's descendants.
    std::string coverage;
};

std::vector<int> ids_after(const std::string& output, const std::string& label) {
    std::vector<int> ids;
    auto at = output.find("\n" + label + " ");
    if (at == std::string::npos) return ids;
    std::istringstream line(output.substr(at + label.size() + 2, output.find('\n', at + 1) - at));
    for (int id; line >> id;) ids.push_back(id);
    return ids;
}

AgentReport parse_report(const std::string& output) {
    AgentReport r;
    r.children = ids_after(output, "CHILDREN");
    r.grandchildren = ids_after(output, "GRANDCHILDREN");
    r.released = ids_after(output, "RELEASED");
    auto keeper = ids_after(output, "KEEPER");
    if (!keeper.empty()) r.keeper = keeper.front();
    if (auto at = output.find("\nCOVERAGE "); at != std::string::npos)
        std::istringstream(output.substr(at + 10)) >> r.coverage;
    return r;
}

/// Where the helper agent runs.
enum class Network {
    System,
    /// A network namespace of its own, where the system's reports of new processes never
    /// arrive (as in a container).
    Own,
};

SpawnOptions agent_options(const std::string& role, const test::TempDir& dir,
                           Network network = Network::System) {
    SpawnOptions opts;
    opts.program = executable_path().value_or("").string();
    opts.args = {"--gtest_filter=ChildKeeperHelper.Agent"};
    if (network == Network::Own) {
        // unshare runs the helper in its own place: the helper's pid is the one started.
        opts.args.insert(opts.args.begin(), {"-n", opts.program});
        opts.program = "unshare";
    }
    opts.set_env(ROLE_ENV, role).set_env(DIR_ENV, dir.path().string());
    opts.stdout_mode = StdioMode::Pipe;
    return opts;
}

struct RunningAgent {
    Child child;
    AgentReport report;
};

/// Starts the helper agent in `role` and reads its report.
std::optional<RunningAgent> start_agent(const std::string& role, const test::TempDir& dir,
                                        Network network = Network::System) {
    auto agent = spawn(agent_options(role, dir, network));
    EXPECT_TRUE(agent) << agent.error().text();
    if (!agent) return std::nullopt;
    Pipe out = agent->take_stdout();
    std::string seen = "\n";
    char buf[512];
    while (seen.find("\nREADY\n") == std::string::npos) {
        auto n = out.read(buf);
        if (!n || *n == 0) {
            ADD_FAILURE() << "helper ended early: " << seen;
            return std::nullopt;
        }
        seen.append(buf, *n);
    }
    return RunningAgent{std::move(*agent), parse_report(seen)};
}

/// SIGKILL to the agent alone, not its group: whatever else ends must be the keeper's doing.
void kill_agent(Child& agent) {
    EXPECT_EQ(::kill(agent.id(), SIGKILL), 0);
    EXPECT_TRUE(agent.wait());
}

/// Makes the oddly named program: `sleep` under a name that looks like /proc fields.
void make_odd_sleep(const test::TempDir& dir) {
    auto sleep = find_executable("sleep", std::nullopt);
    ASSERT_TRUE(sleep);
    fs::create_symlink(*sleep, dir / ODD_NAME);
}

/// Kills what a failed test left running.
void kill_survivors(const std::vector<int>& pids) {
    for (int pid : pids)
        if (running(pid)) ::kill(pid, SIGKILL);
}

/// Kills the helper agent of `role` right after its last child detached a process, and expects
/// its children, grandchildren and keeper to end.
void expect_all_end_with_the_agent(const std::string& role, Network network = Network::System) {
    test::TempDir dir;
    make_odd_sleep(dir);
    auto agent = start_agent(role, dir, network);
    ASSERT_TRUE(agent);
    const AgentReport& report = agent->report;
    ASSERT_EQ(report.children.size(), 3u);
    ASSERT_EQ(report.grandchildren.size(), 5u);
    ASSERT_GT(report.keeper, 0);
    if (report.coverage == "look") {
        kill_agent(agent->child);
        kill_survivors(report.grandchildren);
        FAIL() << WINDOW_REASON;
    }
    kill_agent(agent->child);
    for (int pid : report.children) EXPECT_TRUE(test::process_ends(pid)) << pid;
    for (int pid : report.grandchildren) EXPECT_TRUE(test::process_ends(pid)) << pid;
    EXPECT_TRUE(test::process_ends(report.keeper));
    kill_survivors(report.grandchildren);
}

bool signal_ignored(int pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigIgn:", 0) != 0) continue;
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (sig - 1)) & 1;
    }
    return false;
}

TEST(ChildKeeper, KillingTheAgentTakesChildrenAndGrandchildren) {
    test::TempDir dir;
    make_odd_sleep(dir);
    auto agent = start_agent("keeper", dir);
    ASSERT_TRUE(agent);
    const AgentReport& report = agent->report;
    ASSERT_EQ(report.children.size(), 3u);
    ASSERT_EQ(report.grandchildren.size(), 5u);
    ASSERT_GT(report.keeper, 0);

    // The keeper stands apart: a session of its own, the terminal's signals ignored, no
    // descriptor but its socket from the agent and, where the system reports new processes
    // to it, the socket of those reports (and, for a moment now and then, the ones of its look
    // into /proc), no hold on the agent's folder.
    int keeper = report.keeper;
    auto keeper_stat = stat_of(keeper);
    ASSERT_TRUE(keeper_stat);
    EXPECT_EQ(keeper_stat->session, keeper);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        EXPECT_TRUE(signal_ignored(keeper, sig)) << sig;
    std::vector<std::string> held;
    std::error_code gone;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(keeper) + "/fd")) {
        const std::string target = fs::read_symlink(fd.path(), gone).string();
        if (!target.starts_with("/proc")) held.push_back(target);
    }
    ASSERT_GE(held.size(), 1u);
    ASSERT_LE(held.size(), 2u) << ::testing::PrintToString(held);
    for (const auto& target : held) EXPECT_TRUE(target.starts_with("socket:")) << target;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(keeper) + "/cwd"), "/");

    kill_agent(agent->child);
    for (int pid : report.children) EXPECT_TRUE(test::process_ends(pid)) << pid;
    for (int pid : report.grandchildren) EXPECT_TRUE(test::process_ends(pid)) << pid;
    EXPECT_TRUE(test::process_ends(keeper));
    kill_survivors(report.grandchildren);
}

// The keeper learns of a detached process as it starts: a kill of the agent right after the
// detached start leaves no window. (The system tells of every new process only to root.)
TEST(ChildKeeper, KillingTheAgentRightAfterADetachedStartTakesItToo) {
    ASSERT_EQ(::geteuid(), 0u) << "the system tells of new processes as they start to root only";
    expect_all_end_with_the_agent("prompt");
}

// A keeper that ends is replaced, and children started meanwhile and afterwards are unhurt
// and covered.
TEST(ChildKeeper, AnEndedKeeperIsReplaced) {
    ASSERT_EQ(::geteuid(), 0u) << "the system tells of new processes as they start to root only";
    expect_all_end_with_the_agent("replaced");
}

// Where the system's reports of new processes never arrive (a network namespace of the
// agent's own, as in a container), everything the agent starts stays in a control group of
// its own: a kill right after a detached start still leaves no window, with the first keeper
// and with one that replaced it.
TEST(ChildKeeper, WithoutTheSystemsReportsADetachedStartJustBeforeAKillEndsToo) {
    ASSERT_EQ(::geteuid(), 0u) << "only root may make a network namespace and a control group";
    for (const char* role : {"prompt", "replaced"}) {
        SCOPED_TRACE(role);
        expect_all_end_with_the_agent(role, Network::Own);
    }
}

// What the agent released, and what that started in a session of its own, outlives the agent
// and its keeper, also when it had to leave the agent's control group.
TEST(ChildKeeper, AReleasedSessionAndWhatItStartsAreLeftAlone) {
    for (Network network : {Network::System, Network::Own}) {
        SCOPED_TRACE(network == Network::Own ? "own network" : "system network");
        if (network == Network::Own) {
            ASSERT_EQ(::geteuid(), 0u) << "only root may make a network namespace";
        }
        test::TempDir dir;
        auto agent = start_agent("release", dir, network);
        ASSERT_TRUE(agent);
        ASSERT_GT(agent->report.keeper, 0);
        ASSERT_EQ(agent->report.released.size(), 1u);
        const int released = agent->report.released[0];
        kill_agent(agent->child);
        EXPECT_TRUE(test::process_ends(agent->report.keeper));
        EXPECT_TRUE(running(released));
        kill_survivors({released});
    }
}

// Shows what the keeper is for: the death signal alone takes the children only.
TEST(ChildKeeper, WithoutKeeperGrandchildrenOutliveTheAgent) {
    test::TempDir dir;
    make_odd_sleep(dir);
    auto agent = start_agent("bare", dir);
    ASSERT_TRUE(agent);
    const AgentReport& report = agent->report;
    ASSERT_EQ(report.grandchildren.size(), 5u);
    EXPECT_EQ(report.keeper, -1);
    kill_agent(agent->child);
    for (int pid : report.children) EXPECT_TRUE(test::process_ends(pid)) << pid;
    for (int pid : report.grandchildren) EXPECT_TRUE(running(pid)) << pid;
    kill_survivors(report.grandchildren);
}

TEST(ChildKeeper, NormalAgentExitEndsKeeperAndGrandchildren) {
    test::TempDir dir;
    auto run = run_capture(agent_options("exit", dir), QUICK);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, 0) << run->output;
    auto report = parse_report("\n" + run->output);
    ASSERT_EQ(report.grandchildren.size(), 2u) << run->output;
    ASSERT_GT(report.keeper, 0) << run->output;
    for (int pid : report.grandchildren) EXPECT_TRUE(test::process_ends(pid)) << pid;
    EXPECT_TRUE(test::process_ends(report.keeper));
    kill_survivors(report.grandchildren);
}

}  // namespace
}  // namespace tarnwick::platform
