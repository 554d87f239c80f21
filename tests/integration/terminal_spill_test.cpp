// Terminal spill files of the agent as released, in a temporary folder that others share: a
// spill folder planted by another account or as a link is not used (the sessions work from
// memory), a link planted where a session's spill file goes is not followed, and one agent's
// start leaves another agent's spill files alone while it still sweeps its own; and one read
// returns at most the newest mebibyte of what it asks for, from memory and spill file alike.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/node_peer.h"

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

TEST(TerminalSpillFolder, APlantedFolderIsNotUsedAndSessionsWorkFromMemory) {
    struct Case {
        const char* name;
        // Plants "tarnwick" in the agent's temporary folder; the folder that must stay empty.
        std::function<fs::path(const fs::path& tmp)> plant;
    };
    const Case cases[] = {
        {"another account's folder",
         [](const fs::path& tmp) {
             fs::create_directory(tmp / "tarnwick");
             ::chmod((tmp / "tarnwick").c_str(), 0777);
             EXPECT_EQ(::chown((tmp / "tarnwick").c_str(), OTHER_UID, OTHER_UID), 0);
             return tmp / "tarnwick";
         }},
        {"a link to a folder",
         [](const fs::path& tmp) {
             fs::create_directory(tmp / "elsewhere");
             ::chmod((tmp / "elsewhere").c_str(), 0777);
             fs::create_directory_symlink(tmp / "elsewhere", tmp / "tarnwick");
             return tmp / "elsewhere";
         }},
    };
    ASSERT_EQ(::geteuid(), 0u) << "giving a folder to another account needs root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AgentInstall agent(RELEASE, SMALL_BUFFER);
        const fs::path planted = c.plant(agent.dir() / "tmp");
        start(agent);
        EXPECT_EQ(count_of(agent.output(), SPILL_OFF_LINE), 1u) << agent.output();

        const std::string id = open_session(agent);
        const json back = spill(agent, id);
        // The newest output is all there; the head that left memory is gone, not elsewhere.
        EXPECT_GT(back.value("start", 0u), 0u) << back.dump().substr(0, 300);
        EXPECT_NE(back.value("text", "").find("\n200000"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(planted));
        EXPECT_EQ(count_of(agent.output(), SPILL_OFF_LINE), 1u);
    }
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
        agent, json::array({{"terminal_execute",
                             {{"session_id", id},
                              {"command", "seq 1 300000"},
                              {"timeout_secs", 60}}},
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
