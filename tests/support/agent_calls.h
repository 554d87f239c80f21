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

}  // namespace tarnwick::test
