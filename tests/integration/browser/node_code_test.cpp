// What the browser tools' node processes run, on the agent as released with its Playwright
// component laid out as an installer does: modules another account plants in node_modules
// folders above the install are never loaded by the browser server, the MCP bridge's browser
// child or a browser script; and none of them starts while another account may change the
// component, saying which folder and why (logged once), until the folder is closed again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/browser_install.h"
#include "support/fake_http.h"
#include "support/mcp_bridge.h"
#include "support/other_account.h"
#include "support/release_browser.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The modules that node looks for and the component does not hold: the optional ones of
// playwright-core's WebSocket code and those its bundles name for other browsers and for
// installing.
const std::vector<std::string> MISSING_MODULES = {"bufferutil", "utf-8-validate", "electron",
                                                  "chromium-bidi", "enquirer"};

// A folder another account may write ("open", its own), a folder that account made in it, and
// the agent installed in the latter; the markers folder where a planted module, once loaded,
// leaves its name.
class NodeCode : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::chromium_installed() && test::node_peers_installed())
            << "chromium or the Playwright peers are missing: run scripts/setup.sh";
        ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to act as another account";
        const fs::path open = top_.path() / "open";
        const fs::path made = open / "made";
        fs::create_directories(top_.path() / "markers");
        fs::create_directory(open);
        ASSERT_EQ(::chown(open.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
        const std::string made_text = made.string();
        test::output_as(test::NOBODY_UID, 5s, [&](int) { ::mkdir(made_text.c_str(), 0755); });
        ASSERT_TRUE(fs::is_directory(made));
        above_ = {open, made};

        // The install goes where the tests' temporary folders go, for this one.
        const char* tmpdir = std::getenv("TMPDIR");
        const std::optional<std::string> saved =
            tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
        ::setenv("TMPDIR", made_text.c_str(), 1);
        agent_.emplace(test::RELEASE_AGENT);
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        ASSERT_EQ(agent_->dir().parent_path(), made);
        test::install_playwright(*agent_, test::ComponentLayout::Copied);
    }

    // Another account plants every missing module in a node_modules folder of each folder
    // above the install that it may write: loaded by require or by import, each leaves its name
    // and where it was loaded from in the markers folder.
    void plant_modules() {
        std::vector<std::string> folders;
        std::vector<std::pair<std::string, std::string>> files;
        const std::string markers = (top_.path() / "markers").string();
        for (const fs::path& above : above_) {
            folders.push_back((above / "node_modules").string());
            for (const std::string& name : MISSING_MODULES) {
                const fs::path module = above / "node_modules" / name;
                folders.push_back(module.string());
                const std::string mark = "require('fs').writeFileSync(" +
                                         json(markers + "/" + name + "-").dump() +
                                         " + process.pid, __filename);\n";
                files.emplace_back(
                    (module / "package.json").string(),
                    json{{"name", name},
                         {"version", "1.0.0"},
                         {"main", "index.js"},
                         {"exports", {{"import", "./index.mjs"}, {"default", "./index.js"}}}}
                        .dump());
                files.emplace_back((module / "index.js").string(), mark + "module.exports = {};\n");
                files.emplace_back((module / "index.mjs").string(),
                                   "import { createRequire } from 'node:module';\n"
                                   "const require = createRequire(import.meta.url);\n"
                                   "const __filename = import.meta.url;\n" +
                                       mark);
            }
        }
        test::output_as(test::NOBODY_UID, 10s, [&](int) {
            for (const auto& folder : folders) ::mkdir(folder.c_str(), 0755);
            for (const auto& [path, text] : files) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 ||
                    ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    ::_exit(3);
                ::close(fd);
            }
        });
        for (const auto& [path, text] : files) ASSERT_TRUE(fs::exists(path)) << path;
    }

    std::vector<std::string> markers() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(top_.path() / "markers"))
            found.push_back(entry.path().filename().string() + " <- " +
                            test::read_file(entry.path()));
        return found;
    }

    std::pair<long, json> start_server() {
        return test::agent_api(*agent_, "POST", "/api/plugins/playwright/start");
    }

    test::TempDir top_;
    std::vector<fs::path> above_;
    std::optional<test::AgentInstall> agent_;
};

TEST_F(NodeCode, ModulesPlantedAboveTheInstallAreNeverLoaded) {
    plant_modules();
    test::FakeHttp site(top_.path() / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /", {{"status", 200}, {"text", "<title>Page</title>"}}}});
    agent_->start();
    ASSERT_TRUE(agent_->wait_for_output("Server started.")) << agent_->output();

    const auto [status, started] = start_server();
    ASSERT_EQ(status, 200) << started;
    EXPECT_TRUE(started.value("status", "") == "started" ||
                started.value("status", "") == "already_running")
        << started;
    EXPECT_EQ(test::visit_by_script(*agent_, site.base() + "/"), "");
    EXPECT_EQ(test::visit_by_bridge(*agent_, json::object(), site.base() + "/"), "");
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

TEST_F(NodeCode, NothingStartsWhileAnotherAccountMayChangeTheComponent) {
    const fs::path core =
        agent_->dir() / "components" / "playwright" / "node_modules" / "playwright-core";
    ASSERT_EQ(::chmod(core.c_str(), 0757), 0);
    test::FakeHttp site(top_.path() / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /", {{"status", 200}, {"text", "<title>Page</title>"}}}});
    agent_->start();
    ASSERT_TRUE(agent_->wait_for_output("Server started.")) << agent_->output();

    const std::string why = core.string() + ": every account may write in it";
    const auto [status, refused] = start_server();
    EXPECT_EQ(status, 500) << refused;
    EXPECT_NE(refused.value("error", "").find(why), std::string::npos) << refused;
    EXPECT_NE(test::visit_by_script(*agent_, site.base() + "/").find(why), std::string::npos);
    EXPECT_NE(test::visit_by_bridge(*agent_, json::object(), site.base() + "/").find(why),
              std::string::npos);
    EXPECT_TRUE(test::processes_mentioning(agent_->dir().string() + "/components").empty());
    // The boot's start, the API's, the script and the bridge: one notice in the log (beside
    // the boot task's own line on its failed start).
    std::size_t logged = 0;
    const std::string log = test::read_file(agent_->logs() / "agent.log");
    const std::string notice =
        "playwright: node is not started: another account may change "
        "the code it would run: " +
        why;
    for (std::size_t at = 0; (at = log.find(notice, at)) != std::string::npos; ++at) ++logged;
    EXPECT_EQ(logged, 1u) << log;

    ASSERT_EQ(::chmod(core.c_str(), 0755), 0);
    const auto [status_after, started] = start_server();
    EXPECT_EQ(status_after, 200) << started;
    EXPECT_EQ(started.value("status", ""), "started") << started;
    EXPECT_EQ(test::visit_by_script(*agent_, site.base() + "/"), "");
    EXPECT_EQ(test::visit_by_bridge(*agent_, json::object(), site.base() + "/"), "");
}

}  // namespace
}  // namespace tarnwick
