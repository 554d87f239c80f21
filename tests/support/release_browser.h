// The browser tests of the agent as released, run as root to act as another account: their
// fixture (the release agent with its Playwright component), and the two ways they send a
// browser to a page, by a browser script and by the MCP bridge.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/browser_install.h"
#include "support/mcp_bridge.h"

namespace tarnwick::test {

/// The agent as released, with the Playwright component laid out; the test runs as root.
class ReleaseBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chromium_installed() && node_peers_installed())
            << "chromium or the Playwright peers are missing: run scripts/setup.sh";
        ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to act as another account";
        install_playwright(agent_);
    }

    AgentInstall agent_{RELEASE_AGENT};
};

/// A browser script that opens `url` in the page the helper module gives it and ends.
inline std::string page_visit_script(const std::string& url) {
    return "const { acquireBrowser } = require(process.env.TARNWICK_BROWSER_HELPER);\n"
           "(async () => {\n"
           "  const { page, close } = await acquireBrowser();\n"
           "  await page.goto(" +
           nlohmann::json(url).dump() +
           ", { waitUntil: 'domcontentloaded' });\n"
           "  await close();\n"
           "})().catch((e) => { console.error('FATAL', e); process.exit(1); });\n";
}

/// Runs page_visit_script(`url`) with browser_run_script; empty when it ran to exit code 0,
/// else what the client got.
inline std::string visit_by_script(AgentInstall& agent, const std::string& url) {
    const nlohmann::json out =
        tool_calls(agent, nlohmann::json::array({nlohmann::json::array(
                              {"browser_run_script", {{"script", page_visit_script(url)}}})}));
    const nlohmann::json answers = out.value("answers", nlohmann::json::array());
    if (answers.empty() || !answers[0].value("text", nlohmann::json()).is_object() ||
        answers[0]["text"].value("exit_code", -1) != 0)
        return out.dump();
    return {};
}

/// Connects the MCP bridge with `connect_args` and has its browser_navigate open `url`; the
/// session stays connected. Empty when both succeeded, else the steps' answers.
inline std::string visit_by_bridge(AgentInstall& agent, const nlohmann::json& connect_args,
                                   const std::string& url) {
    const auto steps = run_bridge_steps(
        agent,
        nlohmann::json::array({bridge_step("mcp_client_connect", connect_args),
                               bridge_step("mcp_client_call", {{"tool", "browser_navigate"},
                                                               {"arguments", {{"url", url}}}})}));
    if (steps.size() != 2 || !bridge_reply(steps[0]).is_object() ||
        !bridge_reply(steps[1]).is_object() || bridge_reply(steps[0])["status"] != "connected" ||
        bridge_reply(steps[1])["ok"] != true)
        return nlohmann::json(steps).dump();
    return {};
}

}  // namespace tarnwick::test
