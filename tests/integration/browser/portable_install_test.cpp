// The portable install that scripts/run.sh gives a new user, laid out by
// scripts/portable-install.sh around the built agent on a free port: from its first start the
// Playwright server runs, browser_pw_info reports the pinned Playwright and a browser script
// gets a browser. It uses the fixed port 9229, hence the browser tests' lock.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "support/agent_config.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

#ifndef TARNWICK_SOURCE_DIR
#error "TARNWICK_SOURCE_DIR must name the source tree"
#endif

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path SOURCE_DIR = TARNWICK_SOURCE_DIR;
const fs::path COMPONENT = SOURCE_DIR / "scripts" / "playwright-component";

// Generous bounds: the machine may be heavily loaded.
constexpr auto LAYOUT_TIMEOUT = 120s;
constexpr auto START_TIMEOUT = 90s;
constexpr auto STOP_TIMEOUT = 20s;

/// Waits until the file holds `text`; false after `timeout`.
bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(file) && read_file(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(PortableInstall, BrowserToolsWorkFromTheFirstStart) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium missing: run scripts/setup.sh";
    ASSERT_TRUE(fs::exists(COMPONENT / "node_modules" / "@playwright" / "mcp" / "cli.js"))
        << "the Playwright component is not installed: run scripts/setup.sh";
    ASSERT_TRUE(node_peers_installed()) << "node peers missing: run scripts/setup.sh";

    TempDir dir;
    const fs::path install = dir.path() / "portable";
    const unsigned short port = free_port();
    platform::SpawnOptions layout;
    layout.program = "bash";
    layout.args = {(SOURCE_DIR / "scripts" / "portable-install.sh").string(), TARNWICK_AGENT_BINARY,
                   install.string(), std::to_string(port)};
    layout.stdout_mode = platform::StdioMode::Pipe;
    layout.stderr_mode = platform::StdioMode::Stdout;
    layout.stdin_mode = platform::StdioMode::Null;
    const auto laid = platform::run_capture(std::move(layout), LAYOUT_TIMEOUT);
    ASSERT_TRUE(laid);
    ASSERT_EQ(laid->exit_code, 0) << laid->output;

    fs::create_directories(dir.path() / "tmp");
    fs::create_directories(dir.path() / "home");
    platform::SpawnOptions start;
    start.program = (install / "start.sh").string();
    start.set_env("TARNWICK_NO_PAUSE", "1")
        .set_env("TARNWICK_REGISTRY_FILE", (dir.path() / "no-registry").string())
        .set_env("TMPDIR", (dir.path() / "tmp").string())
        .set_env("HOME", (dir.path() / "home").string())
        .set_env("ProgramData", (dir.path() / "ProgramData").string());
    start.stdout_mode = platform::StdioMode::Null;
    start.stderr_mode = platform::StdioMode::Null;
    start.stdin_mode = platform::StdioMode::Null;
    auto agent = platform::spawn(std::move(start));
    ASSERT_TRUE(agent) << agent.error().message;
    struct Stop {
        platform::Child& child;
        ~Stop() {
            if (auto done = child.wait_for(0ms); done && *done) return;
            (void)child.kill();
            (void)child.wait();
        }
    } stop{*agent};

    const fs::path log = install / "logs" / "agent.log";
    ASSERT_TRUE(wait_for_text(log, R"(playwright auto-start: {"port":9229,"status":"started"})",
                              START_TIMEOUT))
        << (fs::exists(log) ? read_file(log) : "no agent.log");

    // The token the agent made at its first start, as a new user reads it.
    std::smatch token;
    const std::string config = read_file(install / "etc" / "config.yaml");
    ASSERT_TRUE(
        std::regex_search(config, token, std::regex(R"(device_token:\s*"?([0-9A-Za-z_-]+))")))
        << config;

    const std::string script =
        "const { acquireBrowser } = require(process.env.TARNWICK_BROWSER_HELPER);\n"
        "(async () => {\n"
        "  const { page, close } = await acquireBrowser();\n"
        "  await page.setContent('<title>first run</title>');\n"
        "  console.log('TITLE:' + await page.title());\n"
        "  await close();\n"
        "})().catch((e) => { console.error('FATAL', e); process.exit(1); });\n";
    const json out = last_json_line(
        run_node_script("call_tools.mjs",
                        {"http://127.0.0.1:" + std::to_string(port) + "/mcp", token[1].str(),
                         json::array({json::array({"browser_pw_info", json::object()}),
                                      json::array({"browser_run_script", {{"script", script}}})})
                             .dump()},
                        120s));
    ASSERT_EQ(out["calls"].size(), 2u) << out.dump(2);
    const json info = json::parse(out["calls"][0].value("text", ""), nullptr, false);
    const json lock = json::parse(read_file(COMPONENT / "package-lock.json"));
    EXPECT_EQ(info["playwright_core_version"],
              lock["packages"]["node_modules/playwright-core"]["version"])
        << info.dump(2);
    EXPECT_EQ(out["calls"][1]["isError"], false) << out.dump(2);
    EXPECT_NE(out["calls"][1].value("text", "").find("TITLE:first run"), std::string::npos)
        << out.dump(2);

    ::kill(agent->id(), SIGINT);
    const auto code = agent->wait_for(STOP_TIMEOUT);
    ASSERT_TRUE(code && *code) << "the agent did not stop";
    EXPECT_EQ(**code, 0);
}

}  // namespace
}  // namespace tarnwick::test
