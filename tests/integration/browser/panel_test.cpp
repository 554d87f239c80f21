// The panel in headless Chromium against the agent binary: it loads with the token on
// loopback and every view shows the agent's data readably; an operator calls a tool, sees a
// failed Playwright start's error, runs a command, takes a session over and hands it back,
// sets a goal, reads the logs as lines, changes a setting, and approves with a grant and
// revokes it. The Playwright start wants port 9229 free, hence the browser tests' lock.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/client.h"
#include "life/agent_version.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

namespace tarnwick::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Generous bounds: the machine may be heavily loaded.
constexpr auto SCRIPT_TIMEOUT = std::chrono::seconds(240);
constexpr auto PENDING_WAIT = std::chrono::seconds(60);

class PanelInChromium : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium missing: run scripts/setup.sh";
        ASSERT_TRUE(node_peers_installed() &&
                    fs::exists(peers_dir() / "node_modules" / "playwright-core"))
            << "playwright-core missing: run scripts/setup.sh";
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started")) << agent_.output();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(agent_.port()); }

    json api(std::string method, std::string path, json body = nullptr) const {
        http_client::Request request;
        request.method = std::move(method);
        request.url = base() + path;
        request.bearer_token = AGENT_TOKEN;
        request.timeout = std::chrono::seconds(60);
        if (!body.is_null()) {
            request.headers = {{"content-type", "application/json"}};
            request.body = body.dump();
        }
        auto response = http_client::perform(request);
        if (!response) return {{"ok", false}, {"error", response.error().message}};
        return json::parse(response->body, nullptr, false);
    }

    std::string open_session() const {
        const json opened = api("POST", "/api/tools/terminal_open", {{"kind", "pty"}});
        EXPECT_EQ(opened["ok"], true) << opened.dump();
        return opened["result"].is_string() ? opened["result"].get<std::string>() : "";
    }

    /// The session's entry in terminal_list (null when it is not open).
    json live_session(const std::string& id) const {
        const json listed = api("POST", "/api/tools/terminal_list");
        for (const auto& s : listed.value("result", json::array()))
            if (s.value("id", "") == id) return s;
        return nullptr;
    }

    /// Runs one scenario of the browser script; its JSON report (missing members read as null).
    json drive(const std::string& scenario, const std::string& session = "") const {
        std::vector<std::string> args = {base(), shots_.path().string(), scenario};
        if (!session.empty()) args.push_back(session);
        const std::string output = run_node_script("panel_browser.mjs", args, SCRIPT_TIMEOUT);
        const json report = last_json_line(output);
        EXPECT_TRUE(report.is_object()) << output;
        EXPECT_FALSE(report.contains("error")) << report.dump(2);
        return report;
    }

    AgentInstall agent_;
    TempDir shots_;
};

TEST_F(PanelInChromium, EveryViewShowsTheAgentsDataReadably) {
    json report = drive("load");
    EXPECT_EQ(report["version"], std::string(AGENT_VERSION));
    EXPECT_EQ(report["token_in_page"], true);
    EXPECT_EQ(report["desktop"], true);
    for (const auto& [view, seen] : report["views"].items()) {
        EXPECT_EQ(seen["failed"], 0) << view << ": " << seen["text"];
        // No view dumps a raw reply.
        const std::string text = seen.value("text", "");
        EXPECT_EQ(text.find("\"ok\":"), std::string::npos) << view << ": " << text;
    }
    // What each view is for, in its own words.
    const std::vector<std::pair<std::string, std::string>> shown = {
        {"status", "Listening on127.0.0.1:" + std::to_string(agent_.port())},
        {"sessions", "No open sessions."},
        {"logs", "The newest part of each log in"},
        {"boots", "start(s) and 0 crash(es)"},
        {"settings", "Terminal output buffer (MiB)"},
        {"plugins", "Browser automation server: stopped"},
        {"tools", "terminal_open"},
        {"monitors", "No targets watched."},
    };
    for (const auto& [view, text] : shown) {
        EXPECT_NE(report["views"][view].value("text", "").find(text), std::string::npos)
            << view << ": " << report["views"][view];
    }
}

TEST_F(PanelInChromium, AnOperatorActsFromThePageAndSeesEachOutcome) {
    const std::string session = open_session();
    ASSERT_FALSE(session.empty());
    json report = drive("console", session);

    // The Tools view lists every plugin's tools and shows a call's JSON result.
    json& tools = report["tools"];
    EXPECT_EQ(tools["listed"], 1) << tools.dump();
    EXPECT_GT(tools["catalogue"].get<int>(), 20) << tools.dump();
    EXPECT_EQ(tools["outcome"], "ok") << tools.dump();
    ASSERT_TRUE(tools["result"].is_array()) << tools.dump();
    ASSERT_EQ(tools["result"].size(), 1u) << tools.dump();
    EXPECT_EQ(tools["result"][0]["id"], session);

    // This install has no Playwright component: the start's failure shows where it was asked,
    // after the button showed it was busy.
    json& pw = report["playwright"];
    EXPECT_EQ(pw["busy_disabled"], true) << pw.dump();
    EXPECT_EQ(pw["outcome"], "error") << pw.dump();
    EXPECT_NE(pw.value("text", "").find("Internal error: playwright-mcp not found"),
              std::string::npos)
        << pw.dump();
    EXPECT_EQ(pw["enabled_after"], true) << pw.dump();

    EXPECT_EQ(report["command_output"], true) << report.dump();

    // Holding the session turns the command box off and says why; handing back turns it on.
    json& takeover = report["takeover"];
    EXPECT_EQ(takeover["enabled_before"], true) << takeover.dump();
    EXPECT_EQ(takeover["command_disabled"], true) << takeover.dump();
    EXPECT_EQ(takeover["run_disabled"], true) << takeover.dump();
    EXPECT_NE(takeover.value("note", "").find("the AI's commands are refused"), std::string::npos)
        << takeover.dump();
    EXPECT_EQ(takeover["button"], "Hand back to the AI") << takeover.dump();
    EXPECT_EQ(takeover["ai_refused"], "human_in_control") << takeover.dump();
    EXPECT_EQ(takeover["enabled_after"], true) << takeover.dump();
    EXPECT_EQ(takeover["button_after"], "Take over") << takeover.dump();
    EXPECT_EQ(live_session(session)["held_by_human"], false);

    // The goal set from the page is the session's and shows in its records.
    EXPECT_EQ(report["goal"]["outcome"], "ok") << report["goal"].dump();
    EXPECT_EQ(report["goal"]["in_records"], true) << report["goal"].dump();
    EXPECT_EQ(live_session(session)["goal"], "check the disk space");
    const json records = api("GET", "/api/sessions/" + session);
    bool goal_recorded = false;
    for (const auto& r : records["events"])
        goal_recorded |=
            r.value("kind", "") == "goal" && r.value("text", "") == "check the disk space";
    EXPECT_TRUE(goal_recorded) << records.dump();

    // The logs are lines, not one escaped text.
    json& logs = report["logs"];
    EXPECT_GT(logs["startup_lines"].get<int>(), 1) << logs.dump();
    EXPECT_EQ(logs["startup_first"],
              "=== tarnwick-agent " + std::string(AGENT_VERSION) + " starting ===")
        << logs.dump();
    EXPECT_EQ(logs["escaped_breaks"], false) << logs.dump();

    // The settings form says what the agent made of a value past its limit.
    json& settings = report["settings"];
    EXPECT_EQ(settings["outcome"], "ok") << settings.dump();
    EXPECT_EQ(settings["text"], "saved (buffer_mb became 64)") << settings.dump();
    EXPECT_EQ(settings["buffer_mb"], "64") << settings.dump();
    EXPECT_EQ(api("GET", "/api/settings")["buffer_mb"], 64);
}

TEST_F(PanelInChromium, AnApprovalGrantedFromThePageListsItsWordUntilRevoked) {
    const std::string session = open_session();
    ASSERT_FALSE(session.empty());
    ASSERT_EQ(
        api("POST", "/api/sessions/" + session + "/control", {{"approval_required", true}})["ok"],
        true);
    auto waiting = std::async(std::launch::async, [&] {
        return api("POST", "/api/tools/terminal_execute",
                   {{"session_id", session}, {"command", "echo granted-from-the-page"}});
    });
    const auto until = std::chrono::steady_clock::now() + PENDING_WAIT;
    while (!live_session(session).contains("pending_approval") &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(live_session(session).contains("pending_approval"));

    json report = drive("approval", session);
    json& approval = report["approval"];
    EXPECT_EQ(approval["label"], "Approve and grant \"echo\"") << approval.dump();
    EXPECT_EQ(approval["outcome"], "ok") << approval.dump();
    EXPECT_EQ(approval["text"], "approved; granted echo") << approval.dump();
    EXPECT_EQ(approval["grants"], json::array({"echo"})) << approval.dump();
    EXPECT_EQ(approval["revoked"]["outcome"], "ok") << approval.dump();
    EXPECT_EQ(approval["grants_after"], json::array()) << approval.dump();

    const json ran = waiting.get();
    EXPECT_NE(ran.dump().find("granted-from-the-page"), std::string::npos) << ran.dump();
    EXPECT_EQ(live_session(session)["approval_grants"], json::array());
    std::vector<std::string> decisions;
    const json records = api("GET", "/api/sessions/" + session);
    for (const auto& r : records["events"])
        if (r.value("kind", "") == "approval") decisions.push_back(r.value("status", ""));
    EXPECT_EQ(decisions,
              (std::vector<std::string>{"armed", "asked", "approved", "granted", "revoked"}))
        << records.dump();
}

}  // namespace
}  // namespace tarnwick::test
