// Driving the agent's mcp_client_* tools from the integration tests: the steps script of
// tests/peers run against an agent install, and the pieces of its answers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_install.h"
#include "support/node_peer.h"

namespace tarnwick::test {

/// Runs the steps (see bridge_steps.mjs) against the agent and returns each step's answer.
inline std::vector<nlohmann::json> run_bridge_steps(AgentInstall& agent,
                                                    const nlohmann::json& steps) {
    const nlohmann::json out = last_json_line(run_node_script(
        "bridge_steps.mjs", {agent.url(), AGENT_TOKEN, steps.dump()}, std::chrono::seconds(180)));
    EXPECT_TRUE(out.is_object());
    EXPECT_FALSE(out.contains("fatal")) << out.dump(2);
    std::vector<nlohmann::json> results;
    if (out.is_object() && out["results"].is_array()) {
        for (const auto& r : out["results"]) results.push_back(r);
    }
    return results;
}

/// One tool step.
inline nlohmann::json bridge_step(std::string tool,
                                  nlohmann::json args = nlohmann::json::object()) {
    return nlohmann::json{{"tool", std::move(tool)}, {"args", std::move(args)}};
}

/// The JSON reply a step's text holds (discarded when it is no JSON).
inline nlohmann::json bridge_reply(const nlohmann::json& result) {
    return nlohmann::json::parse(result.value("text", std::string()), nullptr, false);
}

/// A whole file as text; empty when it cannot be read.
inline std::string read_whole_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tarnwick::test
