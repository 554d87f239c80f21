// The evidence routes of the built agent against what a hostile evidence folder can hold: a
// FIFO, links out of the folder and a file far too large are refused at once, many such
// requests together leave the agent answering, and a real screenshot is still served; a FIFO
// in place of the actions log reads as an empty log.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_install.h"
#include "support/fifo.h"
#include "support/raw_http.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// Requests for the FIFO sent at once: more than the agent has worker threads.
constexpr int STUCK_REQUESTS = 8;
/// How long the status route may take while the agent is asked to read a FIFO: a worker held
/// by the FIFO holds it for good, a loaded machine answers well within it.
constexpr auto STATUS_BOUND = std::chrono::seconds(2);
/// A screenshot far past the route's limit (sparse: it takes no disk space).
constexpr std::uintmax_t HUGE_SHOT_BYTES = 300ull * 1024 * 1024;

struct Answer {
    unsigned status = 0;
    std::string body;
    std::string content_type;
};

Answer get(unsigned short port, const std::string& target) {
    test::RawClient client(port);
    if (!client.connected() ||
        !client.send(
            test::raw_request("GET", target, {{"Authorization", "Bearer " + test::AGENT_TOKEN}})))
        return {};
    auto response = client.read_response();
    if (!response) return {};
    return Answer{response->result_int(), response->body(),
                  std::string((*response)[boost::beast::http::field::content_type])};
}

TEST(EvidenceRoutes, OnlyRegularFilesOfTheEvidenceFolderAreServed) {
    test::AgentInstall agent;
    const fs::path evidence = agent.dir() / "pwout";
    fs::create_directories(evidence);
    test::write_file(evidence / "a.png", "PNG-A");
    ASSERT_EQ(::mkfifo((evidence / "stuck.png").c_str(), 0644), 0);
    test::write_file(agent.dir() / "secret.txt", "not evidence");
    fs::create_symlink(agent.dir() / "secret.txt", evidence / "x.png");
    fs::create_symlink(evidence / "a.png", evidence / "inner.png");
    test::write_file(evidence / "big.png", "");
    fs::resize_file(evidence / "big.png", HUGE_SHOT_BYTES);
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const auto port = agent.port();

    std::vector<std::future<Answer>> stuck;
    for (int i = 0; i < STUCK_REQUESTS; ++i)
        stuck.push_back(std::async(std::launch::async, [port] {
            return get(port, "/api/browser/pwshot?name=stuck.png");
        }));
    for (auto& answer : stuck) {
        const Answer refused = answer.get();
        EXPECT_EQ(refused.status, 404u) << "a FIFO is refused, not waited on";
        EXPECT_EQ(refused.body, "no such shot");
    }
    EXPECT_EQ(get(port, "/api/status").status, 200u) << "the agent still answers";

    for (const char* link : {"x.png", "inner.png"}) {
        const Answer refused = get(port, std::string("/api/browser/pwshot?name=") + link);
        EXPECT_EQ(refused.status, 404u) << link;
        EXPECT_EQ(refused.body, "no such shot") << link;
    }
    const Answer huge = get(port, "/api/browser/pwshot?name=big.png");
    EXPECT_EQ(huge.status, 413u);
    EXPECT_EQ(huge.body, "shot too large (314572800 bytes, max 33554432)");

    const Answer shot = get(port, "/api/browser/pwshot?name=a.png");
    EXPECT_EQ(shot.status, 200u);
    EXPECT_EQ(shot.body, "PNG-A");
    EXPECT_EQ(shot.content_type, "image/png");

    // The listing names only what the route would serve.
    const json listed = json::parse(get(port, "/api/browser/pwshots").body, nullptr, false);
    std::vector<std::string> names;
    for (const auto& entry : listed.value("shots", json::array())) names.push_back(entry["name"]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.png", "big.png"})) << listed;

    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(std::chrono::seconds(10)), std::optional<int>(0));
}

// The actions log is read by two routes and written by the browser tools; a FIFO in its place
// is no log, and none of them waits for the FIFO's other end.
TEST(EvidenceRoutes, AFifoInPlaceOfTheActionsLogLeavesTheAgentAnswering) {
    test::AgentInstall agent(test::RELEASE_AGENT);
    const test::Fifo actions(agent.dir() / "pwout" / "actions.jsonl");
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const auto port = agent.port();

    std::vector<std::future<Answer>> reads;
    for (int i = 0; i < STUCK_REQUESTS; ++i)
        reads.push_back(std::async(std::launch::async, [port, i] {
            return get(port, i % 2 == 0 ? "/api/browser/actions" : "/api/operation");
        }));
    for (int probe = 0; probe < 3; ++probe) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(get(port, "/api/status").status, 200u);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, STATUS_BOUND)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    for (int i = 0; i < STUCK_REQUESTS; ++i) {
        const Answer read = reads[i].get();
        ASSERT_EQ(read.status, 200u) << "a FIFO is no log, not something to wait on";
        const json body = json::parse(read.body);
        if (i % 2 == 0) {
            EXPECT_EQ(body, json::parse(R"({"actions":[]})"));
        } else {
            EXPECT_EQ(body["events"], json::array());
        }
    }
    EXPECT_TRUE(actions.intact());
}

}  // namespace
}  // namespace tarnwick
