// The panel in headless Chromium against the agent binary: it loads with the token on
// loopback, every view draws data from the agent, a typed command runs in a session and its
// output shows, a pending approval is approved from the page, and /desktop/ works alike.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "agent_version.h"
#include "http/client.h"
#include "platform/process.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

namespace tarnwick::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

bool chromium_available() {
    return fs::exists("/usr/bin/chromium") && node_peers_installed() &&
           fs::exists(peers_dir() / "node_modules" / "playwright-core");
}

class PanelInChromium : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chromium_available())
            << "chromium or playwright-core missing: run scripts/setup.sh";
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started")) << agent_.output();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(agent_.port()); }

    json api(std::string method, std::string path, json body = nullptr) const {
        http_client::Request request;
        request.method = std::move(method);
        request.url = base() + path;
        request.bearer_token = AGENT_TOKEN;
        request.timeout = std::chrono::seconds(30);
        if (!body.is_null()) {
            request.headers = {{"content-type", "application/json"}};
            request.body = body.dump();
        }
        auto response = http_client::perform(request);
        if (!response) return {{"ok", false}, {"error", response.error().message}};
        return json::parse(response->body, nullptr, false);
    }

    /// Runs the browser script; its JSON report.
    json drive(std::vector<std::string> extra) const {
        std::vector<std::string> args = {base(), shots_.path().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string output =
            run_node_script("panel_browser.mjs", args, std::chrono::seconds(90));
        const json report = last_json_line(output);
        EXPECT_TRUE(report.is_object()) << output;
        return report;
    }

    AgentInstall agent_;
    TempDir shots_;
};

TEST_F(PanelInChromium, ViewsCommandsAndApprovalsWorkFromThePage) {
    const json opened = api("POST", "/api/tools/terminal_open", {{"kind", "pty"}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    ASSERT_TRUE(opened["result"].is_string()) << opened.dump();
    const std::string session = opened["result"].get<std::string>();

    const json report = drive({session});
    EXPECT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["version"], std::string(AGENT_VERSION));
    EXPECT_EQ(report["token_in_page"], true);
    EXPECT_EQ(report["command_output"], true);
    EXPECT_EQ(report["desktop"], true);
    for (const auto& [view, seen] : report["views"].items()) {
        EXPECT_EQ(seen["failed"], 0) << view << ": " << seen["text"];
    }

    // A command waiting for the operator is approved from the page and runs.
    ASSERT_EQ(
        api("POST", "/api/sessions/" + session + "/control", {{"approval_required", true}})["ok"],
        true);
    auto waiting = std::async(std::launch::async, [&] {
        return api("POST", "/api/tools/terminal_execute",
                   {{"session_id", session}, {"command", "echo approved-$((40+2))"}});
    });
    const json approval = drive({session, "approval"});
    EXPECT_EQ(approval["approved"], true) << approval.dump();
    const json ran = waiting.get();
    EXPECT_NE(ran.dump().find("approved-42"), std::string::npos) << ran.dump();
}

}  // namespace
}  // namespace tarnwick::test
