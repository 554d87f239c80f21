// terminal_plan on a session of the table (stored plan, answers, audit records, argument
// errors) and terminal_env against its own install folder with a node program that is a small
// shell script.
#include "plugins/terminal/tools/plan_env.h"

#include <gtest/gtest.h>

#include "platform/shell.h"
#include "plugins/terminal/tools/ctx.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "support/posix_shell.h"
#include "support/temp_dir.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::run_coro;

// Tool routes are driven here by running their handler coroutine to its end. The plan cases use a
// session table holding the fake session "s" and a session log in a temporary folder, so a change
// shows in three places: the answer, the session's info and the log's records. The environment
// cases put a shell script where the bundled node program belongs, below a temporary install
// folder, and then read what the route answers about it. The script and its permissions must be in
// place before the route is called, since the answer comes from what is on disk at that moment.
class PlanTest : public ::testing::Test {
  protected:
    PlanTest() { test::insert_fake_session(sessions_, "s", std::make_shared<test::FakeBackend>()); }

    // Context and route are built anew for each call, so a plan carries over from one call to the
    // next through the session table alone, and its history through the log folder.
    ToolOutcome call(json args) {
        const TerminalToolContext context{
            session_log_open(dir_.path()), sessions_, nullptr, nullptr, nullptr, nullptr};
        return run_coro(terminal_plan_route(context).handler(std::move(args), {}));
    }

    // A log that cannot be read gives an empty list and no failure, so a test has to assert the
    // size before it indexes into the result.
    std::vector<json> plan_records() {
        std::vector<json> plans;
        const auto records = read_session_records(dir_.path(), "s");
        if (records)
            for (const auto& r : records->records)
                if (r["kind"] == "plan") plans.push_back(r);
        return plans;
    }

    test::TempDir dir_;
    SessionManager sessions_ = new_session_manager();
};

TEST_F(PlanTest, APlanIsSetReadAndCleared) {
    // Of the three steps two remain: the outer blanks of the first are trimmed and the empty
    // second one is dropped.
    const auto set = call({{"session_id", "s"},
                           {"plan", json::array({"  check disk  ", "", "reboot"})},
                           {"run_id", "run-1"}});
    ASSERT_TRUE(set) << set.error().to_string();
    // Comparing the dumped text also pins the exact set of members: "revised" is there when the
    // call changed the plan and absent from the answer to a read.
    EXPECT_EQ(set->dump(), R"({"plan":["check disk","reboot"],"revised":true,"session_id":"s"})");
    EXPECT_EQ(sessions_.session_info("s")->plan,
              (std::vector<std::string>{"check disk", "reboot"}));

    const auto read = call({{"session_id", "s"}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->dump(), R"({"plan":["check disk","reboot"],"session_id":"s"})");

    // An empty array is a change that clears the plan, whereas leaving "plan" out is a read.
    const auto cleared = call({{"session_id", "s"}, {"plan", json::array()}});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->dump(), R"({"plan":[],"revised":true,"session_id":"s"})");
    EXPECT_TRUE(sessions_.session_info("s")->plan.empty());

    // One record per change, none for the read.
    const auto records = plan_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["run_id"], "run-1");
    EXPECT_NE(records[0].dump().find("check disk"), std::string::npos) << records[0];
    // The record of the clearing must not repeat the steps that were cleared.
    EXPECT_EQ(records[1].dump().find("check disk"), std::string::npos) << records[1];
}

TEST_F(PlanTest, StepsAreTidiedAndCapped) {
    // Thirty steps are more than the cap. The first is 199 one-byte letters followed by a two-byte
    // character, so a cut at 200 bytes would leave half a character; the whole character goes and
    // 199 bytes remain.
    json thirty = json::array();
    for (int i = 1; i <= 30; ++i) thirty.push_back("step " + std::to_string(i));
    thirty[0] = std::string(199, 'a') + "\u00e9" + "tail";  // byte 200 inside the é
    const auto out = call({{"session_id", "s"}, {"plan", thirty}});
    ASSERT_TRUE(out);
    ASSERT_EQ((*out)["plan"].size(), PLAN_MAX_STEPS);
    EXPECT_EQ((*out)["plan"][0], std::string(199, 'a'));
    // The steps are numbered from 1, so index 23 holds "step 24": the cap drops steps from the end
    // and keeps the order.
    EXPECT_EQ((*out)["plan"][23], "step 24");

    // Elements that are no strings are skipped without failing the call; only a "plan" that is no
    // array at all is an error.
    const auto mixed = call({{"session_id", "s"}, {"plan", json::array({1, "a", nullptr})}});
    ASSERT_TRUE(mixed);
    EXPECT_EQ((*mixed)["plan"], json::array({"a"}));
}

TEST_F(PlanTest, BadArgumentsAndUnknownSessionsFail) {
    // A session_id of the wrong type counts as missing. A null plan is not the same as an absent
    // one: it is rejected, not taken as a read. An unknown session fails for a read and for a
    // change alike.
    const std::pair<json, std::string> cases[] = {
        {{{"session_id", 5}}, "Invalid parameters: session_id is required"},
        {json::object(), "Invalid parameters: session_id is required"},
        {{{"session_id", "s"}, {"plan", nullptr}},
         "Invalid parameters: plan must be an array of strings"},
        {{{"session_id", "s"}, {"plan", "a"}},
         "Invalid parameters: plan must be an array of strings"},
        {{{"session_id", "nope"}}, "Session not found: nope"},
        {{{"session_id", "nope"}, {"plan", json::array({"x"})}}, "Session not found: nope"},
    };
    for (const auto& [args, text] : cases) {
        const auto out = call(args);
        ASSERT_FALSE(out) << args;
        EXPECT_EQ(out.error().to_string(), text) << args;
    }
    // The rejected plans for "s" must not have reached its log either.
    EXPECT_TRUE(plan_records().empty());
}

class EnvTest : public ::testing::Test {
  protected:
    // The stand-in node programs are shell scripts.
    void SetUp() override { TARNWICK_SKIP_WITHOUT_POSIX_SHELL(); }

    // Makes the install folder's node program a script with `body`.
    void node_script(const std::string& body) {
        // The path comes from the function the tests also compare against, and its parent folders
        // have to be created because the install folder starts empty.
        const auto node = bundled_node_path(install_.path());
        std::filesystem::create_directories(node.parent_path());
        test::write_file(node, "#!/bin/sh\n" + body + "\n");
        // This replaces the whole mode: the owner may execute the script, and group and others get
        // no rights to it.
        std::filesystem::permissions(node, std::filesystem::perms::owner_all);
    }

    // The check is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value; a failed call yields a null document instead.
    json env(std::chrono::milliseconds timeout = NODE_VERSION_TIMEOUT) {
        const auto route = terminal_env_route(EnvOptions{install_.path(), timeout});
        const auto out = run_coro(route.handler(json::object(), {}));
        EXPECT_TRUE(out);
        return out ? *out : json();
    }

    test::TempDir install_;
};

TEST_F(EnvTest, ReportsTheBundledNodesVersion) {
    // The blanks around the version and the line on the error stream must both be missing from the
    // reported version.
    node_script("echo ' v20.11.1 '; echo 'warning' >&2");
    const json out = env();
    const std::string node = bundled_node_path(install_.path()).string();
    // The whole object is compared, so a "refused" member would fail this too.
    EXPECT_EQ(out["bundled_node"], (json{{"path", node}, {"version", "v20.11.1"}}));
    EXPECT_EQ(out["install_dir"], install_.path().string());
    EXPECT_EQ(out["default_shell"], platform::INTEGRATED_SHELL_TITLE);
    EXPECT_EQ(out["shell_hint"], platform::INTEGRATED_SHELL_HINT);
    EXPECT_EQ(out["router_reachable"], ROUTER_REACHABLE_HINT);
    EXPECT_EQ(out["ai_usage"].size(), 2u);
    EXPECT_EQ(bundled_node_path(install_.path()).parent_path(),
              install_.path() / "components" / "playwright");
    // Members in byte order of their names, path before version.
    EXPECT_TRUE(out.dump().starts_with(R"({"ai_usage":[)")) << out;
    EXPECT_NE(out.dump().find(R"("bundled_node":{"path":)"), std::string::npos);
}

TEST_F(EnvTest, AMissingHangingOrBrokenNodeGivesNoVersion) {
    struct Case {
        const char* name;
        std::optional<std::string> script;
    } cases[] = {
        {"missing", std::nullopt},
        {"hanging", "sleep 30"},
        {"not a program", std::string()},
    };
    for (const auto& c : cases) {
        // Each round starts without the folder that holds node, so a script of the round before
        // cannot answer for this one.
        std::filesystem::remove_all(install_.path() / "components");
        if (c.script) node_script(*c.script);
        // Taking away the execute right makes the existing file impossible to start, unlike the
        // first case, where there is no file. The name is wrapped in a string_view so that text is
        // compared, not pointers.
        if (std::string_view(c.name) == "not a program")
            std::filesystem::permissions(bundled_node_path(install_.path()),
                                         std::filesystem::perms::owner_read);
        const auto started = std::chrono::steady_clock::now();
        // The hanging script sleeps for 30 s against a limit of 200 ms. The bound of 5 s leaves
        // room for a slow machine, yet fails if the script's own end is waited for.
        const json out = env(200ms);
        EXPECT_EQ(out["bundled_node"]["version"], "") << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    }
}

// The node program is judged as the browser tools judge it before anything starts it: in a
// Playwright folder that every account may write, it is not started, and the answer says why.
TEST_F(EnvTest, ANodeOthersMayChangeIsNotStartedAndTheAnswerSaysWhy) {
    // The script creates this file as its first act, so its existence proves that the script was
    // started, whatever the answer says.
    const auto witness = install_.path() / "node-ran";
    node_script(": > '" + witness.string() + "'; echo v20.11.1");
    const auto playwright = bundled_node_path(install_.path()).parent_path();
    // The script itself stays closed to others, but whoever may write its folder can put another
    // file in its place, so the folder's mode alone must cause the refusal.
    std::filesystem::permissions(playwright, std::filesystem::perms::all);
    const json out = env();
    EXPECT_EQ(out["bundled_node"]["version"], "") << out;
    EXPECT_EQ(out["bundled_node"]["path"], bundled_node_path(install_.path()).string());
    // The default turns an absent "refused" into an empty string, which fails the prefix check
    // below with the answer printed instead of throwing.
    const std::string refused = out["bundled_node"].value("refused", "");
    EXPECT_TRUE(refused.starts_with(
        "node is not started: the code it would run is refused: " + playwright.string() + ": "))
        << out;
    EXPECT_FALSE(std::filesystem::exists(witness)) << "the node program ran";
    // Closed again, it is started and says nothing of a refusal.
    std::filesystem::permissions(playwright, std::filesystem::perms::owner_all);
    // Nothing but the folder's mode has changed since the refusal, so the same script now runs and
    // the object again has just its two usual members.
    const json again = env();
    EXPECT_EQ(again["bundled_node"], (json{{"path", bundled_node_path(install_.path()).string()},
                                           {"version", "v20.11.1"}}));
}

}  // namespace
}  // namespace tarnwick::terminal
