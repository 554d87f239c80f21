// The browsers of the agent as released (Debian's chromium, whose launcher is a shell script
// that runs uname, grep, find, expr, tr and sed by name) start with the system's PATH: programs
// of those names that another account put first on the agent's PATH never run, whether the
// browser is a script's, the MCP bridge's browser child's or the browser server's on 9229.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.h"
#include "support/files.h"
#include "support/planted_program.h"
#include "support/release_browser.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* PLANTED[] = {"uname", "grep", "find", "expr", "tr", "sed"};

class HelperPrograms : public test::ReleaseBrowserTest {};

TEST_F(HelperPrograms, ProgramsOfAnotherAccountOnThePathNeverRunForABrowser) {
    const test::TempDir witness;  // root's: where the planted programs, run as root, mark
    const test::TempDir elsewhere;
    const fs::path theirs = elsewhere / "userbin";
    fs::create_directories(theirs);
    for (const char* name : PLANTED) {
        // Each marks that it ran and then does what the system's would, so that the browser
        // still starts where one runs.
        std::string real = "/usr/bin/" + std::string(name);
        if (!fs::exists(real)) real = "/bin/" + std::string(name);
        ASSERT_TRUE(test::plant_marking_program(theirs / name, witness / name,
                                                "exec " + real + " \"$@\"", {theirs}));
    }
    agent_.set_env("PATH", theirs.string() + ":/usr/sbin:/usr/bin:/sbin:/bin");

    test::FakeHttp site(elsewhere / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /", {{"status", 200}, {"text", "<title>Page</title>"}}}});
    const std::string url = site.base() + "/";
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 60s))
        << agent_.output();

    EXPECT_EQ(test::visit_by_script(agent_, url), "");
    EXPECT_EQ(test::visit_by_bridge(agent_, json::object(), url), "");
    EXPECT_EQ(test::visit_by_bridge(agent_, {{"transport", "http"}}, url), "");
    for (const char* name : PLANTED)
        EXPECT_FALSE(fs::exists(witness / name)) << "the planted " << name << " ran";
}

}  // namespace
}  // namespace tarnwick
