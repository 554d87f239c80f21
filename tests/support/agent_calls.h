// Talking to an installed agent as an AI client does (tool calls through the SDK client) and
// counting what its output says.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/agent_install.h"
#include "support/node_peer.h"

namespace tarnwick::test {

/// How often `part` occurs in `text` (overlapping occurrences counted).
inline std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

/// The tool calls `calls` ([[name, arguments], ...]) made in order with the SDK client:
/// {"tools", "answers": [{"text", "isError"}]}, each text parsed as JSON when it is.
inline nlohmann::json tool_calls(AgentInstall& agent, const nlohmann::json& calls) {
    const std::string output = run_node_script(
        "tool_calls.mjs", {agent.url(), AGENT_TOKEN, calls.dump()}, std::chrono::seconds(120));
    nlohmann::json out = last_json_line(output);
    EXPECT_TRUE(out.is_object() && !out.contains("fatal")) << output.substr(0, 4000);
    return out;
}

/// A new shell session's id (terminal_open of a pty); empty, with a failure added, when none
/// opened.
inline std::string open_terminal_session(AgentInstall& agent) {
    const nlohmann::json answers =
        tool_calls(agent, nlohmann::json::array({{"terminal_open", {{"kind", "pty"}}}}))
            .value("answers", nlohmann::json::array());
    if (answers.size() != 1 || !answers[0]["text"].is_string()) {
        ADD_FAILURE() << answers.dump();
        return "";
    }
    return answers[0]["text"];
}

/// Runs `command` to its end in the session (terminal_execute, expected "done"), then reads
/// the session's output from its start (terminal_read at offset 0): what that read answered.
inline nlohmann::json run_then_read_from_start(AgentInstall& agent, const std::string& id,
                                               const std::string& command) {
    const nlohmann::json answers =
        tool_calls(agent, nlohmann::json::array(
                              {{"terminal_execute",
                                {{"session_id", id}, {"command", command}, {"timeout_secs", 60}}},
                               {"terminal_read", {{"session_id", id}, {"offset", 0}}}}))
            .value("answers", nlohmann::json::array());
    if (answers.size() != 2) {
        ADD_FAILURE() << answers.dump().substr(0, 4000);
        return nlohmann::json::object();
    }
    EXPECT_EQ(answers[0]["text"].value("state", ""), "done") << answers[0];
    return answers[1]["text"];
}

}  // namespace tarnwick::test
