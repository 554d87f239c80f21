// What the browser tools' node processes run, on the agent as released with its Playwright
// component laid out as an installer does, started from its install folder below folders where
// another account may add entries (sticky, as /tmp is): what that account plants there (modules
// in node_modules folders, package.json files that would redirect a request or make scripts
// ES modules) is never loaded or read by the browser server, the MCP bridge's browser child or
// a browser script; and none of them starts while another account may change what node would
// run (the component's files and folders, node wherever it lies, what links there lead to, the
// browsers folder), saying what and why (logged once), until that is undone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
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

// Two sticky folders every account may add to, one in the other, and the agent installed in the
// inner one and started there; the markers folder where a planted module, once loaded, leaves
// its name.
class NodeCode : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::chromium_installed() && test::node_peers_installed())
            << "chromium or the Playwright peers are missing: run scripts/setup.sh";
        ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to act as another account";
        const fs::path open = top_.path() / "open";
        const fs::path inner = open / "inner";
        fs::create_directories(inner);
        fs::create_directories(top_.path() / "markers");
        for (const fs::path& folder : {open, inner}) ::chmod(folder.c_str(), 01777);
        above_ = {open, inner};

        // The install goes where the tests' temporary folders go, for this one.
        const char* tmpdir = std::getenv("TMPDIR");
        const std::optional<std::string> saved =
            tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
        ::setenv("TMPDIR", inner.c_str(), 1);
        agent_.emplace(test::RELEASE_AGENT);
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        ASSERT_EQ(agent_->dir().parent_path(), inner);
        test::install_playwright(*agent_, test::ComponentLayout::Copied);
        agent_->set_cwd(agent_->dir());
    }

    // Another account makes the folders and writes the files, each file anew.
    static void plant(const std::vector<std::string>& folders,
                      const std::vector<std::pair<std::string, std::string>>& files) {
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
        for (const auto& [path, text] : files) ASSERT_EQ(test::read_file(path), text) << path;
    }

    // A module that leaves its name and where it was loaded from in the markers folder.
    std::string marking_module(const std::string& name) const {
        return "require('fs').writeFileSync(" +
               json((top_.path() / "markers" / name).string() + "-").dump() +
               " + process.pid, __filename);\n";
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
    std::pair<long, json> stop_server() {
        return test::agent_api(*agent_, "POST", "/api/plugins/playwright/stop");
    }

    // Starts the agent and waits for its start-up's browser server to be started.
    void start_agent() {
        agent_->start();
        ASSERT_TRUE(agent_->wait_for_output("Server started.")) << agent_->output();
        const std::string started = R"(playwright auto-start: {"port":9229,"status":"started"})";
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (test::read_file(agent_->logs() / "agent.log").find(started) == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100ms);
        ASSERT_NE(test::read_file(agent_->logs() / "agent.log").find(started), std::string::npos)
            << test::read_file(agent_->logs() / "agent.log");
    }

    // The bridge child's and the script's roads in one client: the bridge's connect and
    // disconnect, and a script that only loads the helper module and checks it is the agent's.
    // The answers, in that order.
    json bridge_and_script() {
        const std::string script =
            "const helper = require(process.env.TARNWICK_BROWSER_HELPER);\n"
            "if (typeof helper.acquireBrowser !== 'function') process.exit(3);\n";
        return test::tool_calls(
                   *agent_,
                   json::array({json::array({"mcp_client_connect", json::object()}),
                                json::array({"mcp_client_disconnect", json::object()}),
                                json::array({"browser_run_script", {{"script", script}}})}))
            .value("answers", json::array());
    }

    test::TempDir top_;
    std::vector<fs::path> above_;
    std::optional<test::AgentInstall> agent_;
};

TEST_F(NodeCode, ModulesPlantedAboveTheInstallAreNeverLoaded) {
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::string>> files;
    for (const fs::path& above : above_) {
        folders.push_back((above / "node_modules").string());
        for (const std::string& name : MISSING_MODULES) {
            const fs::path module = above / "node_modules" / name;
            folders.push_back(module.string());
            const std::string mark = marking_module(name);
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
    plant(folders, files);
    test::FakeHttp site(top_.path() / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /", {{"status", 200}, {"text", "<title>Page</title>"}}}});
    start_agent();
    EXPECT_EQ(test::visit_by_script(*agent_, site.base() + "/"), "");
    EXPECT_EQ(test::visit_by_bridge(*agent_, json::object(), site.base() + "/"), "");
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

TEST_F(NodeCode, PackageManifestsAboveTheWorkingFoldersRedirectNothing) {
    const fs::path evidence = agent_->dir() / "pwout";
    const json every_path = {{"./*", "./planted.cjs"}};
    const json the_package = {{".", "./planted.cjs"}};
    const struct {
        const char* name;
        json manifest;
    } forms[] = {
        {"an empty name, a prefix of every absolute path", {{"name", ""}, {"exports", every_path}}},
        {"a prefix of the install's path",
         {{"name", agent_->dir().string()}, {"exports", every_path}}},
        {"the preload module's path",
         {{"name", (evidence / "tarnwick-node-preload.cjs").string()}, {"exports", the_package}}},
        {"the helper module's path",
         {{"name", (evidence / "tarnwick-browser-helper.js").string()}, {"exports", the_package}}},
        {"ES modules for everything below", {{"type", "module"}}},
    };
    const auto plant_form = [&](const json& manifest) {
        std::vector<std::pair<std::string, std::string>> files;
        for (const fs::path& above : above_) {
            files.emplace_back((above / "package.json").string(), manifest.dump());
            files.emplace_back((above / "planted.cjs").string(), marking_module("planted"));
        }
        plant({}, files);
    };

    // The first form is there from the agent's start on: its start-up's server as well.
    plant_form(forms[0].manifest);
    start_agent();
    bool first = true;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        if (!first) {
            plant_form(form.manifest);
            EXPECT_EQ(stop_server().first, 200);
            const auto [status, started] = start_server();
            EXPECT_EQ(status, 200) << started;
            EXPECT_EQ(started.value("status", ""), "started") << started;
        }
        first = false;
        const json answers = bridge_and_script();
        ASSERT_EQ(answers.size(), 3u) << answers;
        EXPECT_EQ(answers[0]["text"].value("status", ""), "connected") << answers[0];
        EXPECT_EQ(answers[2]["text"].value("exit_code", -1), 0) << answers[2];
        EXPECT_EQ(markers(), std::vector<std::string>{});
    }
}

TEST_F(NodeCode, NothingStartsWhileAnotherAccountMayChangeWhatNodeWouldRun) {
    const fs::path pw = agent_->dir() / "components" / "playwright";
    const fs::path core = pw / "node_modules" / "playwright-core";
    const fs::path cli = pw / "node_modules" / "@playwright" / "mcp" / "cli.js";
    const fs::path node = fs::read_symlink(pw / "node");
    fs::path shell;
    for (const auto& entry : fs::recursive_directory_iterator(agent_->dir() / "browsers"))
        if (entry.path().filename() == "chrome-headless-shell") shell = entry.path().parent_path();
    ASSERT_FALSE(shell.empty());
    // Folders of another account's: for node linked from the component, for the registry's
    // node and for playwright-core.
    const fs::path their_node = top_.path() / "their-node";
    const fs::path their_registered = top_.path() / "their-registered";
    const fs::path their_core = top_.path() / "their-core";
    for (const fs::path& folder : {their_node, their_registered, their_core}) {
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
    }
    fs::create_symlink(node, their_node / "node");
    fs::create_symlink(node, their_registered / "node");
    // The component's files are hard links to the test peers': cli.js gets a copy of its own.
    fs::copy_file(cli, cli.string() + ".own");
    fs::rename(cli.string() + ".own", cli);

    const auto relink = [](const fs::path& link, const fs::path& target) {
        fs::remove(link);
        fs::create_symlink(target, link);
    };
    const fs::path registry = agent_->dir() / "no-registry";
    const std::string other = ": the folder belongs to another account";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
        std::string why;
        // Scripts run the component's node, whatever the registry names.
        bool script_refused = true;
    };
    const Case cases[] = {
        {"a folder of the component every account may write", [&] { ::chmod(core.c_str(), 0757); },
         [&] { ::chmod(core.c_str(), 0755); }, core.string() + ": every account may write in it"},
        {"a file of the component another account owns",
         [&] { ASSERT_EQ(::chown(cli.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0); },
         [&] { ASSERT_EQ(::chown(cli.c_str(), 0, 0), 0); },
         cli.string() + ": the file belongs to another account"},
        {"a file of the component every account may write", [&] { ::chmod(cli.c_str(), 0646); },
         [&] { ::chmod(cli.c_str(), 0644); }, cli.string() + ": every account may write to it"},
        {"node through a link into another account's folder",
         [&] { relink(pw / "node", their_node / "node"); }, [&] { relink(pw / "node", node); },
         their_node.string() + other},
        {"the registry's node in another account's folder",
         [&] {
             test::write_file(registry,
                              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwick\\Agent\n"
                              "    NodePath    REG_SZ    " +
                                  (their_registered / "node").string() + "\n");
         },
         [&] { fs::remove(registry); }, their_registered.string() + other, false},
        {"a link to a package whose folder another account owns",
         [&] {
             fs::rename(core, their_core / "playwright-core");
             fs::create_directory_symlink(their_core / "playwright-core", core);
         },
         [&] {
             fs::remove(core);
             fs::rename(their_core / "playwright-core", core);
         },
         their_core.string() + other},
        {"the browsers' headless shell folder every account may write",
         [&] { ::chmod(shell.c_str(), 0757); }, [&] { ::chmod(shell.c_str(), 0755); },
         shell.string() + ": every account may write in it"},
    };

    start_agent();
    ASSERT_EQ(stop_server().first, 200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto [status, refused] = start_server();
        EXPECT_EQ(status, 500) << refused;
        EXPECT_NE(refused.value("error", "").find(c.why), std::string::npos) << refused;
        const json answers = bridge_and_script();
        ASSERT_EQ(answers.size(), 3u) << answers;
        EXPECT_NE(answers[0].dump().find(c.why), std::string::npos) << answers[0];
        if (c.script_refused)
            EXPECT_NE(answers[2].dump().find(c.why), std::string::npos) << answers[2];
        else
            EXPECT_EQ(answers[2]["text"].value("exit_code", -1), 0) << answers[2];
        EXPECT_TRUE(test::processes_mentioning(agent_->dir().string() + "/components").empty());
        c.undo();
    }
    // Undone, all starts again.
    const auto [status, started] = start_server();
    EXPECT_EQ(status, 200) << started;
    EXPECT_EQ(started.value("status", ""), "started") << started;
    const json answers = bridge_and_script();
    ASSERT_EQ(answers.size(), 3u) << answers;
    EXPECT_EQ(answers[0]["text"].value("status", ""), "connected") << answers[0];
    EXPECT_EQ(answers[2]["text"].value("exit_code", -1), 0) << answers[2];

    // Each refusal is logged once, however many starts it refused, until a start passed.
    const std::string log = test::read_file(agent_->logs() / "agent.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::count_of(log,
                                 "playwright: node is not started: the code it would run is "
                                 "refused: " +
                                     c.why),
                  1u)
            << log;
    }
}

}  // namespace
}  // namespace tarnwick
