// Terminal spill files of the agent as released, in a temporary folder that others share:
// whatever another account makes there first (a folder, a link or a file at the names older
// builds used, a crowd of guesses at fresh names) changes nothing (spill files work, in a
// private folder of the agent's own, and what was planted is left as it is); a temporary folder
// others may write that is not sticky is not used; a link planted where a session's spill file
// goes is not followed; and one agent's start leaves another agent's spill files alone while it
// still removes its own; and one read returns at most the newest mebibyte of what it asks for,
// from memory and spill file alike.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/other_account.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::count_of;

const test::AgentBinary& RELEASE = test::RELEASE_AGENT;
/// A 1 MiB output buffer, which the spilling command's output outgrows.
const std::string SMALL_BUFFER = "terminal:\n  buffer_mb: 1\n";
/// About 1.3 MiB of output.
const std::string SPILLING_COMMAND = "seq 1 200000";
/// Most bytes one terminal_read returns.
constexpr std::uint64_t READ_MAX = 1'048'576;
/// Someone else: the traditional "nobody" account.
constexpr uid_t OTHER_UID = 65534;
const std::string SPILL_OFF_LINE = "terminal spill files off";

// The answers of tool calls made in order with the SDK client.
json tool_answers(test::AgentInstall& agent, const json& calls) {
    return test::tool_calls(agent, calls).value("answers", json::array());
}

void start(test::AgentInstall& agent) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
}

// A new shell session's id.
std::string open_session(test::AgentInstall& agent) {
    const json answers = tool_answers(agent, json::array({{"terminal_open", {{"kind", "pty"}}}}));
    if (answers.size() != 1 || !answers[0]["text"].is_string()) {
        ADD_FAILURE() << answers.dump();
        return "";
    }
    return answers[0]["text"];
}

// The session's output read from its start (terminal_read at offset 0).
json read_from_start(test::AgentInstall& agent, const std::string& id) {
    const json answers =
        tool_answers(agent, json::array({{"terminal_read", {{"session_id", id}, {"offset", 0}}}}));
    return answers.empty() ? json::object() : answers[0]["text"];
}

// Runs the spilling command in the session; then its output read from the start.
json spill(test::AgentInstall& agent, const std::string& id) {
    const json answers = tool_answers(
        agent,
        json::array({{"terminal_execute",
                      {{"session_id", id}, {"command", SPILLING_COMMAND}, {"timeout_secs", 60}}}}));
    EXPECT_EQ(answers.size(), 1u);
    if (!answers.empty()) {
        EXPECT_EQ(answers[0]["text"].value("state", ""), "done") << answers[0];
    }
    return read_from_start(agent, id);
}

// The folder older builds kept the spill files of the data folder `data` in, below `tmp`:
// "tarnwick" and in it 16 hexadecimal digits of the 64-bit FNV-1a of the data folder's path.
fs::path old_spill_folder(const fs::path& tmp, const fs::path& data) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : fs::weakly_canonical(data).string()) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return tmp / "tarnwick" / fmt::format("{:016x}", hash);
}

// Whether the spill file the read names lies in a private folder of the agent's own below
// `tmp`.
void expect_private_spill_folder(const json& back, const fs::path& tmp) {
    ASSERT_TRUE(back.contains("spill")) << back.dump().substr(0, 300);
    const fs::path folder = fs::path(back["spill"].get<std::string>()).parent_path();
    EXPECT_EQ(folder.parent_path(), tmp);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(TerminalSpillFolder, NamesAnotherAccountTookFirstChangeNothing) {
    struct Case {
        const char* name;
        // As the other account, with only system calls: takes the names `root` ("tarnwick")
        // and `old` (the old spill folder in it) using `elsewhere`; false when that failed.
        std::function<bool(const fs::path& root, const fs::path& old, const fs::path& elsewhere)>
            take;
    };
    const Case cases[] = {
        {"a folder, and the old spill folder in it",
         [](const fs::path& root, const fs::path& old, const fs::path&) {
             return ::mkdir(root.c_str(), 0777) == 0 && ::chmod(root.c_str(), 0777) == 0 &&
                    ::mkdir(old.c_str(), 0777) == 0 && ::chmod(old.c_str(), 0777) == 0;
         }},
        {"a link to a folder",
         [](const fs::path& root, const fs::path&, const fs::path& elsewhere) {
             return ::mkdir(elsewhere.c_str(), 0777) == 0 &&
                    ::chmod(elsewhere.c_str(), 0777) == 0 &&
                    ::symlink(elsewhere.c_str(), root.c_str()) == 0;
         }},
        {"a file",
         [](const fs::path& root, const fs::path&, const fs::path&) {
             const int fd = ::open(root.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
             return fd >= 0 && ::close(fd) == 0;
         }},
    };
    ASSERT_EQ(::geteuid(), 0u) << "acting as another account needs root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AgentInstall agent(RELEASE, SMALL_BUFFER);
        // A temporary folder that every account may write, as /tmp.
        const fs::path tmp = agent.dir() / "tmp";
        ::chmod(tmp.c_str(), 01777);
        const fs::path old = old_spill_folder(tmp, agent.dir());
        const fs::path root = old.parent_path();
        const fs::path elsewhere = tmp / "elsewhere";
        std::vector<std::string> guesses;
        for (int i = 0; i < 500; ++i) {
            guesses.push_back((tmp / fmt::format("tarnwick-spill-{:016x}", i * 7919)).string());
            guesses.push_back((tmp / fmt::format("tarnwick-{:016x}", i * 7919)).string());
        }
        const std::string taken = test::output_as(OTHER_UID, 20s, [&](int out) {
            if (!c.take(root, old, elsewhere)) return;
            for (const auto& guess : guesses)
                if (::mkdir(guess.c_str(), 0777) != 0) return;
            test::other_account_detail::put(out, "+", 1);
        });
        ASSERT_EQ(taken, "+");
        const auto planted = [&] {
            std::vector<std::string> names;
            for (const auto& entry : fs::recursive_directory_iterator(tmp))
                names.push_back(entry.path().string());
            std::sort(names.begin(), names.end());
            return names;
        };
        const std::vector<std::string> before = planted();

        start(agent);
        const std::string id = open_session(agent);
        const json back = spill(agent, id);
        EXPECT_EQ(count_of(agent.output(), SPILL_OFF_LINE), 0u) << agent.output();
        // The newest mebibyte comes back whole, its head from the spill file.
        EXPECT_EQ(back.value("start", 0u) + READ_MAX, back.value("end", 0u))
            << back.dump().substr(0, 300);
        EXPECT_NE(back.value("text", "").find("\n200000"), std::string::npos);
        expect_private_spill_folder(back, tmp);

        // What the other account made is as it was, with nothing of the agent's in it.
        std::vector<std::string> after = planted();
        const fs::path own = fs::path(back.value("spill", "")).parent_path();
        std::erase_if(after,
                      [&](const std::string& name) { return name.starts_with(own.string()); });
        EXPECT_EQ(after, before);
    }
}

TEST(TerminalSpillFolder, ATemporaryFolderOthersMayWriteThatIsNotStickyIsNotUsed) {
    test::AgentInstall agent(RELEASE, SMALL_BUFFER);
    const fs::path tmp = agent.dir() / "tmp";
    ::chmod(tmp.c_str(), 0777);
    start(agent);
    const json back = spill(agent, open_session(agent));
    EXPECT_EQ(count_of(agent.output(), SPILL_OFF_LINE), 0u) << agent.output();
    EXPECT_TRUE(fs::is_empty(tmp)) << "the spill folder went to a folder others may write";
    // The system's own instead.
    expect_private_spill_folder(back, "/tmp");
    agent.stop();
    std::error_code ignored;
    if (back.contains("spill"))
        fs::remove_all(fs::path(back["spill"].get<std::string>()).parent_path(), ignored);
}

TEST(TerminalSpillFolder, ALinkWhereASessionsSpillFileGoesIsNotFollowed) {
    test::AgentInstall agent(RELEASE, SMALL_BUFFER);
    start(agent);
    // The first session's spill file shows where spill files go.
    const json first = spill(agent, open_session(agent));
    ASSERT_TRUE(first.contains("spill")) << first.dump().substr(0, 300);
    const fs::path folder = fs::path(first["spill"].get<std::string>()).parent_path();

    const std::string id = open_session(agent);
    const fs::path victim = agent.dir() / "victim";
    test::write_file(victim, "untouched");
    fs::create_symlink(victim, folder / (id + ".spill"));
    const json back = spill(agent, id);

    EXPECT_TRUE(test::read_file(victim) == "untouched") << "written through the link";
    EXPECT_FALSE(fs::is_symlink(folder / (id + ".spill")));
    // The newest mebibyte comes back whole, its head from a spill file of its own.
    EXPECT_TRUE(back.contains("spill")) << back.dump().substr(0, 300);
    EXPECT_EQ(back.value("start", 0u) + READ_MAX, back.value("end", 0u));
}

TEST(TerminalSpillFolder, AnotherAgentsStartLeavesThisAgentsSpillFilesAlone) {
    test::AgentInstall first(RELEASE, SMALL_BUFFER);
    start(first);
    const std::string id = open_session(first);
    const json spilled = spill(first, id);
    ASSERT_TRUE(spilled.contains("spill")) << spilled.dump().substr(0, 300);
    const fs::path spill_file = spilled["spill"].get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(spill_file));

    // Another install, so another data folder, in the same temporary folder.
    test::AgentInstall second(RELEASE, SMALL_BUFFER);
    second.set_env("TMPDIR", (first.dir() / "tmp").string());
    start(second);
    EXPECT_TRUE(fs::is_regular_file(spill_file));
    const json again = read_from_start(first, id);
    EXPECT_EQ(again.value("start", 0u) + READ_MAX, again.value("end", 0u)) << "spilled bytes lost";
    second.stop();

    // The agent's own leftovers still go at its next start.
    first.stop();
    start(first);
    EXPECT_FALSE(fs::exists(spill_file));
}

TEST(TerminalRead, OneReadFromTheStartReturnsTheNewestMebibyteAtMost) {
    // The default buffer holds all of the output in memory.
    test::AgentInstall agent(RELEASE);
    start(agent);
    const std::string id = open_session(agent);
    const json answers = tool_answers(
        agent,
        json::array({{"terminal_execute",
                      {{"session_id", id}, {"command", "seq 1 300000"}, {"timeout_secs", 60}}},
                     {"terminal_read", {{"session_id", id}, {"offset", 0}}}}));
    ASSERT_EQ(answers.size(), 2u) << answers.dump().substr(0, 300);
    const json back = answers[1]["text"];
    const std::uint64_t start = back.value("start", 0u), end = back.value("end", 0u);
    EXPECT_GT(end, 2'000'000u);
    EXPECT_EQ(start, end - READ_MAX) << back.dump().substr(0, 300);
    EXPECT_LE(back.value("text", "").size(), READ_MAX);
    EXPECT_NE(back.value("text", "").find("\n300000"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
