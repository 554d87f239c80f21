// Child processes: exit codes, captured and discarded streams, environment and working
// directory, time-outs that take the whole process group, no leaked descriptors, the ties to
// the agent (death signal, subreaper) checked through a helper copy of this program, the
// system's own programs taken from the fixed system folders only, and the PATH and working
// folder each road gives.
#include "platform/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "life/test_hooks.h"
#include "platform/async_child.h"
#include "platform/posix/child_spawn.h"
#include "platform/process_info.h"
#include "platform/pty_session.h"
#include "platform/shell.h"
#include "platform/system_program.h"
#include "support/async_child_run.h"
#include "support/current_folder.h"
#include "support/env.h"
#include "support/other_account.h"
#include "support/planted_program.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Generous bound for commands that end at once.
constexpr auto QUICK = 10s;
/// Environment variable that turns a helper test below into the helper it names.
constexpr const char* HELPER_ENV = "TARNWICK_PROCESS_TEST_HELPER";

CapturedRun sh(const std::string& script) {
    auto r = run_capture("/bin/sh", {"-c", script}, QUICK);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(CapturedRun{-1, {}, {}});
}

TEST(RunCapture, ReportsExitCodes) {
    struct Case {
        const char* script;
        int code;
    } cases[] = {
        {"true", 0},
        {"false", 1},
        {"exit 42", 42},
        {"kill -9 $$", 128 + 9},
        {"kill -TERM $$", 128 + 15},
    };
    for (const auto& c : cases) EXPECT_EQ(sh(c.script).exit_code, c.code) << c.script;
}

TEST(RunCapture, CollectsOutputAndErrors) {
    auto merged = sh("echo out; echo err >&2");
    EXPECT_EQ(merged.output, "out\nerr\n");

    SpawnOptions split;
    split.program = "/bin/sh";
    split.args = {"-c", "echo out; echo err >&2; exit 3"};
    split.stdout_mode = StdioMode::Pipe;
    split.stderr_mode = StdioMode::Pipe;
    auto r = run_capture(split, QUICK);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->output, "out\n");
    EXPECT_EQ(r->error_output, "err\n");
}

TEST(RunCapture, LargeOutputOnBothStreamsDoesNotDeadlock) {
    SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"};
    opts.stdout_mode = StdioMode::Pipe;
    opts.stderr_mode = StdioMode::Pipe;
    auto r = run_capture(opts, QUICK);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->output.size(), 300000u);
    EXPECT_EQ(r->error_output.size(), 300000u);
}

TEST(RunCapture, DiscardedAndNullStreams) {
    SpawnOptions opts;
    opts.program = "/bin/sh";
    // stdin from the null device reads as empty at once.
    opts.args = {"-c", "cat; echo gone >&2; echo kept"};
    opts.stdout_mode = StdioMode::Pipe;
    opts.stderr_mode = StdioMode::Null;
    auto r = run_capture(opts, QUICK);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->output, "kept\n");
    EXPECT_EQ(r->error_output, "");
}

TEST(RunCapture, EnvironmentOverlayReplaceAndRemove) {
    ::setenv("TARNWICK_TEST_INHERITED", "from-agent", 1);
    SpawnOptions overlay;
    overlay.program = "/bin/sh";
    overlay.args = {"-c", "echo \"$TARNWICK_TEST_INHERITED:$TARNWICK_TEST_SET:${HOME-unset}\""};
    overlay.stdout_mode = StdioMode::Pipe;
    overlay.set_env("TARNWICK_TEST_SET", "set").remove_env("HOME");
    auto r = run_capture(overlay, QUICK);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->output, "from-agent:set:unset\n");

    SpawnOptions replace;
    replace.program = "/usr/bin/env";
    replace.clear_env = true;
    replace.set_env("ONLY", "this");
    replace.stdout_mode = StdioMode::Pipe;
    auto e = run_capture(replace, QUICK);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->output, "ONLY=this\n");
    ::unsetenv("TARNWICK_TEST_INHERITED");
}

TEST(RunCapture, WorkingDirectory) {
    test::TempDir dir;
    SpawnOptions opts;
    opts.program = "pwd";
    opts.cwd = dir.path();
    opts.stdout_mode = StdioMode::Pipe;
    auto r = run_capture(opts, QUICK);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->output, std::filesystem::canonical(dir.path()).string() + "\n");

    opts.cwd = dir.path() / "missing";
    auto missing = run_capture(opts, QUICK);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().text(), "cannot enter working directory " + opts.cwd->string() +
                                          ": No such file or directory (os error 2)");
}

TEST(RunCapture, MissingProgramIsNotFound) {
    auto r = run_capture("tarnwick-no-such-program", {}, QUICK);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(r.error().text(), "tarnwick-no-such-program: No such file or directory (os error 2)");
    auto dir = run_capture("/tmp", {}, QUICK);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind, ErrorKind::PermissionDenied);
}

TEST(RunCapture, TimeOutKillsTheWholeGroup) {
    test::TempDir dir;
    auto pid_file = dir / "pid";
    auto r = run_capture("/bin/sh",
                         {"-c", "sleep 100 & echo $! > '" + pid_file.string() + "'; wait"}, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(r.error().text(), "/bin/sh did not finish within 300 ms");
    std::string pid = test::read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(test::process_ends(std::stoi(pid)));
}

TEST(RunCapture, OutputOfLeftBehindProcessesIsNotWaitedFor) {
    // The background sleep holds the output pipe open long after the shell ended.
    auto r = run_capture("/bin/sh", {"-c", "sleep 100 & echo $!; exit 0"}, QUICK);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_FALSE(r->output.empty());
    int left_behind = std::stoi(r->output);
    EXPECT_GT(left_behind, 0);
    ::kill(left_behind, SIGKILL);
}

TEST(ProcessSpawn, WaitingAndKilling) {
    SpawnOptions opts;
    opts.program = "sleep";
    opts.args = {"100"};
    auto child = spawn(opts);
    ASSERT_TRUE(child) << child.error().text();
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    auto still = child->wait_for(20ms);
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);

    ASSERT_TRUE(child->kill());
    auto code = child->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + 9);
    // The exit code is kept, and killing an ended child is harmless.
    EXPECT_EQ(child->try_wait().value(), std::optional<int>(128 + 9));
    EXPECT_TRUE(child->kill());
}

TEST(ProcessSpawn, PipesToAndFromTheChild) {
    SpawnOptions opts;
    opts.program = "cat";
    opts.stdin_mode = StdioMode::Pipe;
    opts.stdout_mode = StdioMode::Pipe;
    auto child = spawn(opts);
    ASSERT_TRUE(child) << child.error().text();
    Pipe in = child->take_stdin();
    Pipe out = child->take_stdout();
    ASSERT_TRUE(in.write_all("through the pipe"));
    in.close();
    auto text = out.read_to_end();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "through the pipe");
    EXPECT_EQ(child->wait().value_or(-1), 0);
}

TEST(ProcessSpawn, ReadWithinWaitsAtMostItsTimeOut) {
    SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", "read x; echo got$x"};
    opts.stdin_mode = StdioMode::Pipe;
    opts.stdout_mode = StdioMode::Pipe;
    auto child = spawn(opts);
    ASSERT_TRUE(child) << child.error().text();
    Pipe in = child->take_stdin();
    Pipe out = child->take_stdout();
    char buf[64];
    auto nothing = out.read_within(buf, 20ms);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, std::nullopt);
    ASSERT_TRUE(in.write_all("it\n"));
    auto some = out.read_within(buf, QUICK);
    ASSERT_TRUE(some);
    EXPECT_EQ(std::string(buf, some->value_or(0)), "gotit\n");
    EXPECT_EQ(out.read_within(buf, QUICK).value(), std::optional<std::size_t>(0));
    EXPECT_EQ(child->wait().value_or(-1), 0);
}

TEST(ProcessSpawn, ARawCommandLineIsRefused) {
    SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.raw_args = "-c true";
    auto child = spawn(opts);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, ErrorKind::InvalidInput);
}

TEST(ProcessSpawn, ChildInheritsNoOtherDescriptors) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // ls lists the waiting shell's descriptors: no pipeline, whose pipe ends the shell holds
    // for a moment, and a command after it, so that the shell does not become ls itself.
    auto r = sh("ls /proc/$$/fd; :");
    ::close(leaky);
    EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST(ProcessSpawn, ChildLeadsItsOwnProcessGroup) {
    auto r = sh("ps -o pid= -o pgid= -p $$");
    std::istringstream in(r.output);
    int pid = 0, pgid = 0;
    in >> pid >> pgid;
    EXPECT_NE(pid, 0);
    EXPECT_EQ(pid, pgid);
}

TEST(ProcessSpawn, DroppedRunningChildIsReapedWhenItEnds) {
    SpawnOptions opts;
    opts.program = "sleep";
    opts.args = {"0.2"};
    int pid;
    {
        auto child = spawn(opts);
        ASSERT_TRUE(child) << child.error().text();
        pid = child->id();
    }
    // Gone entirely, not left as a zombie.
    auto deadline = std::chrono::steady_clock::now() + test::PTY_WAIT;
    while (std::filesystem::exists("/proc/" + std::to_string(pid)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(FindExecutable, Table) {
    test::TempDir dir;
    test::write_file(dir / "tool", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
    test::write_file(dir / "plain", "not executable");
    std::filesystem::create_directory(dir / "folder");
    std::string d = dir.path().string();

    EXPECT_EQ(find_executable("tool", d), d + "/tool");
    EXPECT_EQ(find_executable("tool", "/nonexistent:" + d), d + "/tool");
    EXPECT_EQ(find_executable("plain", d), std::nullopt);
    EXPECT_EQ(find_executable("folder", d), std::nullopt);
    EXPECT_EQ(find_executable("tool", "/nonexistent"), std::nullopt);
    EXPECT_EQ(find_executable("", d), std::nullopt);
    EXPECT_EQ(find_executable("./relative/x", d), "./relative/x");
    EXPECT_TRUE(find_executable("sh", std::nullopt).has_value());
}

// The system's own programs come from the fixed system folders whatever PATH holds: a PATH
// whose first folder holds a program of each name finds none of them there.
TEST(SystemProgramPath, TakesTheSystemFoldersNeverPath) {
    test::TempDir planted;
    for (const char* name : {"ps", "tar", "ping", "sh"}) {
        test::write_file(planted / name, "#!/bin/sh\n");
        std::filesystem::permissions(planted / name, std::filesystem::perms::owner_all);
    }
    const char* agent_path = std::getenv("PATH");
    const std::string restore = agent_path ? agent_path : "";
    test::set_env("PATH", planted.path().string() + ":" + restore);
    for (const char* name : {"ps", "tar", "ping", "sh"}) {
        auto found = system_program_path(name);
        EXPECT_TRUE(found) << name << ": " << found.error().text();
        if (!found) continue;
        const std::filesystem::path path(*found);
        const std::string folder = path.parent_path().string();
        EXPECT_TRUE(folder == "/usr/sbin" || folder == "/usr/bin" || folder == "/sbin" ||
                    folder == "/bin")
            << *found;
        EXPECT_EQ(path.filename(), name);
        auto options = system_program_options(name);
        EXPECT_EQ(options.value_or(SpawnOptions{}).program, *found);
        EXPECT_EQ(options.value_or(SpawnOptions{}).road, ProgramRoad::Agent);
    }
    test::set_env("PATH", restore);
}

TEST(SystemProgramPath, WhatIsMissingOrNoProgramNameIsAnErrorNamingIt) {
    const struct {
        std::string name;
        ErrorKind kind;
        std::string said;
    } cases[] = {
        {"tarnwick-no-such-program", ErrorKind::NotFound,
         "tarnwick-no-such-program: no such program in /usr/sbin:/usr/bin:/sbin:/bin"},
        {"tasklist", ErrorKind::NotFound,
         "tasklist: no such program in /usr/sbin:/usr/bin:/sbin:/bin"},
        {"bin/ps", ErrorKind::InvalidInput, "bin/ps: not the name of a system program"},
        {"./ps", ErrorKind::InvalidInput, "./ps: not the name of a system program"},
        {"/usr/bin/ps", ErrorKind::InvalidInput, "/usr/bin/ps: not the name of a system program"},
    };
    for (const auto& c : cases) {
        auto found = system_program_path(c.name);
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error().kind, c.kind) << c.name;
        EXPECT_EQ(found.error().text(), c.said);
        auto options = system_program_options(c.name);
        ASSERT_FALSE(options) << c.name;
        EXPECT_EQ(options.error().text(), c.said);
    }
}

// A copy in the system's folders that another account may change is passed over for the next
// that passes the rule for code; none that passes is an error naming the refused copies.
TEST(SystemProgramPath, ACopyAnotherAccountMayChangeIsPassedOver) {
    test::TempDir theirs;
    test::TempDir ours;
    for (const auto* dir : {&theirs, &ours}) {
        test::write_file(*dir / "lister", "#!/bin/sh\n");
        std::filesystem::permissions(*dir / "lister", std::filesystem::perms::owner_all);
    }
    ASSERT_EQ(::chown((theirs / "lister").c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
    const std::string their_copy = (theirs / "lister").string();

    test::set_env(TEST_HOOK_SYSTEM_FOLDERS, theirs.path().string() + ":" + ours.path().string());
    auto found = system_program_path("lister");
    test::set_env(TEST_HOOK_SYSTEM_FOLDERS, theirs.path().string());
    auto refused = system_program_path("lister");
    test::unset_env(TEST_HOOK_SYSTEM_FOLDERS);

    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, (ours / "lister").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);
    EXPECT_NE(refused.error().text().find(their_copy + ": "), std::string::npos)
        << refused.error().text();
}

// The test process's PATH set to `value` for a while, as the agent's could be.
class AgentPath {
  public:
    explicit AgentPath(const std::string& value) {
        const char* path = std::getenv("PATH");
        if (path) previous_ = path;
        test::set_env("PATH", value);
    }
    ~AgentPath() {
        if (previous_)
            test::set_env("PATH", *previous_);
        else
            test::unset_env("PATH");
    }
    AgentPath(const AgentPath&) = delete;
    AgentPath& operator=(const AgentPath&) = delete;

  private:
    std::optional<std::string> previous_;
};

// Each road sets what it says of a child's start: the agent's own programs get the system's
// folders as PATH, whatever the agent's environment or the options hold, and the root as their
// working folder unless one is named; the owner's command keeps the owner's PATH in the same
// folder; a program the owner names gets what it is given, in the agent's folder.
TEST(ProgramRoads, EachSetsThePathAndWorkingFolderItSays) {
    const std::string system = system_path_list();
    EXPECT_EQ(system, "/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(own_working_folder(), std::filesystem::path("/"));
    const test::TempDir launched;
    const test::TempDir named;
    const std::string agent_path = launched.path().string() + ":/usr/bin:/bin";
    const std::string report = "printf '%s|%s' \"$PATH\" \"$(pwd -P)\"";
    const auto own = [&](ProgramRoad road) {
        SpawnOptions options;
        options.program = "/bin/sh";
        options.road = road;
        options.args = {"-c", report};
        return options;
    };
    struct Row {
        const char* name;
        SpawnOptions options;
        std::string said;
    } rows[] = {
        {"agent's own", own(ProgramRoad::Agent), system + "|/"},
        {"agent's own, PATH and folder set",
         [&] {
             auto o = own(ProgramRoad::Agent);
             o.set_env("PATH", "/callers:/usr/bin");
             o.cwd = named.path();
             return o;
         }(),
         system + "|" + named.path().string()},
        {"agent's own, from an empty environment",
         [&] {
             auto o = own(ProgramRoad::Agent);
             o.clear_env = true;
             return o;
         }(),
         system + "|/"},
        {"the owner's command", command_interpreter_options(report), agent_path + "|/"},
        {"a program the owner names",
         [&] {
             SpawnOptions o = own(ProgramRoad::Owner);
             o.program = "sh";
             o.set_env("PATH", "/usr/bin:/bin:/owners");
             return o;
         }(),
         "/usr/bin:/bin:/owners|" + launched.path().string()},
    };
    const test::CurrentFolder in_launched(launched.path());
    const AgentPath path(agent_path);
    for (auto& row : rows) {
        row.options.stdout_mode = StdioMode::Pipe;
        auto run = run_capture(row.options, QUICK);
        ASSERT_TRUE(run) << row.name << ": " << run.error().text();
        EXPECT_EQ(run->output, row.said) << row.name;
    }
}

// tar of the agent's own road unpacks with the system's gzip, never with one that another
// account put first on the agent's PATH, or in its working folder reached through an empty or
// "." entry.
TEST(ProgramRoads, TarNeverStartsADecompressorOfAnotherAccount) {
    const test::TempDir work;  // root's
    fs::create_directories(work / "content");
    test::write_file(work / "content" / "file.txt", "unpacked\n");
    auto packed = run_system_program(
        "tar", {"-czf", (work / "release.tgz").string(), "-C", (work / "content").string(), "."},
        QUICK);
    ASSERT_TRUE(packed && packed->exit_code == 0) << (packed ? packed->output : "");

    const test::TempDir theirs;
    ASSERT_TRUE(
        test::plant_marking_program(theirs / "gzip", work / "witness", "", {theirs.path()}));
    const struct {
        const char* form;
        std::string path;
    } forms[] = {
        {"first", theirs.path().string() + ":/usr/bin:/bin"},
        {"empty entry", ":/usr/bin:/bin"},
        {"dot", ".:/usr/bin:/bin"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.form);
        const fs::path out = work / form.form;
        fs::create_directories(out);
        const test::CurrentFolder in_theirs(theirs.path());
        const AgentPath path(form.path);
        auto unpacked = run_system_program(
            "tar", {"-xzf", (work / "release.tgz").string(), "-C", out.string()}, QUICK);
        ASSERT_TRUE(unpacked) << unpacked.error().text();
        EXPECT_EQ(unpacked->exit_code, 0) << unpacked->output;
        EXPECT_EQ(test::read_file(out / "file.txt"), "unpacked\n");
        EXPECT_FALSE(fs::exists(work / "witness")) << "the planted gzip ran";
    }
}

// Every child, by every way one starts (a plain child, an async child, a console's shell),
// starts with the default signal dispositions and no signal blocked, whatever the agent ignores
// (SIGPIPE, and here SIGHUP) or holds back.
TEST(ProgramRoads, EveryChildStartsWithDefaultSignalDispositions) {
    const std::string program = *system_program_path("grep");
    const std::vector<std::string> args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    const std::string defaults = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    const auto previous = ::signal(SIGHUP, SIG_IGN);
    SpawnOptions options;
    options.program = program;
    options.road = ProgramRoad::Agent;
    options.args = args;
    options.stdout_mode = StdioMode::Pipe;

    auto plain = run_capture(options, QUICK);
    boost::asio::io_context io;
    auto async = AsyncChild::spawn(io.get_executor(), options);
    std::optional<test::ChildRun> async_run;
    if (async) async_run = test::run_on(io, test::run_to_end(std::move(*async), "", 10s));
    terminal::ShellCommand command(program, {});
    for (const auto& arg : args) command.arg(arg);
    auto console = test::PtySession::start(command);
    if (console)
        console->read_until([](const std::string& out) {
            return out.find("SigIgn:") != std::string::npos &&
                   out.find('\n', out.find("SigIgn:")) != std::string::npos;
        });
    ::signal(SIGHUP, previous);

    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->output, defaults) << "a plain child";
    ASSERT_TRUE(async_run) << async.error().text();
    EXPECT_EQ(async_run->out, defaults) << "an async child";
    ASSERT_TRUE(console);
    std::string seen = console->output;
    std::erase(seen, '\r');
    EXPECT_EQ(seen, defaults) << "a console's shell";
}

// Runs a helper test of this program in a child and returns its standard output.
Result<CapturedRun> run_helper(const char* test_name, const char* role) {
    auto self = executable_path();
    if (!self) return fail("no executable path");
    SpawnOptions opts;
    opts.program = self->string();
    opts.args = {std::string("--gtest_filter=ProcessHelper.") + test_name};
    opts.set_env(HELPER_ENV, role);
    opts.stdout_mode = StdioMode::Pipe;
    return run_capture(opts, QUICK);
}

// Helper role "intermediate": starts a long sleep, reports its pid, then waits to be killed.
TEST(ProcessHelper, Intermediate) {
    const char* role = std::getenv(HELPER_ENV);
    if (role == nullptr || std::string(role) != "intermediate") GTEST_SKIP();
    SpawnOptions opts;
    opts.program = "sleep";
    opts.args = {"100"};
    auto child = spawn(opts);
    ASSERT_TRUE(child);
    std::printf("GRANDCHILD %d\n", child->id());
    std::fflush(stdout);
    std::this_thread::sleep_for(100s);
}

TEST(ProcessTies, ChildDiesWithItsParent) {
    auto self = executable_path();
    ASSERT_TRUE(self);
    SpawnOptions opts;
    opts.program = self->string();
    opts.args = {"--gtest_filter=ProcessHelper.Intermediate"};
    opts.set_env(HELPER_ENV, "intermediate");
    opts.stdout_mode = StdioMode::Pipe;
    auto helper = spawn(opts);
    ASSERT_TRUE(helper) << helper.error().text();
    Pipe out = helper->take_stdout();

    std::string seen;
    std::smatch m;
    std::regex line("GRANDCHILD ([0-9]+)\n");
    char buf[256];
    while (!std::regex_search(seen, m, line)) {
        auto n = out.read(buf);
        ASSERT_TRUE(n && *n > 0) << "helper ended early: " << seen;
        seen.append(buf, *n);
    }
    int grandchild = std::stoi(m[1]);

    // The grandchild runs in its own group: only the death signal can take it.
    ASSERT_TRUE(helper->kill());
    EXPECT_TRUE(helper->wait().has_value());
    EXPECT_TRUE(test::process_ends(grandchild));
    ::kill(grandchild, SIGKILL);
}

// Helper role "subreaper": orphans of its children come to it and are reaped.
TEST(ProcessHelper, Subreaper) {
    const char* role = std::getenv(HELPER_ENV);
    if (role == nullptr || std::string(role) != "subreaper") GTEST_SKIP();
    ASSERT_TRUE(become_child_subreaper());
    auto r = run_capture("/bin/sh", {"-c", "sleep 0.3 > /dev/null & echo $!"}, QUICK);
    ASSERT_TRUE(r);
    int orphan = std::stoi(r->output);
    std::string stat = test::read_file("/proc/" + std::to_string(orphan) + "/stat");
    auto close = stat.rfind(')');
    ASSERT_NE(close, std::string::npos);
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    EXPECT_EQ(ppid, ::getpid());
    auto deadline = std::chrono::steady_clock::now() + test::PTY_WAIT;
    while (std::filesystem::exists("/proc/" + std::to_string(orphan)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(orphan)));
    std::printf("SUBREAPER OK\n");
}

TEST(ProcessTies, SubreaperReapsOrphans) {
    auto r = run_helper("Subreaper", "subreaper");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 0) << r->output;
    EXPECT_NE(r->output.find("SUBREAPER OK\n"), std::string::npos) << r->output;
}

}  // namespace
}  // namespace tarnwick::platform
