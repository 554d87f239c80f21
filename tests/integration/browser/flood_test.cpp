// A flood of connections costs the owner nothing: another account opening connections as fast
// as it can to the panel page and to the browser server's port, without a token, gets no token
// and no browser, while the owner's tool calls keep their pace, the agent lets every
// connection go once the flood ends and stops at once when asked. And the owner's own
// connections to the browser server are never taken for another account's, through stops and
// starts of the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>

#include "support/other_account.h"
#include "support/release_browser.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr unsigned short BROWSER_PORT = 9229;
constexpr int FLOOD_SECONDS = 20;
/// The owner's calls' 99th percentile during the flood: calls that wait behind the flood for
/// seconds miss it, a loaded machine does not.
constexpr double OWNER_P99_BOUND_MS = 2000;

// flood.py run as `uid` (none: this process's account) for `seconds` with `threads` threads
// against `targets`; its counts by target.
json flood(std::optional<uid_t> uid, int seconds, int threads,
           const std::vector<std::string>& targets) {
    // Debian's own interpreter: one found first on the search path may live where another
    // account cannot read.
    platform::SpawnOptions options;
    options.program = "/usr/bin/python3";
    if (uid) {
        options.program = "setpriv";
        options.args = {"--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid),
                        "--clear-groups", "/usr/bin/python3"};
    }
    options.arg((test::peers_dir() / "flood.py").string())
        .arg(std::to_string(seconds))
        .arg(std::to_string(threads))
        .arg(test::AGENT_TOKEN);
    for (const auto& target : targets) options.arg(target);
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Stdout;
    auto run = platform::run_capture(std::move(options), std::chrono::seconds(seconds + 60));
    if (!run) return json{{"fatal", run.error().message}};
    return test::last_json_line(run->output);
}

// The number of open descriptors of process `pid`.
std::size_t open_files(int pid) {
    std::error_code ec;
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

class Flood : public test::ReleaseBrowserTest {
  protected:
    void SetUp() override {
        test::ReleaseBrowserTest::SetUp();
        if (HasFatalFailure()) return;
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output(
            R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
            << agent_.output();
    }

    std::string panel() const { return "panel:" + std::to_string(agent_.port()); }
    static std::string gate() { return "gate:" + std::to_string(BROWSER_PORT); }
    static std::string probe() { return "probe:" + std::to_string(BROWSER_PORT); }
};

TEST_F(Flood, AnotherAccountsFloodCostsTheOwnerNothing) {
    const fs::path file = agent_.dir() / "small.txt";
    test::write_file(file, "small\n");
    const json read_args = {{"path", file.string()}};
    // Warm: the owner's client has been seen once, the descriptors are what they stay at.
    test::tool_calls(agent_, json::array({json::array({"system_file_read", read_args})}));
    const std::size_t before = open_files(agent_.pid());

    auto owner = std::async(std::launch::async, [&] {
        return test::last_json_line(
            test::run_node_script("call_loop.mjs",
                                  {agent_.url(), test::AGENT_TOKEN, "system_file_read",
                                   read_args.dump(), std::to_string(FLOOD_SECONDS + 3)},
                                  std::chrono::seconds(FLOOD_SECONDS + 90)));
    });
    const json flooded = flood(test::NOBODY_UID, FLOOD_SECONDS, 16, {panel(), gate()});
    const json calls = owner.get();

    ASSERT_FALSE(flooded.contains("fatal")) << flooded;
    const json& pages = flooded[panel()];
    const json& gate_answers = flooded[gate()];
    EXPECT_GT(pages["connected"].get<int>(), 1000) << flooded;
    EXPECT_GT(gate_answers["connected"].get<int>(), 1000) << flooded;
    // No page of another account holds the token; every answer on the browser port refuses.
    EXPECT_EQ(pages["token"], 0) << flooded;
    for (const auto& [line, count] : pages["status"].items())
        EXPECT_EQ(line, "HTTP/1.1 200 OK") << flooded;
    for (const auto& [line, count] : gate_answers["status"].items())
        EXPECT_TRUE(line == "HTTP/1.1 403 Forbidden" || line == "HTTP/1.1 503 Service Unavailable")
            << flooded;

    ASSERT_FALSE(calls.contains("fatal")) << calls;
    EXPECT_EQ(calls["errors"], 0);
    const auto ms = calls["ms"].get<std::vector<double>>();
    std::cout << "owner's calls during and after the flood: " << ms.size() << ", p50 "
              << percentile(ms, 0.5) << " ms, p99 " << percentile(ms, 0.99)
              << " ms; flood: " << pages["connected"] << " panel and " << gate_answers["connected"]
              << " browser-port connections\n";
    EXPECT_GT(ms.size(), 100u);
    EXPECT_LT(percentile(ms, 0.99), OWNER_P99_BOUND_MS)
        << "p50 " << percentile(ms, 0.5) << " ms, max " << percentile(ms, 1.0) << " ms over "
        << ms.size();

    // Every connection of the flood is let go within 5 s of its end.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (open_files(agent_.pid()) > before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(open_files(agent_.pid()), before);

    agent_.signal(SIGINT);
    EXPECT_EQ(agent_.wait(2s), std::optional<int>(0)) << agent_.output().substr(0, 4000);
}

TEST_F(Flood, TheOwnersConnectionsAreNeverRefusedThroughStopsAndStarts) {
    auto owner =
        std::async(std::launch::async, [&] { return flood(std::nullopt, 25, 6, {probe()}); });
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(test::agent_api(agent_, "POST", "/api/plugins/playwright/stop").second["status"],
                  "stopped");
        EXPECT_EQ(test::agent_api(agent_, "POST", "/api/plugins/playwright/start").second["status"],
                  "started");
    }
    const json flooded = owner.get();
    ASSERT_FALSE(flooded.contains("fatal")) << flooded;
    const json& answers = flooded[probe()];
    EXPECT_GT(answers["read"].get<int>(), 100) << flooded;
    for (const auto& [line, count] : answers["status"].items())
        EXPECT_NE(line, "HTTP/1.1 403 Forbidden") << flooded;
    EXPECT_EQ(agent_.output().find("does not run as the device's owner"), std::string::npos)
        << agent_.output().substr(0, 4000);
}

}  // namespace
}  // namespace tarnwick
