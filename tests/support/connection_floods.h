// Floods of connections for the browser tests, run as root: the agent started with its browser
// server, the Python peers that make the floods (tests/peers/connection_flood.py) as another
// account or time the owner's own connections, what the owner's connections must have got,
// and what the agent holds meanwhile (its open descriptors, its descriptor limit), read from
// /proc.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/agent_install.h"
#include "support/node_peer.h"

namespace tarnwick::test {

/// The peer `script` under tests/peers with `args`, run by Debian's own interpreter (one found
/// first on the search path may live where another account cannot read) as `uid` (none: this
/// process's account), with its open-files limit set to `open_files` first when given; the last
/// JSON line it printed, or {"fatal": why}.
inline nlohmann::json run_python_peer(std::optional<uid_t> uid, const std::string& script,
                                      const std::vector<std::string>& args,
                                      std::chrono::seconds limit,
                                      std::optional<unsigned> open_files = {}) {
    platform::SpawnOptions options;
    std::vector<std::string> command;
    if (open_files)
        command = {"prlimit",
                   "--nofile=" + std::to_string(*open_files) + ":" + std::to_string(*open_files)};
    if (uid)
        command.insert(command.end(), {"setpriv", "--reuid=" + std::to_string(*uid),
                                       "--regid=" + std::to_string(*uid), "--clear-groups"});
    command.insert(command.end(), {"/usr/bin/python3", (peers_dir() / script).string()});
    command.insert(command.end(), args.begin(), args.end());
    options.program = command.front();
    options.args.assign(command.begin() + 1, command.end());
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Stdout;
    auto run = platform::run_capture(std::move(options), limit);
    if (!run) return nlohmann::json{{"fatal", run.error().message}};
    const nlohmann::json last = last_json_line(run->output);
    if (!last.is_object()) return nlohmann::json{{"fatal", run->output.substr(0, 2000)}};
    return last;
}

/// run_python_peer on a thread of its own.
inline std::future<nlohmann::json> start_python_peer(std::optional<uid_t> uid, std::string script,
                                                     std::vector<std::string> args,
                                                     std::chrono::seconds limit,
                                                     std::optional<unsigned> open_files = {}) {
    return std::async(std::launch::async,
                      [=] { return run_python_peer(uid, script, args, limit, open_files); });
}

/// The owner's tool `name` called with `args` one call after another by the SDK client
/// (tests/peers/call_loop.mjs) for `seconds`, on a thread of its own: {"ms": [...],
/// "errors": n}.
inline std::future<nlohmann::json> start_owner_calls(const AgentInstall& agent,
                                                     const std::string& name,
                                                     const nlohmann::json& args, int seconds) {
    return std::async(std::launch::async, [url = agent.url(), name, args, seconds] {
        return last_json_line(run_node_script(
            "call_loop.mjs", {url, AGENT_TOKEN, name, args.dump(), std::to_string(seconds)},
            std::chrono::seconds(seconds + 120)));
    });
}

/// The port of the browser server's gate.
inline constexpr unsigned short BROWSER_PORT = 9229;

/// Starts `agent` and waits for its browser server.
inline void start_with_browser_server(AgentInstall& agent) {
    agent.start();
    ASSERT_TRUE(agent.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})",
                                      std::chrono::seconds(40)))
        << agent.output();
}

/// What the owner's timed connections (connection_flood.py timed) to the browser server
/// (`probe`) and to the panel page (`panel`) must have got: at least `at_least` answers each,
/// no connection failed, none to the browser server refused (as busy or as another
/// account's), and every panel page with the token.
inline void expect_owner_served(const nlohmann::json& owner, const std::string& probe,
                                const std::string& panel, int at_least) {
    ASSERT_FALSE(owner.contains("fatal")) << owner;
    const nlohmann::json& browser = owner[probe];
    EXPECT_GE(browser["read"].get<int>(), at_least) << owner;
    EXPECT_EQ(browser["failed"], 0) << owner;
    for (const auto& [line, count] : browser["status"].items()) {
        EXPECT_FALSE(line.starts_with("HTTP/1.1 503")) << owner;
        EXPECT_FALSE(line.starts_with("HTTP/1.1 403")) << owner;
    }
    const nlohmann::json& pages = owner[panel];
    EXPECT_GE(pages["read"].get<int>(), at_least) << owner;
    EXPECT_EQ(pages["failed"], 0) << owner;
    EXPECT_EQ(pages["token"], pages["read"]) << owner;
}

/// The number of open descriptors of process `pid`.
inline std::size_t open_files_of(int pid) {
    std::error_code ec;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder, ec),
                                                  std::filesystem::directory_iterator()));
}

/// The soft limit of open files of process `pid`; none when it cannot be read.
inline std::optional<unsigned long> open_files_limit_of(int pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        unsigned long soft = 0;
        if (fields >> soft) return soft;
    }
    return std::nullopt;
}

/// Waits up to `limit` for process `pid` to hold at most `count` descriptors; whether it did.
inline bool open_files_back_to(int pid, std::size_t count, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (open_files_of(pid) > count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return open_files_of(pid) <= count;
}

/// The value at `share` (0 to 1) of `values` in ascending order; 0 when there are none.
inline double percentile_of(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

/// What the owner's calls (start_owner_calls) must have got: more than a few answers, none an
/// error, each within `bound_ms`. Prints how many there were and how long they took.
inline void expect_owner_calls_answered(const nlohmann::json& called, double bound_ms) {
    ASSERT_TRUE(called.is_object() && !called.contains("fatal")) << called;
    const auto ms = called["ms"].get<std::vector<double>>();
    std::cout << "owner's calls: " << ms.size() << ", p50 " << percentile_of(ms, 0.5) << " ms, max "
              << percentile_of(ms, 1.0) << " ms\n";
    EXPECT_EQ(called["errors"], 0);
    EXPECT_GT(ms.size(), 10u);
    EXPECT_LT(percentile_of(ms, 1.0), bound_ms)
        << "p50 " << percentile_of(ms, 0.5) << " ms over " << ms.size();
}

}  // namespace tarnwick::test
