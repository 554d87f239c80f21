// The timeline route of the built agent over session logs of a session that printed a lot:
// concurrent timeline requests neither hold up the status route nor make the agent's memory
// grow with the logs, and their answer is the timeline of the few records among the output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "session_log.h"
#include "support/agent_install.h"
#include "support/raw_http.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int LOGS = 3;
constexpr std::uint64_t LOG_BYTES = 100ull * 1024 * 1024;
/// Commands per log: what the timeline shows of it.
constexpr int COMMANDS = 20;
constexpr int TIMELINE_REQUESTS = 6;
/// The status route's bound while the timeline requests are read, as the fault showed it
/// (18 s before).
constexpr auto STATUS_BOUND = 100ms;
/// How far the agent's peak resident memory may rise above its idle size.
constexpr std::uint64_t RSS_RISE_BOUND_KB = 50 * 1024;
/// A timeline request's own bound: generous, for a build without optimisation on a loaded
/// machine.
constexpr auto TIMELINE_BOUND = 120s;

/// A field of /proc/<pid>/status in kB (VmRSS, VmHWM).
std::uint64_t status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

/// A session log of about LOG_BYTES: output of 4 KiB per line (escapes of a terminal
/// included), with a command start and end every so often, as a busy session writes it.
void write_busy_log(const fs::path& path, const std::string& id) {
    std::ofstream out(path, std::ios::binary);
    out << json{{"createdAt", 1}, {"id", id}, {"type", "session"}, {"version", 1}}.dump() << "\n";
    std::string chunk;
    std::string text(4096, 'x');
    for (std::size_t i = 0; i < text.size(); i += 80) text.replace(i, 5, "\x1b[0m\n");
    std::uint64_t seq = 0;
    std::uint64_t written = 0;
    const std::uint64_t lines_per_command = LOG_BYTES / 4200 / COMMANDS;
    for (int command = 0; command < COMMANDS; ++command) {
        const std::uint64_t ts_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(command) * 1000;
        SessionLogEntry start = command_start_entry(0, fmt::format("make step-{}", command));
        start.seq = ++seq;
        start.ts_ms = ts_ms;
        chunk += session_log_line(start);
        for (std::uint64_t line = 0; line < lines_per_command; ++line) {
            SessionLogEntry output;
            output.seq = ++seq;
            output.ts_ms = ts_ms + 1;
            output.kind = "output";
            output.text = text;
            chunk += session_log_line(output);
            if (chunk.size() > (1 << 20)) {
                out << chunk;
                written += chunk.size();
                chunk.clear();
            }
        }
        SessionLogEntry end = command_end_entry(0, 0, std::nullopt);
        end.seq = ++seq;
        end.ts_ms = ts_ms + 2;
        chunk += session_log_line(end);
    }
    out << chunk;
}

/// One timeline answer: its status and body.
std::pair<long, std::string> timeline(unsigned short port) {
    http_client::Request request;
    request.url = fmt::format("http://127.0.0.1:{}/api/operation?limit=1000", port);
    request.bearer_token = test::AGENT_TOKEN;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(TIMELINE_BOUND);
    request.no_proxy = true;
    auto reply = http_client::perform(request);
    if (!reply) return {0, reply.error().message};
    return {reply->status, reply->body};
}

/// How long one status request took; none when it got no answer.
std::optional<std::chrono::steady_clock::duration> status_time(unsigned short port) {
    const auto started = std::chrono::steady_clock::now();
    test::RawClient client(port);
    if (!client.connected() ||
        !client.send(test::raw_request("GET", "/api/status",
                                       {{"Authorization", "Bearer " + test::AGENT_TOKEN}})))
        return std::nullopt;
    const auto response = client.read_response();
    if (!response || response->result_int() != 200) return std::nullopt;
    return std::chrono::steady_clock::now() - started;
}

TEST(OperationRoute, LargeSessionLogsLeaveTheAgentAnsweringInBoundedMemory) {
    test::AgentInstall agent(test::AgentBinary{TARNWICK_RELEASE_AGENT_BINARY});
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const auto port = agent.port();
    ASSERT_TRUE(status_time(port));
    const std::uint64_t idle_kb = status_kb(agent.pid(), "VmRSS");

    // Written after the start, so that only the route reads them.
    const fs::path sessions = agent.dir() / "sessions";
    fs::create_directories(sessions);
    for (int log = 0; log < LOGS; ++log) {
        const std::string id = fmt::format("term-busy-{}", log);
        write_busy_log(sessions / (id + ".jsonl"), id);
    }
    // The peak from here on.
    std::ofstream(fmt::format("/proc/{}/clear_refs", agent.pid())) << "5";

    std::vector<std::future<std::pair<long, std::string>>> requests;
    for (int i = 0; i < TIMELINE_REQUESTS; ++i)
        requests.push_back(std::async(std::launch::async, [port] { return timeline(port); }));
    int probes = 0;
    while (requests.back().wait_for(50ms) != std::future_status::ready) {
        const auto took = status_time(port);
        ASSERT_TRUE(took) << "no status answer while the timeline is read";
        EXPECT_LT(*took, STATUS_BOUND)
            << "status took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()
            << " ms while the timeline is read";
        ++probes;
    }
    EXPECT_GT(probes, 0);

    for (auto& request : requests) {
        const auto [status, body] = request.get();
        ASSERT_EQ(status, 200) << body.substr(0, 300);
        const json answer = json::parse(body);
        ASSERT_EQ(answer["events"].size(), static_cast<std::size_t>(LOGS * COMMANDS * 2));
        EXPECT_EQ(answer["events"][0]["command"], "make step-0");
        EXPECT_EQ(answer["cursor_ms"], 1'700'000'000'000 + (COMMANDS - 1) * 1000 + 2);
    }
    const std::uint64_t peak_kb = status_kb(agent.pid(), "VmHWM");
    EXPECT_LE(peak_kb, idle_kb + RSS_RISE_BOUND_KB)
        << "idle " << idle_kb / 1024 << " MB, peak " << peak_kb / 1024 << " MB";
}

}  // namespace
}  // namespace tarnwick
