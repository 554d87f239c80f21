// The released agent (as root) against what another account (uid 65534) made in its own
// folders: a scripts folder of that account's serves no script, neither to a pty shell nor to
// an update (a FIFO in place of the swap script); an install open to all before the first
// start, in which that account made the scripts, memory and logs folders, has nothing written
// through its link, the owner's memory out of its reach and none of its scripts run; a link left
// at a temporary file's name in a folder the agent closes is not written through; and a
// configuration that account wrote keeps the agent from starting, so its token opens nothing;
// files with a second name (hard links to root's files elsewhere) left in an install open to all
// before the first start keep it from starting, each named; and the temporary files of writes a
// kill cut short are gone after the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/other_account.h"
#include "support/release_site.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void give(const fs::path& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

/// A /bin/sh script that leaves `mark` behind when it runs.
std::string marking_script(const fs::path& mark) {
    return "#!/bin/sh\n: > '" + mark.string() + "'\n";
}

/// In a child running as another account: writes `text` to a new file `path` (mode 0755), after
/// moving aside a folder `folder` its own folder holds and making it anew. Async-signal-safe.
void plant_as_other(const fs::path& folder, const fs::path& path, const std::string& text) {
    const std::string aside = folder.string() + ".aside";
    test::output_as(test::NOBODY_UID, 10s, [&](int out) {
        (void)::rename(folder.c_str(), aside.c_str());
        (void)::mkdir(folder.c_str(), 0755);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd < 0) ::_exit(3);
        test::other_account_detail::put(fd, text.data(), text.size());
        ::close(fd);
        test::other_account_detail::put(out, "+", 1);
    });
}

/// A child of another account that serves the FIFO `fifo`: it reads what is written into it,
/// then writes `text` for whoever reads it next, twice over; ended with the object.
class FifoFeeder {
  public:
    FifoFeeder(const fs::path& fifo, std::string text) {
        child_ = ::fork();
        if (child_ != 0) return;
        ::alarm(120);
        if (!test::other_account_detail::become(test::NOBODY_UID)) ::_exit(2);
        for (int round = 0; round < 2; ++round) {
            int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(3);
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
            fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(4);
            test::other_account_detail::put(fd, text.data(), text.size());
            ::close(fd);
        }
        ::_exit(0);
    }
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;
    ~FifoFeeder() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        int status = 0;
        ::waitpid(child_, &status, 0);
    }

  private:
    pid_t child_ = -1;
};

class OwnTrees : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another account's folders need root";
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    }

    std::string startup_log() { return test::read_file(agent_.logs() / "startup.log"); }
    std::string agent_log() { return test::read_file(agent_.logs() / "agent.log"); }

    /// Runs `echo` in a new pty terminal and closes it.
    void use_a_terminal() {
        const std::string id = test::open_terminal_session(agent_);
        ASSERT_FALSE(id.empty());
        (void)test::tool_calls(
            agent_, json::array({json::array({"terminal_execute",
                                              {{"session_id", id},
                                               {"command", "echo terminal-ran"},
                                               {"timeout_secs", 5}}}),
                                 json::array({"terminal_close", {{"session_id", id}}})}));
    }

    test::TempDir witness_;  // root's: where a script run as root would leave its mark
    test::AgentInstall agent_{test::RELEASE_AGENT};
};

TEST_F(OwnTrees, AScriptsFolderOfAnotherAccountServesNoScript) {
    const fs::path mark = witness_ / "ran";
    const fs::path scripts = agent_.dir() / "scripts";
    fs::create_directories(scripts);
    give(scripts, test::NOBODY_UID, 0755);
    // An update channel that offers the next release, so that an update reaches its hand-over.
    test::ReleaseSite site;
    ASSERT_TRUE(test::offer_release(site, test::RELEASE_AGENT.path, TARNWICK_NEXT_VERSION));
    const std::string config = test::read_file(agent_.config());
    ASSERT_NE(test::with_update_channel(config, site.base()), config);
    test::write_file(agent_.config(), test::with_update_channel(config, site.base()));
    test::write_file(agent_.dir() / "etc" / "tarnwick-agent.hostname", "device.example\n");
    agent_.set_env("ProgramData", (agent_.dir() / "ProgramData").string());

    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    EXPECT_EQ(test::count_of(startup_log(), "terminals open without integration"), 1u)
        << startup_log();

    // That account's own integration script where a pty shell looks for one.
    plant_as_other(scripts / "shell-integration",
                   scripts / "shell-integration" / "shellIntegration.bash", marking_script(mark));
    ASSERT_TRUE(fs::exists(scripts / "shell-integration" / "shellIntegration.bash"));
    use_a_terminal();
    EXPECT_FALSE(fs::exists(mark)) << "a pty shell ran the other account's script";

    // A FIFO of that account's at the swap script's name, fed with its own script.
    const fs::path fifo = scripts / "tarnwick-update.sh";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    give(fifo, test::NOBODY_UID, 0666);
    FifoFeeder feeder(fifo, marking_script(mark));
    const json update =
        test::tool_calls(agent_, json::array({json::array({"agent_update", json::object()})}));
    ASSERT_EQ(update["answers"].size(), 1u) << update;
    EXPECT_TRUE(eventually(
        [&] { return agent_log().find("agent_update: no swap script") != std::string::npos; }, 30s))
        << agent_log();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(mark)) << "an update ran the other account's script";
    EXPECT_THAT(agent_log(), HasSubstr("the scripts folder is not trusted"));
}

TEST_F(OwnTrees, AnInstallOpenToAllBeforeTheFirstStartGivesThatAccountNothing) {
    const fs::path mark = witness_ / "ran";
    test::TempDir elsewhere;
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
    const fs::path victim = elsewhere / "victim.log";
    test::write_file(victim, "theirs\n");
    give(agent_.dir(), 0, 01777);
    // What that account makes there before the agent ever ran.
    const fs::path scripts = agent_.dir() / "scripts";
    const fs::path memory = agent_.dir() / "memory";
    const fs::path logs = agent_.dir() / "logs";
    const std::string script = marking_script(mark);
    const std::string planted = test::output_as(test::NOBODY_UID, 10s, [&](int out) {
        (void)::mkdir(scripts.c_str(), 0777);
        (void)::mkdir((scripts / "shell-integration").c_str(), 0777);
        const int fd = ::open((scripts / "shell-integration" / "shellIntegration.bash").c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0777);
        if (fd >= 0) {
            test::other_account_detail::put(fd, script.data(), script.size());
            ::close(fd);
        }
        (void)::mkdir(memory.c_str(), 0777);
        const int mem =
            ::open((memory / "memory.jsonl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (mem >= 0) ::close(mem);
        (void)::mkdir(logs.c_str(), 0777);
        if (::symlink(victim.c_str(), (logs / "agent.log").c_str()) == 0)
            test::other_account_detail::put(out, "+", 1);
    });
    ASSERT_EQ(planted, "+");

    // The owner's memory there is that account's: the agent does not start, and says why.
    agent_.start();
    ASSERT_EQ(agent_.wait(20s), 1) << agent_.output();
    EXPECT_THAT(agent_.output(),
                HasSubstr("memory folder " + memory.string() + ": " + memory.string() +
                          ": the folder belongs to another account"));
    EXPECT_EQ(test::read_file(victim), "theirs\n");

    // Once the owner has removed it, the agent starts: the logs folder of that account's is
    // gone, the scripts folder of its own serves nothing, and the memory it makes anew is the
    // owner's alone.
    fs::remove_all(memory);
    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    EXPECT_EQ(test::read_file(victim), "theirs\n");
    struct stat st {};
    ASSERT_EQ(::lstat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::lstat((logs / "agent.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_THAT(startup_log(), HasSubstr("scripts folder " + scripts.string() + ": "));
    plant_as_other(scripts / "shell-integration",
                   scripts / "shell-integration" / "shellIntegration.bash", script);
    use_a_terminal();
    EXPECT_FALSE(fs::exists(mark)) << "a pty shell ran the other account's script";
    const json saved = test::tool_calls(
        agent_, json::array({json::array(
                    {"memory_save", {{"title", "owner note"}, {"content", "owner-secret-42"}}})}));
    ASSERT_EQ(saved["answers"].size(), 1u) << saved;
    EXPECT_FALSE(saved["answers"][0]["isError"].get<bool>()) << saved;
    ASSERT_TRUE(fs::exists(memory / "memory.jsonl"));
    const auto readable = test::readable_as(test::NOBODY_UID, agent_.dir());
    for (const auto& entry : readable)
        EXPECT_THAT(entry, Not(HasSubstr("memory"))) << "readable by the other account";
}

TEST_F(OwnTrees, ALinkAtATemporaryNameInAFolderTheAgentClosesIsNotWrittenThrough) {
    test::TempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    test::write_file(victim, "untouched");
    const fs::path integration = agent_.dir() / "scripts" / "shell-integration";
    fs::create_directories(integration);
    ASSERT_EQ(::chmod((agent_.dir() / "scripts").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(integration.c_str(), 0777), 0);
    for (const char* name : {"shellIntegration.bash.tmp", "shellIntegration.ps1.tmp"})
        ASSERT_EQ(::symlink(victim.c_str(), (integration / name).c_str()), 0);

    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    EXPECT_EQ(test::read_file(victim), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(integration / "shellIntegration.bash.tmp")));
    EXPECT_THAT(startup_log(), HasSubstr("shell integration script: "));
    struct stat st {};
    ASSERT_EQ(::stat(integration.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);
}

/// Leaves in the helpers' folder `helpers` what a browser of the agent's helpers leaves there
/// when it ends: its profile folder with the lock, cookie and socket links, and the folder of its
/// socket; the folders owned by `folder_owner`, the links by `links_owner`.
void leave_browser_profile(const fs::path& helpers, uid_t folder_owner, uid_t links_owner) {
    const fs::path profile = helpers / "org.chromium.Chromium.Ab12Cd";
    const fs::path sockets = helpers / ".org.chromium.Chromium.Ef34Gh";
    fs::create_directories(profile);
    fs::create_directories(sockets);
    const std::pair<const char*, fs::path> links[] = {
        {"SingletonLock", "agent-host-4242"},
        {"SingletonCookie", "7329182736451928374"},
        {"SingletonSocket", sockets / "SingletonSocket"},
    };
    for (const auto& [name, target] : links) {
        fs::create_symlink(target, profile / name);
        EXPECT_EQ(::lchown((profile / name).c_str(), links_owner, links_owner), 0) << name;
    }
    give(profile, folder_owner, 0700);
    give(sockets, folder_owner, 0700);
}

// What the agent's own helpers left in their folder (a browser's profile and its links) is the
// agent's own: a start names none of it as another account's, and the folder's clearing removes
// it as an earlier run's. The same entries of another account's are taken away and named as
// theirs.
TEST_F(OwnTrees, WhatTheAgentsOwnBrowserLeftIsItsOwn) {
    const fs::path helpers = agent_.dir() / "helper-tmp";
    const std::string judged = "helpers' temporary folder " + helpers.string() + ": ";
    struct Case {
        const char* name;
        uid_t folder_owner;
        uid_t links_owner;
        std::string named;  // why the judgement's line names the first; empty: no line
    };
    const std::vector<Case> cases = {
        {"the agent's own", 0, 0, ""},
        {"links of another account's", 0, test::NOBODY_UID, "the link belongs to another account"},
        {"a profile of another account's", test::NOBODY_UID, test::NOBODY_UID,
         "the folder belongs to another account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(helpers);
        leave_browser_profile(helpers, c.folder_owner, c.links_owner);
        const std::size_t logged =
            fs::exists(agent_.logs() / "startup.log") ? startup_log().size() : 0;
        // The start's judgement and clearing, without serving.
        auto ran = platform::run_capture(agent_.options({"--init"}), 30s);
        ASSERT_TRUE(ran) << ran.error().message;
        ASSERT_EQ(ran->exit_code, 0) << ran->output;
        const std::string said = startup_log().substr(logged);
        if (c.named.empty()) {
            EXPECT_THAT(said, Not(HasSubstr(judged))) << said;
            EXPECT_THAT(said, Not(HasSubstr("another account"))) << said;
            EXPECT_THAT(said, HasSubstr("that earlier helpers left in " + helpers.string()));
        } else {
            EXPECT_THAT(said, HasSubstr(judged + helpers.string() + "/")) << said;
            EXPECT_THAT(said, HasSubstr(": " + c.named + " (owner 65534")) << said;
            EXPECT_THAT(said, HasSubstr("; taken away as itself")) << said;
        }
        EXPECT_THAT(said, Not(HasSubstr("was a link, not the agent's"))) << said;
        EXPECT_TRUE(fs::is_empty(helpers)) << "what was left is gone before any helper runs";
    }
}

TEST_F(OwnTrees, FilesWithASecondNameInAnInstallOpenToAllStopTheStartEachNamed) {
    test::TempDir sealed;  // root's alone
    ASSERT_EQ(::chmod(sealed.path().c_str(), 0700), 0);
    const std::vector<fs::path> linked = {agent_.dir() / "tarnwick-agent.old",
                                          agent_.dir() / "tarnwick-agent.swap",
                                          agent_.dir() / "etc" / ".tarnwick-release"};
    for (const fs::path& path : linked) {
        const fs::path secret = sealed / path.filename();
        test::write_file(secret, "root's own\n");
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        fs::create_hard_link(secret, path);
    }
    give(agent_.dir(), 0, 01777);
    give(agent_.dir() / "etc", 0, 01777);

    std::vector<fs::path> named;
    for (std::size_t round = 0; round < linked.size(); ++round) {
        agent_.start();
        ASSERT_EQ(agent_.wait(20s), 1) << agent_.output();
        const std::string output = agent_.output();
        const auto found = std::find_if(linked.begin(), linked.end(), [&](const fs::path& path) {
            return output.find(path.string() +
                               ": the file has another name elsewhere (a hard link, 2 names); "
                               "the agent does not start") != std::string::npos;
        });
        ASSERT_NE(found, linked.end()) << output;
        EXPECT_EQ(std::count(named.begin(), named.end(), *found), 0) << *found;
        named.push_back(*found);
        fs::remove(*found);
    }
    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    for (const fs::path& path : linked)
        EXPECT_EQ(test::read_file(sealed / path.filename()), "root's own\n") << path;
}

TEST_F(OwnTrees, TemporaryFilesOfWritesCutShortAreGoneAfterTheNextStart) {
    const std::vector<fs::path> stale = {
        agent_.dir() / "etc" / "panel-grants-redeemed.txt.tmp-0123456789abcdef",
        agent_.dir() / "etc" / "config.yaml.tmp",
        agent_.dir() / "memory" / "memory.jsonl.tmp",
        agent_.dir() / "monitors.json.tmp",
    };
    for (const fs::path& path : stale) {
        fs::create_directories(path.parent_path());
        test::write_file(path, "half written");
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    // Evidence keeps the names its tools chose.
    const fs::path evidence = agent_.dir() / "pwout" / "page.tmp";
    fs::create_directories(evidence.parent_path());
    test::write_file(evidence, "kept");

    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    for (const fs::path& path : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(test::read_file(evidence), "kept");
    EXPECT_THAT(startup_log(), HasSubstr("a write cut short"));
}

TEST_F(OwnTrees, AConfigurationAnotherAccountWroteOpensNothing) {
    const std::string their_token(64, 'b');
    std::string config = test::read_file(agent_.config());
    const auto token = config.find(test::AGENT_TOKEN);
    ASSERT_NE(token, std::string::npos);
    config.replace(token, test::AGENT_TOKEN.size(), their_token);
    test::write_file(agent_.config(), config);
    give(agent_.config(), test::NOBODY_UID, 0644);
    give(agent_.dir() / "etc", test::NOBODY_UID, 0755);

    agent_.start();
    ASSERT_EQ(agent_.wait(20s), 1) << agent_.output();
    EXPECT_THAT(agent_.output(),
                HasSubstr("configuration folder " + (agent_.dir() / "etc").string() + ": "));
    EXPECT_THAT(agent_.output(), HasSubstr("the agent does not start"));
    const std::string answer = test::exchange_as(
        std::nullopt, agent_.port(),
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + their_token +
            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
            "close\r\n\r\n{}",
        3s);
    EXPECT_EQ(answer, "") << "something answered on the agent's port";

    // The same with the configuration named on the command line: refused by its own check.
    test::TempDir theirs;
    give(theirs.path(), test::NOBODY_UID, 0755);
    const fs::path named = theirs / "config.yaml";
    test::write_file(named, config);
    give(named, test::NOBODY_UID, 0644);
    give(agent_.dir() / "etc", 0, 0755);
    give(agent_.config(), 0, 0644);
    agent_.start({named.string()});
    EXPECT_EQ(agent_.wait(20s), 1) << agent_.output();
    EXPECT_THAT(agent_.output(), HasSubstr("configuration " + named.string() + ": "));
}

}  // namespace
}  // namespace tarnwick
