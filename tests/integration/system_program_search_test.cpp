// The system's programs that the agent as released starts for its own work (tasklist, ps,
// ping, tar) are the system's own, whatever the agent's PATH holds: programs of those names
// that another account put in a folder of its own, placed first or last on that PATH or reached
// through an empty, "." or relative entry from the agent's working folder, never run; the
// process list, the network test and an update answer with what the system's programs found.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/other_account.h"
#include "support/release_site.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* PLANTED[] = {"tasklist", "ps", "ping", "tar"};

TEST(SystemProgramSearch, ProgramsOfAnotherAccountOnThePathNeverRun) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    // An update channel offering a release whose tarball the system's tar unpacks, but which
    // holds no agent: the update gets past the extract and stops before any hand-over.
    test::ReleaseSite site;
    const test::TempDir release;
    test::write_file(release / "agent", "not the agent\n");
    ASSERT_TRUE(test::offer_release(site, release / "agent", TARNWICK_NEXT_VERSION, "agent"));

    const struct {
        const char* form;
        // The agent's PATH, given the planted folder's full path; the agent starts in the
        // planted folder's parent, or in the planted folder itself with `in_theirs`.
        std::string (*path)(const fs::path& theirs);
        bool in_theirs;
    } forms[] = {
        {"first", [](const fs::path& t) { return t.string() + ":/usr/bin:/bin"; }, false},
        {"last", [](const fs::path& t) { return "/usr/bin:/bin:" + t.string(); }, false},
        {"empty entry", [](const fs::path&) { return std::string(":/usr/bin:/bin"); }, true},
        {"dot", [](const fs::path&) { return std::string(".:/usr/bin:/bin"); }, true},
        {"relative", [](const fs::path& t) { return t.filename().string() + ":/usr/bin:/bin"; },
         false},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.form);
        const test::TempDir witness;  // root's: where the planted programs, run as root, mark
        const test::TempDir elsewhere;
        const fs::path theirs = elsewhere / "userbin";
        fs::create_directories(theirs);
        for (const char* name : PLANTED) {
            const fs::path planted = theirs / name;
            test::write_file(planted, "#!/bin/sh\n: > '" + (witness / name).string() + "'\n");
            ASSERT_EQ(::chown(planted.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
            ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
        }
        ASSERT_EQ(::chown(theirs.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);

        test::AgentInstall agent(test::RELEASE_AGENT);
        test::write_file(agent.config(),
                         test::with_update_channel(test::read_file(agent.config()), site.base()));
        agent.set_env("PATH", form.path(theirs));
        agent.set_cwd(form.in_theirs ? theirs : elsewhere.path());
        agent.start();
        ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

        const json answers =
            test::tool_calls(agent, json::array({{"system_process_list", json::object()},
                                                 {"system_net_test", {{"host", "127.0.0.1"}}},
                                                 {"agent_update", json::object()}}))
                .value("answers", json::array());
        ASSERT_EQ(answers.size(), 3u) << answers.dump();

        const json& listed = answers[0]["text"];
        EXPECT_EQ(listed.value("ok", false), true) << listed.dump().substr(0, 400);
        bool lists_the_agent = false;
        for (const auto& p : listed.value("processes", json::array()))
            lists_the_agent = lists_the_agent || p["pid"] == agent.pid();
        EXPECT_TRUE(lists_the_agent) << listed.dump().substr(0, 400);

        const json& tested = answers[1]["text"];
        EXPECT_EQ(tested.value("ping_ok", false), true) << tested;
        EXPECT_TRUE(tested.contains("ping_ms")) << tested;

        EXPECT_EQ(answers[2]["text"].value("status", ""), "upgrading") << answers[2];
        EXPECT_TRUE(agent.wait_for_output("agent_update: tgz has no package/tarnwick-agent", 30s))
            << agent.output();
        EXPECT_EQ(agent.output().find("tgz extract failed"), std::string::npos);

        for (const char* name : PLANTED)
            EXPECT_FALSE(fs::exists(witness / name)) << "the planted " << name << " ran";
    }
}

}  // namespace
}  // namespace tarnwick
