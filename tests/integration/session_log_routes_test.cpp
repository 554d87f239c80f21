// The routes of the built agent that read session logs, over the logs of a session that
// printed a lot: concurrent timeline requests neither hold up the status route nor make the
// agent's memory grow with the logs, and their answer is the timeline of the few records
// among the output; requests for such a session's records leave the status route answering,
// and their answers, as large as the log, leave the agent's memory as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "support/agent_install.h"
#include "support/busy_session_log.h"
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
/// One session's records asked for by more requests than the agent has workers.
constexpr std::uint64_t DETAIL_LOG_BYTES = 10ull * 1024 * 1024;
constexpr int DETAIL_REQUESTS = 5;
/// How many status answers fit in the shortest of the reads they are asked for beside. One that
/// waits for a worker held by a read waits about as long as the read itself (18 s when the
/// fault showed it); one that does not takes a small part of it, however busy the machine,
/// which slows the reads as much.
constexpr int STATUS_ANSWERS_PER_READ = 4;
/// How far the agent's peak resident memory may rise above its idle size.
constexpr std::uint64_t RSS_RISE_BOUND_KB = 50 * 1024;
/// ...while two requests read a session's records out of a log of LOG_BYTES.
constexpr std::uint64_t RECORDS_RSS_RISE_BOUND_KB = 64 * 1024;
/// A request's own bound: generous, for a build without optimisation on a loaded machine.
constexpr auto REQUEST_BOUND = 120s;

/// A field of /proc/<pid>/status in kB (VmRSS, VmHWM).
std::uint64_t status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

/// One answer of a route: its status, its body and how long it took to come whole.
struct Answer {
    long status = 0;
    std::string body;
    std::chrono::steady_clock::duration took{};
};

/// The answer of the route at `target`.
Answer get(unsigned short port, const std::string& target) {
    const auto started = std::chrono::steady_clock::now();
    http_client::Request request;
    request.url = fmt::format("http://127.0.0.1:{}{}", port, target);
    request.bearer_token = test::AGENT_TOKEN;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_BOUND);
    request.no_proxy = true;
    auto reply = http_client::perform(request);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!reply) return {0, reply.error().message, took};
    return {reply->status, reply->body, took};
}

using Answers = std::vector<std::future<Answer>>;

/// The JSON of an answer that must have come with status 200.
json ok_json(const Answer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    return json::parse(answer.body, nullptr, false);
}

/// `count` requests for `target` at once.
Answers get_at_once(unsigned short port, const std::string& target, int count) {
    Answers answers;
    for (int i = 0; i < count; ++i)
        answers.push_back(
            std::async(std::launch::async, [port, target] { return get(port, target); }));
    return answers;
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

std::int64_t in_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

/// Probes the status route until the last of `requests` is answered, and returns the answers.
/// Each probe must take less than the STATUS_ANSWERS_PER_READ-th part of the shortest of them.
std::vector<Answer> answers_while_status_probed(unsigned short port, Answers& requests,
                                                std::string_view what) {
    std::vector<std::chrono::steady_clock::duration> probes;
    while (requests.back().wait_for(50ms) != std::future_status::ready) {
        const auto took = status_time(port);
        EXPECT_TRUE(took) << "no status answer while " << what;
        if (!took) break;
        probes.push_back(*took);
    }
    std::vector<Answer> answers;
    for (auto& request : requests) answers.push_back(request.get());
    EXPECT_FALSE(probes.empty());
    const auto shortest =
        std::min_element(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) {
            return a.took < b.took;
        })->took;
    for (const auto took : probes) {
        EXPECT_LT(took * STATUS_ANSWERS_PER_READ, shortest)
            << "status took " << in_ms(took) << " ms while " << what << " in " << in_ms(shortest)
            << " ms";
    }
    return answers;
}

/// The agent as released, started; the busy logs are written after its start, so that only
/// the routes read them.
class SessionLogRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
        ASSERT_TRUE(status_time(agent_.port()));
        idle_kb_ = status_kb(agent_.pid(), "VmRSS");
    }

    void write_logs(int count, std::uint64_t bytes) {
        const fs::path sessions = agent_.dir() / "sessions";
        fs::create_directories(sessions);
        for (int log = 0; log < count; ++log) {
            const std::string id = fmt::format("term-busy-{}", log);
            test::write_busy_session_log(sessions / (id + ".jsonl"), id, bytes, COMMANDS);
        }
    }

    test::AgentInstall agent_{test::RELEASE_AGENT};
    std::uint64_t idle_kb_ = 0;
};

TEST_F(SessionLogRoutes, TheTimelineOfLargeLogsLeavesTheAgentAnsweringInBoundedMemory) {
    const auto port = agent_.port();
    write_logs(LOGS, LOG_BYTES);
    // The peak from here on.
    std::ofstream(fmt::format("/proc/{}/clear_refs", agent_.pid())) << "5";

    auto requests = get_at_once(port, "/api/operation?limit=1000", TIMELINE_REQUESTS);
    for (const auto& read : answers_while_status_probed(port, requests, "the timeline is read")) {
        const json answer = ok_json(read);
        ASSERT_EQ(answer["events"].size(), static_cast<std::size_t>(LOGS * COMMANDS * 2));
        EXPECT_EQ(answer["events"][0]["command"], "make step-0");
        EXPECT_EQ(answer["cursor_ms"], test::BUSY_LOG_START_MS + (COMMANDS - 1) * 1000 + 2);
    }
    const std::uint64_t peak_kb = status_kb(agent_.pid(), "VmHWM");
    EXPECT_LE(peak_kb, idle_kb_ + RSS_RISE_BOUND_KB)
        << "idle " << idle_kb_ / 1024 << " MB, peak " << peak_kb / 1024 << " MB";
}

// One session's records are its whole log, so their answer is as large as the log; reading
// it and writing the answer out holds up nothing else.
TEST_F(SessionLogRoutes, TheRecordsOfALargeLogLeaveTheAgentAnswering) {
    const auto port = agent_.port();
    write_logs(1, DETAIL_LOG_BYTES);
    auto requests = get_at_once(port, "/api/sessions/term-busy-0", DETAIL_REQUESTS);
    for (const auto& read :
         answers_while_status_probed(port, requests, "a session's records are read")) {
        const json answer = ok_json(read);
        EXPECT_EQ(answer["found"], true);
        EXPECT_EQ(answer["first_seq"], 1);
        EXPECT_EQ(answer["events"].back()["kind"], "command/end");
    }
}

TEST_F(SessionLogRoutes, TwoReadsOfALargeLogsRecordsHoldNoMoreThanAPieceOfIt) {
    const auto port = agent_.port();
    write_logs(1, LOG_BYTES);
    std::ofstream(fmt::format("/proc/{}/clear_refs", agent_.pid())) << "5";

    auto requests = get_at_once(port, "/api/sessions/term-busy-0", 2);
    for (auto& request : requests) {
        const json answer = ok_json(request.get());
        ASSERT_EQ(answer["found"], true);
        EXPECT_EQ(answer["first_seq"], 1);
        EXPECT_EQ(answer["id"], "term-busy-0");
        const auto& events = answer["events"];
        ASSERT_GT(events.size(), LOG_BYTES / 4200 - 100);
        EXPECT_EQ(events[0]["command"], "make step-0");
        EXPECT_EQ(events.back()["kind"], "command/end");
        EXPECT_EQ(events.back()["seq"], events.size());
    }
    const std::uint64_t peak_kb = status_kb(agent_.pid(), "VmHWM");
    EXPECT_LE(peak_kb, idle_kb_ + RECORDS_RSS_RISE_BOUND_KB)
        << "idle " << idle_kb_ / 1024 << " MB, peak " << peak_kb / 1024 << " MB";
}

}  // namespace
}  // namespace tarnwick
