// The released agent's data folder as another local account sees it: after a session ran a
// command, a memory record, a run and a browser script were saved, the account "nobody" can
// read nothing the agent wrote (sessions, runs, logs, memory, pwout); a start over a data
// folder that an older build left open closes it, without following links or touching what
// is not the agent's; a file that account held open before the start reads nothing the owner
// saved after it, and a configuration it could read is replaced and its token named as known;
// a log with a second name elsewhere leaves that other file as it was; and the users' side
// keeps the file-creation mask the agent was started with (the shells it starts, the files its
// tools create at users' paths).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/http_files.h"
#include "support/node_peer.h"
#include "support/node_stat.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::mode_of;
using test::NOBODY_UID;
using test::tool_calls;
using ::testing::HasSubstr;

const test::AgentBinary& RELEASE = test::RELEASE_AGENT;

/// Text that a command prints and that must not reach another account.
constexpr std::string_view COMMAND_OUTPUT = "private-output-42";
void set_mode(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

/// The answer texts of `calls`, each checked to be no error.
json answers_of(test::AgentInstall& agent, const json& calls) {
    const json out = tool_calls(agent, calls);
    const json answers = out.value("answers", json::array());
    EXPECT_EQ(answers.size(), calls.size()) << out;
    json texts = json::array();
    for (const auto& answer : answers) {
        EXPECT_FALSE(answer.value("isError", true)) << answer;
        texts.push_back(answer["text"]);
    }
    return texts;
}

/// A child process of another account that opens a file for reading and keeps it open: what it
/// reads through that descriptor later is what the file it opened holds then, whatever the
/// name leads to meanwhile. Ended with the object.
class HeldOpenAs {
  public:
    HeldOpenAs(uid_t uid, const fs::path& path) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) return;
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return;
        }
        const std::string name = path.string();
        child_ = ::fork();
        if (child_ == 0) {
            // Only system calls from here on: the parent has other threads.
            ::alarm(300);
            ::close(to_child[1]);
            ::close(from_child[0]);
            if (!test::other_account_detail::become(uid)) ::_exit(2);
            const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(3);
            test::other_account_detail::put(from_child[1], "+", 1);
            char go = 0;
            if (::read(to_child[0], &go, 1) != 1) ::_exit(4);
            char buffer[4096];
            for (off_t at = 0;;) {
                const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
                if (n <= 0) break;
                test::other_account_detail::put(from_child[1], buffer, static_cast<size_t>(n));
                at += n;
            }
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_child_ = to_child[1];
        from_child_ = from_child[0];
        if (child_ < 0) return;
        pollfd ready{from_child_, POLLIN, 0};
        char plus = 0;
        opened_ =
            ::poll(&ready, 1, 10000) == 1 && ::read(from_child_, &plus, 1) == 1 && plus == '+';
    }
    HeldOpenAs(const HeldOpenAs&) = delete;
    HeldOpenAs& operator=(const HeldOpenAs&) = delete;
    ~HeldOpenAs() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_ >= 0) ::close(from_child_);
    }

    /// Whether the child holds the file open.
    bool opened() const { return opened_; }

    /// Everything the child reads through the descriptor it opened, from the file's start.
    std::string read_through_it() {
        if (::write(to_child_, "!", 1) != 1) return {};
        std::string read;
        char buffer[4096];
        for (ssize_t n; (n = ::read(from_child_, buffer, sizeof buffer)) > 0;)
            read.append(buffer, static_cast<std::size_t>(n));
        return read;
    }

  private:
    pid_t child_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    bool opened_ = false;
};

/// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class DataFolderAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        if (::geteuid() != 0) GTEST_SKIP() << "another account's view needs root";
        // The mask users of this machine have; the agent inherits it.
        user_mask_ = ::umask(022);
        // An install folder as an installer leaves it: anyone may look in.
        set_mode(agent_.dir(), 0755);
    }
    void TearDown() override { ::umask(user_mask_); }

    void start() {
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    }

    /// A graceful stop, its logs written out.
    void stop() {
        agent_.signal(SIGINT);
        EXPECT_EQ(agent_.wait(std::chrono::seconds(10)), std::optional<int>(0)) << agent_.output();
    }

    /// A node for browser scripts, where the agent looks for the bundled one.
    void install_node() {
        const fs::path playwright = agent_.dir() / "components" / "playwright";
        fs::create_directories(playwright);
        const auto node = platform::find_executable("node", std::nullopt);
        ASSERT_TRUE(node) << "node is missing: run scripts/setup.sh";
        fs::create_symlink(*node, playwright / "node");
    }

    /// What "nobody" can read in the install (which is the data folder too), but the folders
    /// that stand in for the machine's temporary folder and the shell's home.
    std::vector<std::string> readable_by_nobody() const {
        std::vector<std::string> readable;
        for (auto& path : test::readable_as(NOBODY_UID, agent_.dir())) {
            const std::string relative = path.substr(agent_.dir().string().size());
            if (relative.starts_with("/tmp/") || relative.starts_with("/home/")) continue;
            readable.push_back(relative);
        }
        std::sort(readable.begin(), readable.end());
        return readable;
    }

    test::AgentInstall agent_{RELEASE};
    mode_t user_mask_ = 022;
};

TEST_F(DataFolderAccess, AnotherAccountReadsNothingTheAgentWrote) {
    install_node();
    start();
    const json opened =
        answers_of(agent_, json::array({json::array({"terminal_open", {{"kind", "pty"}}})}));
    ASSERT_TRUE(opened[0].is_string()) << opened;
    const std::string id = opened[0];
    const std::string script =
        "require('fs').writeFileSync(process.env.TARNWICK_PW_OUT + '/saved-by-script.txt', "
        "'evidence');";
    const json answers = answers_of(
        agent_,
        json::array(
            {json::array({"terminal_execute",
                          {{"session_id", id},
                           {"command",
                            "echo private-output-$((6*7)); printenv "
                            "TARNWICK_DEVICE_TOKEN | cut -c1-8"}}}),
             json::array({"memory_save", {{"title", "a note"}, {"content", "kept private"}}}),
             json::array({"run_begin", {{"label", "a run"}}}),
             json::array({"browser_run_script", {{"script", script}, {"timeout_secs", 60}}}),
             json::array({"terminal_close", {{"session_id", id}}})}));
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_THAT(answers[0]["text"].get<std::string>(), HasSubstr(std::string(COMMAND_OUTPUT)))
        << answers[0];
    EXPECT_EQ(answers[3].value("exit_code", -1), 0) << answers[3];

    // What the agent wrote is there, the command's output and the token among it.
    const fs::path data = agent_.dir();
    const std::string transcript = test::read_file(data / "sessions" / (id + ".jsonl"));
    EXPECT_THAT(transcript, HasSubstr(std::string(COMMAND_OUTPUT)));
    EXPECT_THAT(transcript, HasSubstr(test::AGENT_TOKEN.substr(0, 8)));
    for (const fs::path& written :
         {data / "runs" / "runs.jsonl", data / "memory" / "memory.jsonl",
          data / "logs" / "agent.log", data / "logs" / "startup.log",
          data / "pwout" / "saved-by-script.txt", data / "pwout" / "actions.jsonl"})
        EXPECT_TRUE(fs::exists(written)) << written;

    // As "nobody": only the install's own entries, none of what the agent wrote.
    EXPECT_EQ(readable_by_nobody(),
              (std::vector<std::string>{"/", "/components/", "/components/playwright/", "/etc/",
                                        "/tarnwick-agent"}));
    for (const char* folder : {"sessions", "runs", "logs", "memory", "pwout"})
        EXPECT_EQ(mode_of(data / folder), 0700u) << folder;
    EXPECT_EQ(mode_of(data / "sessions" / (id + ".jsonl")), 0600u);
    EXPECT_EQ(mode_of(data / "runs" / "runs.jsonl"), 0600u);
    EXPECT_EQ(mode_of(data / "memory" / "memory.jsonl"), 0600u);
}

TEST_F(DataFolderAccess, AStartClosesWhatAnOlderBuildLeftOpen) {
    const fs::path data = agent_.dir();
    const test::TempDir outside;
    test::write_file(outside / "linked.txt", "someone else's");
    set_mode(outside / "linked.txt", 0644);
    fs::create_directories(outside / "linked-folder");
    set_mode(outside / "linked-folder", 0755);

    // What an older build left: folders 0755 and files 0644, in the folders and in the root.
    const std::vector<fs::path> left_files = {
        data / "sessions" / "term-000001-1.jsonl",
        data / "runs" / "runs.jsonl",
        data / "logs" / "agent.log",
        data / "memory" / "memory.jsonl",
        data / "pwout" / "actions.jsonl",
        data / "pwout" / "screens" / "shot.png",
        data / "downloads" / "fetched.bin",
        data / "credentials" / "entry",
        data / "monitors.json",
        data / "tarnwick-known-hosts.json",
        data / "tarnwick-connections.json",
        data / "tarnwick-secrets.json",
        data / "tarnwick-machine.key",
    };
    for (const auto& file : left_files) {
        fs::create_directories(file.parent_path());
        set_mode(file.parent_path(), 0755);
        test::write_file(file, file.filename() == "monitors.json"
                                   ? "[]"
                                   : "old line " + std::string(COMMAND_OUTPUT) + "\n");
        set_mode(file, 0644);
    }
    // Not the agent's to close: links out of the data folder (taken away as themselves), the
    // program and its components.
    fs::create_symlink(outside / "linked.txt", data / "sessions" / "link-out.txt");
    fs::create_symlink(outside / "linked-folder", data / "pwout" / "linked-folder");
    fs::create_directories(data / "components" / "tool");
    test::write_file(data / "components" / "tool" / "readme.txt", "shared");
    set_mode(data / "components" / "tool" / "readme.txt", 0644);
    set_mode(data / "components" / "tool", 0755);
    set_mode(data / "components", 0755);
    test::write_file(data / "notes.txt", "the owner's own");
    set_mode(data / "notes.txt", 0644);
    const mode_t binary_mode = mode_of(agent_.binary());

    start();

    for (const auto& file : left_files) {
        EXPECT_EQ(mode_of(file), 0600u) << file;
        if (file.parent_path() != data) {
            EXPECT_EQ(mode_of(file.parent_path()), 0700u) << file;
        }
    }
    EXPECT_EQ(mode_of(outside / "linked.txt"), 0644u) << "a link was followed";
    EXPECT_EQ(mode_of(outside / "linked-folder"), 0755u) << "a link was followed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "sessions" / "link-out.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "pwout" / "linked-folder")));
    EXPECT_EQ(mode_of(data / "components" / "tool" / "readme.txt"), 0644u);
    EXPECT_EQ(mode_of(data / "components" / "tool"), 0755u);
    EXPECT_EQ(mode_of(data / "notes.txt"), 0644u);
    EXPECT_EQ(mode_of(agent_.binary()), binary_mode);
    EXPECT_EQ(mode_of(data), 0755u);

    const auto readable = readable_by_nobody();
    for (const auto& path : readable)
        EXPECT_FALSE(test::read_file(data / path.substr(1)).find(COMMAND_OUTPUT) !=
                     std::string::npos)
            << path;
    EXPECT_EQ(readable, (std::vector<std::string>{"/", "/components/", "/components/tool/",
                                                  "/components/tool/readme.txt", "/etc/",
                                                  "/notes.txt", "/tarnwick-agent"}));
}

TEST_F(DataFolderAccess, AFileHeldOpenBeforeTheStartReadsNothingTheOwnerSavesAfterIt) {
    const fs::path memory = agent_.dir() / "memory" / "memory.jsonl";
    fs::create_directories(memory.parent_path());
    set_mode(memory.parent_path(), 0755);
    test::write_file(memory, "");
    set_mode(memory, 0644);
    const ino_t before = test::lstat_of(memory).st_ino;
    HeldOpenAs reader(NOBODY_UID, memory);
    ASSERT_TRUE(reader.opened());

    start();
    answers_of(agent_, json::array({json::array(
                           {"memory_save", {{"title", "after"}, {"content", "saved-later-77"}}})}));

    EXPECT_THAT(test::read_file(memory), HasSubstr("saved-later-77"));
    EXPECT_NE(test::lstat_of(memory).st_ino, before) << "closed in place";
    EXPECT_EQ(mode_of(memory), 0600u);
    EXPECT_EQ(reader.read_through_it().find("saved-later-77"), std::string::npos);
}

TEST_F(DataFolderAccess, ALogWithASecondNameElsewhereLeavesThatFileAsItWas) {
    const test::TempDir elsewhere;
    const fs::path roots = elsewhere / "roots-file";
    test::write_file(roots, "root's own\n");
    set_mode(roots, 0644);
    fs::create_directories(agent_.logs());
    fs::create_hard_link(roots, agent_.logs() / "agent.log");

    start();

    EXPECT_EQ(test::read_file(roots), "root's own\n");
    EXPECT_EQ(mode_of(roots), 0644u);
    EXPECT_EQ(test::lstat_of(roots).st_nlink, 1u);
    EXPECT_THAT(test::read_file(agent_.logs() / "startup.log"),
                HasSubstr("agent.log: the file has another name elsewhere (a hard link"));
}

TEST_F(DataFolderAccess, AConfigurationOthersCouldReadIsReplacedAndItsTokenNamedOnce) {
    // Complete, so that nothing but its access gives the start a reason to write it.
    std::string text = test::read_file(agent_.config());
    text.insert(text.find("\nplatform:"), "\n  proxy_secret: \"" + std::string(64, 'c') + "\"");
    test::write_file(agent_.config(), text);
    ASSERT_EQ(mode_of(agent_.config()), 0644u);
    // What another account may have opened: the file as it was found.
    const int earlier = ::open(agent_.config().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(earlier, 0);
    constexpr std::string_view warning = "its device token may be known to them";

    start();
    EXPECT_THAT(agent_.output(), HasSubstr(std::string(warning)));
    stop();
    struct stat found {};
    ASSERT_EQ(::fstat(earlier, &found), 0);
    ::close(earlier);
    EXPECT_EQ(found.st_mode & 07777, 0644u) << "closed in place";
    EXPECT_EQ(found.st_nlink, 0u) << "still in use";
    EXPECT_EQ(mode_of(agent_.config()), 0600u);
    EXPECT_EQ(test::read_file(agent_.config()), text) << "the token is the clients'";
    EXPECT_EQ(occurrences(test::read_file(agent_.logs() / "startup.log"), warning), 1u);
    EXPECT_EQ(occurrences(test::read_file(agent_.logs() / "agent.log"), warning), 1u);

    // Private from then on: a later start says nothing more, and the token still opens it.
    start();
    answers_of(agent_,
               json::array({json::array({"memory_save", {{"title", "t"}, {"content", "c"}}})}));
    stop();
    EXPECT_EQ(occurrences(test::read_file(agent_.logs() / "startup.log"), warning), 1u);
}

TEST_F(DataFolderAccess, UsersKeepTheirMaskInShellsAndInTheFilesToolsCreate) {
    const test::TempDir user;
    set_mode(user.path(), 0755);
    const test::TempDir served;
    test::write_file(served / "file.txt", "served");
    TARNWICK_REQUIRE_PYTHON3();
    test::HttpFiles http(served.path());
    ASSERT_NE(http.port(), 0);
    start();

    const json opened =
        answers_of(agent_, json::array({json::array({"terminal_open", {{"kind", "pty"}}})}));
    ASSERT_TRUE(opened[0].is_string()) << opened;
    const std::string id = opened[0];
    const std::string base = user.path().string();
    const json answers = answers_of(
        agent_,
        json::array(
            {json::array({"terminal_execute",
                          {{"session_id", id},
                           {"command", "umask; mkdir " + base + "/by-shell && touch " + base +
                                           "/by-shell/file"}}}),
             json::array({"system_file_write", {{"path", base + "/written.txt"}, {"text", "a"}}}),
             json::array({"system_file_write",
                          {{"path", base + "/appended.txt"}, {"text", "a"}, {"append", true}}}),
             json::array(
                 {"system_file_download",
                  {{"url", http.url("/file.txt")}, {"path", base + "/new/folders/fetched.txt"}}}),
             json::array({"terminal_close", {{"session_id", id}}})}));
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_THAT(answers[0]["text"].get<std::string>(), HasSubstr("0022")) << answers[0];
    EXPECT_EQ(answers[3].value("ok", false), true) << answers[3];

    EXPECT_EQ(mode_of(user / "by-shell"), 0755u);
    EXPECT_EQ(mode_of(user / "by-shell" / "file"), 0644u);
    EXPECT_EQ(mode_of(user / "written.txt"), 0644u);
    EXPECT_EQ(mode_of(user / "appended.txt"), 0644u);
    EXPECT_EQ(mode_of(user / "new"), 0755u);
    EXPECT_EQ(mode_of(user / "new" / "folders"), 0755u);
    EXPECT_EQ(mode_of(user / "new" / "folders" / "fetched.txt"), 0644u);
}

}  // namespace
}  // namespace tarnwick
