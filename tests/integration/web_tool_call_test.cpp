// Direct tool calls over the web API as scripts and the panel make them: the built agent,
// plain HTTP on a socket, a real bash session. A call lives as long as its request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/pty_session.h"
#include "support/agent_install.h"
#include "support/raw_http.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> AUTH = {
    {"Authorization", "Bearer " + test::AGENT_TOKEN}};

std::string tool_request(std::string_view tool, const json& arguments) {
    return test::raw_request("POST", "/api/tools/" + std::string(tool), AUTH, arguments.dump());
}

class WebToolCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    }

    // One call on a connection of its own; the answer's JSON, or null when none came.
    json call(std::string_view tool, const json& arguments) {
        test::RawClient client(agent_.port());
        if (!client.send(tool_request(tool, arguments))) return nullptr;
        const auto response = client.read_response();
        if (!response) return nullptr;
        return json::parse(response->body(), nullptr, false);
    }

    test::AgentInstall agent_;
};

TEST_F(WebToolCalls, ADroppedRequestStopsItsCommandAndGivesTheSessionBack) {
    const json opened = call("terminal_open", {{"kind", "pty"}});
    ASSERT_TRUE(opened.is_object() && opened.value("ok", false)) << opened;
    const std::string id = opened["result"];
    const json ready = call("terminal_execute", {{"session_id", id}, {"command", "true"}});
    ASSERT_TRUE(ready.is_object() && ready.value("ok", false)) << ready;
    ASSERT_EQ(ready["result"]["state"], "done") << ready;

    // The command's process writes its pid and becomes the sleep: the foreground job of the
    // shell, which an interrupt ends.
    const auto pid_file = agent_.dir() / "sleeper.pid";
    const std::string command = "sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 600'";
    {
        test::RawClient client(agent_.port());
        ASSERT_TRUE(client.send(
            tool_request("terminal_execute",
                         {{"session_id", id}, {"command", command}, {"timeout_secs", 900}})));
        const auto started = std::chrono::steady_clock::now();
        while (test::read_file(pid_file).empty() &&
               std::chrono::steady_clock::now() - started < test::TEST_DEADLINE)
            std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(test::read_file(pid_file).empty()) << "the command never started";
        // The client leaves without waiting for its answer.
    }
    const int sleeper = std::stoi(test::read_file(pid_file));
    EXPECT_TRUE(test::process_ends(sleeper)) << "the command went on after its caller left";

    // Had the call gone on, it would hold the session for ten minutes: the next command would
    // wait for it past the client's patience, and then be refused as busy.
    const json next =
        call("terminal_execute", {{"session_id", id}, {"command", "echo after-$((6*7))"}});
    ASSERT_TRUE(next.is_object() && next.value("ok", false)) << next;
    EXPECT_EQ(next["result"]["state"], "done") << next;
    EXPECT_NE(next["result"]["text"].get<std::string>().find("after-42"), std::string::npos)
        << next;
}

}  // namespace
}  // namespace tarnwick
