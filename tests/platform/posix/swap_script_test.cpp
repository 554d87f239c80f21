// The POSIX swap script run as it is by /bin/sh on an install of its own: a stand-in agent to
// stop, a staged release to swap in, programs of its tools' names earlier on PATH, and what may
// stand at the names it writes (a folder, second names of files elsewhere); and the busy marker
// gone whichever way the script ends.
#include "platform/posix/swap_script.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/stub_programs.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// The stand-in agents: each writes the PATH it was started with to the file its first argument
// names.
const std::string OLD_AGENT = "#!/bin/sh\n# the running build\nprintf '%s' \"$PATH\" >\"$1\"\n";
const std::string NEW_AGENT = "#!/bin/sh\n# the next build\nprintf '%s' \"$PATH\" >\"$1\"\n";

// The programs the script runs, each planted earlier on PATH as one that leaves a mark and then
// does the real program's work.
const char* const TOOLS[] = {"basename", "cat", "chmod", "cp",    "cut",    "date",
                             "dirname",  "id",  "ln",    "mkdir", "mktemp", "mv",
                             "printf",   "rm",  "sed",   "sleep", "stat",   "touch"};

struct Entry {
    mode_t mode = 0;
    nlink_t links = 0;
    std::string content;
};

Entry entry_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {st.st_mode, st.st_nlink, S_ISREG(st.st_mode) ? read_file(path) : std::string()};
}

void make_file(const fs::path& path, const std::string& content, fs::perms mode) {
    write_file(path, content);
    fs::permissions(path, mode);
}

/// An install for the script to work on: its folders, the configuration and hostname files,
/// the busy marker, the running and the staged build, and the script in its scripts folder.
struct ScriptInstall {
    test::TempDir root;
    fs::path install = root / "install";
    fs::path etc = install / "etc";
    fs::path logs = install / "logs";
    fs::path scripts = install / "scripts";
    fs::path marker = root / "ProgramData" / "TarnwickAgent" / "update-busy";

    ScriptInstall() {
        for (const fs::path& folder : {etc, logs, install / "components", scripts,
                                       install / ".tarnwick-update", marker.parent_path()})
            fs::create_directories(folder);
        write_file(etc / "config.yaml", "");
        write_file(etc / "tarnwick-agent.hostname", "device.example\n");
        write_file(marker, "");
        make_file(install / "tarnwick-agent", OLD_AGENT, fs::perms(0755));
        make_file(install / "tarnwick-agent.new", NEW_AGENT, fs::perms(0700));
        write_file(scripts / "tarnwick-update.sh", std::string(posix::SWAP_SCRIPT));
    }

    /// The script's run for the agent `agent` (its pid), the agent's own arguments after it.
    SpawnOptions run(int agent, const std::vector<std::string>& agent_args) const {
        SpawnOptions run;
        run.program = "/bin/sh";
        run.args = {(scripts / "tarnwick-update.sh").string(),
                    "1.0.146",
                    logs.string(),
                    install.string(),
                    etc.string(),
                    marker.string(),
                    (install / "components").string(),
                    scripts.string(),
                    std::to_string(agent)};
        run.args.insert(run.args.end(), agent_args.begin(), agent_args.end());
        return run;
    }
};

TEST(PosixSwapScript, RunsTheSystemsToolsAndWritesOnlyFreshNames) {
    const struct {
        const char* what;
        // Relative to the install folder, with a second name of a file elsewhere planted at each.
        std::vector<const char*> second_names;
        bool folder_at_backup;
    } cases[] = {
        {"nothing in the way", {}, false},
        {"second names of files elsewhere",
         {"tarnwick-agent.old", "tarnwick-agent.swap", "etc/.tarnwick-release"},
         false},
        {"a folder at the backup's name", {}, true},
    };
    test::StubPrograms planted;
    test::TempDir marks;
    const fs::path ran = marks / "planted-ran";
    for (const char* tool : TOOLS) {
        const std::string real = fs::exists(fs::path("/usr/bin") / tool) ? "/usr/bin" : "/bin";
        planted.add(tool,
                    "echo \"$0\" >>'" + ran.string() + "'\nexec " + real + "/" + tool + " \"$@\"");
    }
    const std::string agent_path = planted.search_path();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScriptInstall at;
        const test::TempDir& root = at.root;
        const fs::path& install = at.install;
        const fs::path& etc = at.etc;
        const fs::path& logs = at.logs;
        const fs::path& marker = at.marker;
        if (c.folder_at_backup) fs::create_directories(install / "tarnwick-agent.old");

        // Root's own files elsewhere, each with a second name at a name the script writes.
        std::vector<fs::path> theirs;
        for (const char* name : c.second_names) {
            theirs.push_back(root / ("root-only-" + std::to_string(theirs.size())));
            make_file(theirs.back(), "root's own", fs::perms(0600));
            fs::create_hard_link(theirs.back(), install / name);
        }

        // The agent the script stops.
        SpawnOptions sleeper;
        sleeper.program = "/bin/sleep";
        sleeper.args = {"30"};
        auto agent = spawn(sleeper);
        ASSERT_TRUE(agent) << agent.error().message;

        const fs::path started = root / "started-with";
        SpawnOptions run = at.run(agent->id(), {started.string()});
        run.set_env("PATH", agent_path);
        run.stdout_mode = StdioMode::Pipe;
        run.stderr_mode = StdioMode::Stdout;
        auto done = run_capture(std::move(run), 30s);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->exit_code, 0) << done->output;
        EXPECT_TRUE(agent->wait_for(5s).value_or(std::nullopt)) << "the agent was not stopped";

        // The next build was started, with the PATH the agent had.
        for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(read_file(started), agent_path);
        EXPECT_FALSE(fs::exists(ran)) << "the script ran a planted program:\n" << read_file(ran);
        fs::remove(ran);

        const std::string log = read_file(logs / "tarnwick-update.log");
        EXPECT_NE(log.find("] copy ok=True\n"), std::string::npos) << log;
        const Entry exe = entry_at(install / "tarnwick-agent");
        EXPECT_EQ(exe.content, NEW_AGENT);
        EXPECT_EQ(exe.mode & 07777, 0700u);
        const Entry release = entry_at(etc / ".tarnwick-release");
        EXPECT_EQ(release.content, "1.0.146");
        EXPECT_EQ(release.links, 1u);
        const Entry backup = entry_at(install / "tarnwick-agent.old");
        if (c.folder_at_backup) {
            EXPECT_TRUE(S_ISDIR(backup.mode));
            EXPECT_TRUE(fs::is_empty(install / "tarnwick-agent.old")) << "the folder was entered";
        } else {
            EXPECT_EQ(backup.content, OLD_AGENT);
            EXPECT_EQ(backup.mode & 07777, 0755u);
            EXPECT_EQ(backup.links, 1u);
        }
        for (const fs::path& file : theirs) {
            const Entry kept = entry_at(file);
            EXPECT_EQ(kept.content, "root's own") << file;
            EXPECT_EQ(kept.mode & 07777, 0600u) << file;
        }
        EXPECT_FALSE(fs::exists(marker));

        // Nothing else is left: no fresh file of a failed or finished step.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(install)) names.insert(e.path().filename());
        std::set<std::string> expected = {
            "components", "etc", "logs", "scripts", "tarnwick-agent", "tarnwick-agent.old"};
        if (!c.second_names.empty()) expected.insert("tarnwick-agent.swap");
        EXPECT_EQ(names, expected);
        names.clear();
        for (const auto& e : fs::directory_iterator(etc)) names.insert(e.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{".tarnwick-release", "config.yaml",
                                                "tarnwick-agent.hostname"}));
    }
}

// The busy marker goes with the script whichever way it ends before the swap: a refusal (no
// hostname file), or a stop signal while it waits for an agent that does not stop at once. The
// agent is left running either way.
TEST(PosixSwapScript, TheBusyMarkerGoesWhicheverWayTheScriptEnds) {
    enum class Ending { Refusal, StopSignal };
    const struct {
        const char* what;
        Ending ending;
        const char* log_line;
    } cases[] = {
        {"a refusal", Ending::Refusal, "v2 config or hostname missing -- NOT swapping"},
        {"a stop signal", Ending::StopSignal, "] update start\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScriptInstall at;
        if (c.ending == Ending::Refusal) fs::remove(at.etc / "tarnwick-agent.hostname");

        // An agent that lets a stop signal pass, as one busy stopping would for a while.
        SpawnOptions sleeper;
        sleeper.program = "/bin/sh";
        sleeper.args = {"-c", "trap '' TERM; exec /bin/sleep 30"};
        auto agent = spawn(sleeper);
        ASSERT_TRUE(agent) << agent.error().message;

        auto script = spawn(at.run(agent->id(), {}));
        ASSERT_TRUE(script) << script.error().message;
        const fs::path log = at.logs / "tarnwick-update.log";
        for (int i = 0; i < 500 && read_file(log).find(c.log_line) == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_NE(read_file(log).find(c.log_line), std::string::npos) << read_file(log);
        if (c.ending == Ending::StopSignal) {
            // Past the configuration check, waiting for the agent to go.
            std::this_thread::sleep_for(300ms);
            ::kill(script->id(), SIGTERM);
        }
        const auto ended = script->wait_for(5s);
        ASSERT_TRUE(ended && *ended) << "the script did not end";
        EXPECT_NE(**ended, 0);
        EXPECT_FALSE(fs::exists(at.marker)) << "the busy marker stayed";
        EXPECT_EQ(agent->wait_for(0ms).value_or(std::nullopt), std::nullopt)
            << "the agent was stopped";
        EXPECT_EQ(read_file(at.install / "tarnwick-agent"), OLD_AGENT);
        (void)agent->kill();
        (void)agent->wait();
    }
}

}  // namespace
}  // namespace tarnwick::platform
