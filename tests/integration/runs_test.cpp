// The run tools and the start-up upkeep of the built agent: declaring a run over MCP with the
// SDK client, and a start over a runs log with an open run and over old evidence.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "files/text_file.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/unwritable.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentInstall;
using test::read_file;
using test::write_file;

std::vector<json> records(const fs::path& file) {
    std::vector<json> out;
    const std::string text = read_file(file);
    for (auto line : split_lines(text)) out.push_back(json::parse(line));
    return out;
}

// Starts the agent and runs the run tools' client against it: what the client saw, or null
// when the agent did not start.
json start_and_declare_a_run(AgentInstall& agent) {
    agent.start();
    if (!agent.wait_for_output("Server started.")) {
        ADD_FAILURE() << agent.output();
        return nullptr;
    }
    return test::last_json_line(
        test::run_node_script("run_tools.mjs", {agent.url(), test::AGENT_TOKEN}));
}

TEST(RunsOverMcp, AClientDeclaresARun) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent;
    const json out = start_and_declare_a_run(agent);
    ASSERT_TRUE(out.is_object());
    ASSERT_FALSE(out.contains("fatal")) << out.dump(2);

    const auto& tools = out["tools"];
    EXPECT_NE(std::find(tools.begin(), tools.end(), "run_begin"), tools.end()) << tools;
    EXPECT_NE(std::find(tools.begin(), tools.end(), "run_end"), tools.end()) << tools;

    const std::string begin = out["begin"]["text"];
    EXPECT_TRUE(
        std::regex_match(begin, std::regex(R"(\{"ok":true,"run_id":"run-\d+-[0-9a-f]{6}"\})")))
        << begin;
    const std::string id = json::parse(begin)["run_id"];
    EXPECT_EQ(out["end"], json({{"isError", false}, {"text", R"({"known":true,"ok":true})"}}));
    EXPECT_EQ(
        out["badEnd"],
        json({{"isError", true}, {"text", "Invalid parameters: missing required field: run_id"}}));

    const auto written = records(agent.dir() / "runs" / "runs.jsonl");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["kind"], "run/begin");
    EXPECT_EQ(written[0]["run_id"], id);
    EXPECT_EQ(written[0]["label"], nullptr);
    EXPECT_EQ(written[1]["kind"], "run/end");
    EXPECT_EQ(written[1]["run_id"], id);
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(std::chrono::seconds(10)), std::optional<int>(0));
}

TEST(RunsOverMcp, ARunThatCannotBeRecordedIsAnErrorOfTheRelease) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent(test::RELEASE_AGENT);
    const fs::path log = agent.dir() / "runs" / "runs.jsonl";
    test::make_unwritable(log, test::Unwritable::FileIsFolder);
    const json out = start_and_declare_a_run(agent);
    ASSERT_TRUE(out.is_object());
    ASSERT_FALSE(out.contains("fatal")) << out.dump(2);

    const std::string refused = "the run was NOT recorded: cannot write " + log.string() + ": ";
    EXPECT_EQ(out["begin"]["isError"], true) << out["begin"];
    EXPECT_TRUE(out["begin"]["text"].get<std::string>().starts_with("Internal error: " + refused))
        << out["begin"];
    EXPECT_EQ(out["end"]["isError"], true) << out["end"];
    EXPECT_TRUE(agent.wait_for_output("run record NOT written: cannot write " + log.string()))
        << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(std::chrono::seconds(10)), std::optional<int>(0));
    EXPECT_TRUE(fs::is_directory(log));
}

TEST(RunsOverMcp, StartClosesOpenRunsAndPrunesOldRecords) {
    AgentInstall agent("retention:\n  evidence_days: 5\n  runs_days: 5\n");
    const auto now = std::chrono::system_clock::now();
    const auto days_ago = [&](int days) { return now - std::chrono::days(days); };
    const auto ms = [](auto t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    fs::create_directories(agent.dir() / "runs");
    fs::create_directories(agent.dir() / "pwout");
    write_file(
        agent.dir() / "runs" / "runs.jsonl",
        json({{"kind", "run/begin"}, {"run_id", "run-old"}, {"ts_ms", ms(days_ago(9))}}).dump() +
            "\n" +
            json({{"kind", "run/begin"}, {"run_id", "run-open"}, {"ts_ms", ms(days_ago(1))}})
                .dump() +
            "\n");
    for (const std::string name : {"old.png", "pwai_old.js", "new.png"}) {
        write_file(agent.dir() / "pwout" / name, "x");
        fs::last_write_time(agent.dir() / "pwout" / name,
                            std::chrono::file_clock::from_sys(days_ago(name == "new.png" ? 1 : 9)));
    }
    write_file(agent.dir() / "pwout" / "actions.jsonl",
               json({{"ts_ms", ms(days_ago(9))}}).dump() + "\n" +
                   json({{"ts_ms", ms(days_ago(1))}}).dump() + "\n");

    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    ASSERT_TRUE(agent.wait_for_output("playwright auto-start")) << agent.output();
    const std::string output = agent.output();
    const std::string pruned =
        "retention: pruned 1 screenshot(s), 1 script(s), 1 action line(s), 1 run record(s)";
    const std::string closed =
        "[tarnwick-agent] closed 1 run(s) the previous process left open (device restarted before "
        "the run ended)";
    ASSERT_NE(output.find(pruned), std::string::npos) << output;
    ASSERT_NE(output.find(closed), std::string::npos) << output;
    EXPECT_LT(output.find(pruned), output.find(closed)) << "the sweep comes first";
    EXPECT_EQ(output.find("retention: pruned"), output.rfind("retention: pruned"));

    EXPECT_FALSE(fs::exists(agent.dir() / "pwout" / "old.png"));
    EXPECT_FALSE(fs::exists(agent.dir() / "pwout" / "pwai_old.js"));
    EXPECT_TRUE(fs::exists(agent.dir() / "pwout" / "new.png"));
    const auto runs = records(agent.dir() / "runs" / "runs.jsonl");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["run_id"], "run-open");
    EXPECT_EQ(runs[1]["kind"], "run/end");
    EXPECT_EQ(runs[1]["run_id"], "run-open");
    EXPECT_EQ(runs[1]["outcome"], "device restarted before the run ended");
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(std::chrono::seconds(10)), std::optional<int>(0));

    // A second start finds nothing to close or prune and says nothing about either.
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    EXPECT_EQ(agent.output().find("retention: pruned"), std::string::npos) << agent.output();
    EXPECT_EQ(agent.output().find("closed 1 run(s)"), std::string::npos) << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(std::chrono::seconds(10)), std::optional<int>(0));
}

}  // namespace
}  // namespace tarnwick
