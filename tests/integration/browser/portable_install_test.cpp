// The portable install that scripts/run.sh gives a new user, laid out by
// scripts/portable-install.sh around the built agent on a free port: its configuration is
// private from its creation and the first start says only what is true of the token; from that
// start the Playwright server runs, browser_pw_info reports the pinned Playwright and a browser
// script gets a browser. It uses the fixed port 9229, hence the browser tests' lock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "support/agent_config.h"
#include "support/node_peer.h"
#include "support/output_reader.h"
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

/// Lays out the portable install of `binary` at `dir`/portable, serving on `port`, as
/// scripts/run.sh does.
void lay_out(const fs::path& dir, const std::string& binary, unsigned short port) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium missing: run scripts/setup.sh";
    ASSERT_TRUE(fs::exists(COMPONENT / "node_modules" / "@playwright" / "mcp" / "cli.js"))
        << "the Playwright component is not installed: run scripts/setup.sh";
    ASSERT_TRUE(node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    platform::SpawnOptions layout;
    layout.program = "bash";
    layout.args = {(SOURCE_DIR / "scripts" / "portable-install.sh").string(), binary,
                   (dir / "portable").string(), std::to_string(port)};
    layout.stdout_mode = platform::StdioMode::Pipe;
    layout.stderr_mode = platform::StdioMode::Stdout;
    layout.stdin_mode = platform::StdioMode::Null;
    const auto laid = platform::run_capture(std::move(layout), LAYOUT_TIMEOUT);
    ASSERT_TRUE(laid);
    ASSERT_EQ(laid->exit_code, 0) << laid->output;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
}

/// How the start script of the install laid out at `dir` starts, in folders of the test's own.
platform::SpawnOptions start_options(const fs::path& dir) {
    platform::SpawnOptions start;
    start.program = (dir / "portable" / "start.sh").string();
    start.set_env("TARNWICK_NO_PAUSE", "1")
        .set_env("TARNWICK_REGISTRY_FILE", (dir / "no-registry").string())
        .set_env("TMPDIR", (dir / "tmp").string())
        .set_env("HOME", (dir / "home").string())
        .set_env("ProgramData", (dir / "ProgramData").string());
    start.stdout_mode = platform::StdioMode::Null;
    start.stderr_mode = platform::StdioMode::Null;
    start.stdin_mode = platform::StdioMode::Null;
    return start;
}

/// Joins the thread at the end of a test.
struct Joined {
    std::thread thread;
    ~Joined() {
        if (thread.joinable()) thread.join();
    }
};

/// Ends the agent's process at the end of a test, unless it has ended.
struct Stop {
    platform::Child& child;
    ~Stop() {
        if (auto done = child.wait_for(0ms); done && *done) return;
        (void)child.kill();
        (void)child.wait();
    }
};

// The release agent's first start from a fresh layout: the configuration the script wrote was
// never readable by others, and the token the start made is announced as generated, with no
// word of a readable file or of clients holding an old token.
TEST(PortableInstall, TheFirstStartSaysOnlyWhatIsTrue) {
    TempDir dir;
    const unsigned short port = free_port();
    ASSERT_NO_FATAL_FAILURE(lay_out(dir.path(), TARNWICK_RELEASE_AGENT_BINARY, port));
    const fs::path install = dir.path() / "portable";
    struct stat st {};
    ASSERT_EQ(::stat((install / "etc" / "config.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the configuration is the owner's alone";

    platform::SpawnOptions start = start_options(dir.path());
    start.stdout_mode = platform::StdioMode::Pipe;
    start.stderr_mode = platform::StdioMode::Stdout;
    auto agent = platform::spawn(std::move(start));
    ASSERT_TRUE(agent) << agent.error().message;
    std::mutex mutex;
    std::string output;
    // Joined once the agent has been ended.
    Joined reader;
    Stop stop{*agent};
    reader.thread = read_output_into(agent->take_stdout(), mutex, output);
    const auto said = [&] {
        std::lock_guard lock(mutex);
        return output;
    };
    const auto until = std::chrono::steady_clock::now() + START_TIMEOUT;
    while (said().find("Server started.") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ::kill(agent->id(), SIGINT);
    const auto code = agent->wait_for(STOP_TIMEOUT);
    ASSERT_TRUE(code && *code) << "the agent did not stop";
    reader.thread.join();
    const std::string out = said();
    ASSERT_NE(out.find("Server started."), std::string::npos) << out;
    EXPECT_NE(out.find("  WARNING: no valid device_token in config — generated a NEW token."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  Auth token: "), std::string::npos) << out;
    EXPECT_EQ(out.find("could be read by other accounts"), std::string::npos) << out;
    EXPECT_EQ(out.find("OLD token"), std::string::npos) << out;
    const std::string startup = read_file(install / "logs" / "startup.log");
    EXPECT_EQ(startup.find("could be read by other accounts"), std::string::npos) << startup;
    EXPECT_EQ(startup.find("OLD token"), std::string::npos) << startup;
}

TEST(PortableInstall, BrowserToolsWorkFromTheFirstStart) {
    TempDir dir;
    const fs::path install = dir.path() / "portable";
    const unsigned short port = free_port();
    ASSERT_NO_FATAL_FAILURE(lay_out(dir.path(), TARNWICK_AGENT_BINARY, port));
    auto agent = platform::spawn(start_options(dir.path()));
    ASSERT_TRUE(agent) << agent.error().message;
    Stop stop{*agent};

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
