// The Windows build of the agent under wine, as a client on Linux meets it: tarnwick-agent.exe
// started from a portable install folder on a free loopback port, called on /mcp by the SDK
// client (node), and a second start on the same folder refused. Skipped when the Windows build
// or wine is not there.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/process.h"
#include "support/agent_config.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

#ifndef TARNWICK_WINDOWS_AGENT
#error "TARNWICK_WINDOWS_AGENT must name the Windows build of the agent"
#endif
#ifndef TARNWICK_WINE_RUN
#error "TARNWICK_WINE_RUN must name the wine runner script"
#endif

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TOKEN(64, 'w');

TEST(WindowsAgentUnderWine, ServesTheSdkClient) {
    if (!fs::exists(TARNWICK_WINDOWS_AGENT))
        GTEST_SKIP() << "no Windows build at " << TARNWICK_WINDOWS_AGENT
                     << " (scripts/test.sh builds it)";
    if (!platform::find_executable("wine64", std::nullopt) && !fs::exists("/usr/lib/wine/wine64"))
        GTEST_SKIP() << "wine64 is not installed";
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";

    test::TempDir dir;
    const unsigned short port = test::free_port();
    fs::copy_file(TARNWICK_WINDOWS_AGENT, dir / "tarnwick-agent.exe");
    fs::create_directories(dir / "etc");
    test::write_file(dir / "etc" / "config.yaml", test::portable_config(port, TOKEN));

    platform::SpawnOptions options;
    options.program = TARNWICK_WINE_RUN;
    options.args = {(dir / "tarnwick-agent.exe").string()};
    options.set_env("TARNWICK_NO_PAUSE", "1");
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Stdout;
    auto agent = platform::spawn(options);
    ASSERT_TRUE(agent) << agent.error().text();

    std::mutex mutex;
    std::string output;
    std::thread reader([&, out = agent->take_stdout()]() mutable {
        char buf[4096];
        for (;;) {
            auto n = out.read(std::span<char>(buf, sizeof buf));
            if (!n || *n == 0) return;
            std::lock_guard lock(mutex);
            output.append(buf, *n);
        }
    });
    auto seen = [&] {
        std::lock_guard lock(mutex);
        return output;
    };
    auto stop = [&] {
        (void)agent->kill();
        (void)agent->wait();
        if (reader.joinable()) reader.join();
    };

    // A cold wine prefix takes a while to come up.
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (seen().find("Server started. Press Ctrl+C to stop.") == std::string::npos &&
           std::chrono::steady_clock::now() < until && !agent->try_wait().value_or(1))
        std::this_thread::sleep_for(100ms);
    if (seen().find("Server started. Press Ctrl+C to stop.") == std::string::npos) {
        stop();
        FAIL() << "the agent did not start under wine:\n" << seen();
    }

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    auto identity = test::last_json_line(test::run_node_script("mcp_identity.mjs", {url, TOKEN}));
    auto refused = test::last_json_line(test::run_node_script("mcp_identity.mjs", {url, "wrong"}));
    // A second agent on the same folder ends at start, before it reaches the configuration.
    auto second = platform::run_capture(options, 120s);
    stop();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->exit_code, 1) << second->output;
    EXPECT_NE(second->output.find("is in use by another tarnwick-agent"), std::string::npos)
        << second->output;

    EXPECT_EQ(identity["serverVersion"], nlohmann::json({{"name", "tarnwick-agent"},
                                                         {"title", "Tarnwick Agent"},
                                                         {"version", "1.0.145"}}))
        << identity << "\n"
        << seen();
    EXPECT_EQ(identity["capabilities"], nlohmann::json({{"tools", {{"listChanged", false}}}}));
    EXPECT_NE(refused.value("error", "").find("unauthorized"), std::string::npos) << refused;
    // The agent found its configuration beside the executable and logged there.
    const std::string startup = test::read_file(dir / "logs" / "startup.log");
    EXPECT_NE(startup.find("=== tarnwick-agent 1.0.145 starting ==="), std::string::npos)
        << startup;
    EXPECT_NE(startup.find("child-reaper job: active — children die with the agent"),
              std::string::npos)
        << startup;
    // Its spill folder, made private in the shared temporary folder, was taken.
    EXPECT_EQ(seen().find("terminal spill files off"), std::string::npos) << seen();
}

}  // namespace
}  // namespace tarnwick
