// Browser automation of the built agent against real peers: the Playwright MCP server it
// starts at boot (@playwright/mcp under node, Debian's chromium) and its stop and start from
// the API (run to their end when the client that asked leaves at once), browser scripts
// through the helper module (concurrent ones too), the runtime info and page_view against a
// local page server. These tests use the fixed port 9229, so they run one at a time.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>

#include "files/text_file.h"
#include "http/client.h"
#include "support/agent_install.h"
#include "support/browser_install.h"
#include "support/desktop_chromium.h"
#include "support/fake_http.h"
#include "support/mcp_bridge.h"
#include "support/node_peer.h"
#include "support/other_account.h"
#include "support/raw_http.h"
#include "support/unwritable.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using test::chromium_installed;
using test::processes_mentioning;

class BrowserAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chromium_installed() && test::node_peers_installed())
            << "chromium or the Playwright peers are missing: run scripts/setup.sh";
        test::install_playwright(agent_);
    }

    // An API request with the device token; its JSON answer (a discarded value when none).
    json api(const std::string& method, const std::string& path) {
        auto [status, answer] = test::agent_api(agent_, method, path);
        return status == 0 ? json(json::value_t::discarded) : answer;
    }

    json call_tools(const json& calls) {
        return test::last_json_line(test::run_node_script(
            "call_tools.mjs", {agent_.url(), test::AGENT_TOKEN, calls.dump()}, 90s));
    }

    void stop_agent() {
        agent_.signal(SIGINT);
        EXPECT_EQ(agent_.wait(15s), std::optional<int>(0));
    }

    test::AgentInstall agent_;
};

TEST_F(BrowserAgent, StartsTheServerAtBootAndLeavesNothingBehind) {
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();
    EXPECT_FALSE(processes_mentioning(agent_.dir().string() + "/components").empty());
    stop_agent();
    // The server and its browser end with the agent.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!processes_mentioning(agent_.dir().string()).empty() &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(processes_mentioning(agent_.dir().string()), std::vector<std::string>{});
}

// A start right after a stop, while the stopped server's port may still be closing, starts a
// server of its own: it never takes the ending one for a server some other program runs.
TEST_F(BrowserAgent, AStartRightAfterAStopStartsTheServer) {
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(api("POST", "/api/plugins/playwright/stop"),
                  json({{"ok", true}, {"status", "stopped"}}));
        EXPECT_EQ(api("POST", "/api/plugins/playwright/start"),
                  json({{"ok", true}, {"port", 9229}, {"status", "started"}}));
        const json status = api("GET", "/api/plugins/status");
        ASSERT_TRUE(status.is_object());
        EXPECT_EQ(status["playwright"]["running"], true) << status.dump();
        EXPECT_TRUE(status["playwright"].contains("started_at")) << "held, not external";
    }
    stop_agent();
}

// The agent as released: a start or stop of the browser server that was asked for runs to its
// end when its client leaves at once (a panel tab closed while the server starts).
TEST(ReleasedBrowserAgent, AStartOrStopWhoseClientLeftRunsToItsEnd) {
    ASSERT_TRUE(chromium_installed() && test::node_peers_installed())
        << "chromium or the Playwright peers are missing: run scripts/setup.sh";
    test::AgentInstall agent(test::RELEASE_AGENT);
    test::install_playwright(agent);
    agent.start();
    ASSERT_TRUE(
        agent.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent.output();
    // Whether the agent holds a running server it started (a start under way already holds
    // the port, which the status reports running too, but holds no server yet).
    const auto server_running = [&] {
        const json status = test::agent_api(agent, "GET", "/api/plugins/status").second;
        if (!status.is_object()) return false;
        const json& playwright = status["playwright"];
        return playwright.value("running", false) && playwright.contains("started_at");
    };
    const auto ask_and_leave = [&](const std::string& path) {
        test::RawClient client(agent.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(test::raw_request(
            "POST", path,
            {{"Authorization", "Bearer " + test::AGENT_TOKEN}, {"Content-Length", "0"}})));
    };
    // Waits, as long as a start may take, until the server runs (or no longer runs).
    const auto settles_at = [&](bool running) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (server_running() != running && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(200ms);
        return server_running() == running;
    };
    EXPECT_EQ(test::agent_api(agent, "POST", "/api/plugins/playwright/stop").second,
              json({{"ok", true}, {"status", "stopped"}}));
    ASSERT_FALSE(server_running());

    ask_and_leave("/api/plugins/playwright/start");
    EXPECT_TRUE(settles_at(true)) << agent.output();
    EXPECT_NE(test::exchange_as(std::nullopt, 9229, test::initialize_request()).find("serverInfo"),
              std::string::npos);

    ask_and_leave("/api/plugins/playwright/stop");
    EXPECT_TRUE(settles_at(false)) << agent.output();
    const std::string server_script = (agent.dir() / "components" / "playwright" / "node_modules" /
                                       "@playwright" / "mcp" / "cli.js")
                                          .string();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!test::processes_with(server_script).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(test::processes_with(server_script).empty()) << "the stopped server has ended";
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(15s), std::optional<int>(0));
}

// Two scripts run at once, each saving a screenshot named with its TARNWICK_RUN_ID and one
// without, and neither ends before both have saved theirs: each lists only the one its id
// names, never the other's. A script that runs alone lists what it saved, named or not.
TEST_F(BrowserAgent, ConcurrentScriptsListOnlyTheirOwnScreenshots) {
    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    const fs::path barrier = agent_.dir() / "barrier";
    fs::create_directories(barrier);
    // Saves "<TARNWICK_RUN_ID>-<label>.png" and "<label>-plain.png", then waits until every
    // script named in `waits` has saved its own.
    const auto script = [&](const std::string& label, const json& waits) {
        std::string text =
            R"js(const { acquireBrowser } = require(process.env.TARNWICK_BROWSER_HELPER);
const fs = require('fs');
const path = require('path');
(async () => {
  const { page, close } = await acquireBrowser();
  await page.setContent('<h1>LABEL</h1>');
  const out = process.env.TARNWICK_PW_OUT;
  await page.screenshot({ path: path.join(out, process.env.TARNWICK_RUN_ID + '-LABEL.png') });
  await page.screenshot({ path: path.join(out, 'LABEL-plain.png') });
  await close();
  fs.writeFileSync(path.join(BARRIER, 'LABEL'), '');
  const until = Date.now() + 60000;
  while (!WAITS.every((l) => fs.existsSync(path.join(BARRIER, l))) && Date.now() < until)
    await new Promise((r) => setTimeout(r, 50));
})().catch((e) => { console.error('FATAL', e); process.exit(1); });
)js";
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"LABEL", label},
                                         {"BARRIER", json(barrier.string()).dump()},
                                         {"WAITS", waits.dump()}}) {
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at))
                text.replace(at, key.size(), value);
        }
        return text;
    };
    const auto run = [&](const std::string& label, const json& waits) {
        return std::async(std::launch::async, [this, label, waits, &script] {
            return call_tools(json::array(
                {json::array({"browser_run_script",
                              {{"script", script(label, waits)}, {"timeout_secs", 80}}})}));
        });
    };
    auto a = run("a", {"a", "b"});
    auto b = run("b", {"a", "b"});
    const std::vector<std::pair<std::string, json>> concurrent = {{"a", a.get()}, {"b", b.get()}};
    for (const auto& [label, out] : concurrent) {
        SCOPED_TRACE(label);
        ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
        const json result = json::parse(out["calls"][0]["text"].get<std::string>());
        ASSERT_EQ(result["exit_code"], 0) << result.dump(2);
        // The script file is "pwai_<TARNWICK_RUN_ID>.js".
        const std::string stem =
            fs::path(result["script_file"].get<std::string>()).stem().string().substr(5);
        EXPECT_EQ(result["screenshots"], json::array({stem + "-" + label + ".png"}))
            << result.dump(2);
    }
    const json lone =
        json::parse(run("lone", json::array()).get()["calls"][0]["text"].get<std::string>());
    std::vector<std::string> listed = lone["screenshots"];
    std::sort(listed.begin(), listed.end());
    ASSERT_EQ(listed.size(), 2u) << lone.dump(2);
    EXPECT_TRUE(listed[1] == "lone-plain.png" && listed[0].ends_with("-lone.png")) << lone.dump(2);
    stop_agent();
}

TEST_F(BrowserAgent, ScriptsInfoAndPageViewOverMcp) {
    test::FakeHttp site(agent_.dir() / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /",
                        {{"status", 200},
                         {"text",
                          "<html><head><title>Local Page</title></head>"
                          "<body>hello " +
                              test::AGENT_TOKEN + " and " + test::AGENT_TOKEN + "</body></html>"}}},
                       {"GET /moved", {{"status", 301}, {"location", "/"}}}});
    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();

    const std::string page_script =
        "const { acquireBrowser } = require(process.env.TARNWICK_BROWSER_HELPER);\n"
        "const path = require('path');\n"
        "(async () => {\n"
        "  const { page, attached, close } = await acquireBrowser();\n"
        "  await page.goto('" +
        site.base() +
        "/', { waitUntil: 'domcontentloaded' });\n"
        "  console.log('ATTACHED=' + attached + ' TITLE:' + await page.title());\n"
        "  await page.screenshot({ path: path.join(process.env.TARNWICK_PW_OUT, "
        "process.env.TARNWICK_RUN_ID + '-shot.png') });\n"
        "  await close();\n"
        "})().catch((e) => { console.error('FATAL', e); process.exit(1); });\n";
    const std::string sleeper =
        "require('child_process').spawn('sleep', ['301.7'], { stdio: 'ignore' });\n"
        "setTimeout(() => {}, 300000);\n";
    const json out = call_tools(json::array({
        json::array({"browser_pw_info", json::object()}),
        json::array({"browser_run_script", {{"script", page_script}, {"run_id", "  run-1  "}}}),
        json::array({"browser_run_script", {{"script", sleeper}, {"timeout_secs", 2}}}),
        json::array({"page_view", {{"page", "status"}, {"target", site.base().substr(7)}}}),
        json::array({"page_view", {{"page", "status"}, {"target", "10.0.0.1:80"}}}),
        json::array({"browser_run_script", {{"script", "  \n "}}}),
    }));
    ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
    ASSERT_EQ(out["calls"].size(), 6u) << out.dump(2);
    const auto& calls = out["calls"];

    const json info = json::parse(calls[0]["text"].get<std::string>());
    const json core = json::parse(
        test::read_file(test::peers_dir() / "node_modules" / "playwright-core" / "package.json"));
    EXPECT_EQ(info["playwright_core_version"], core["version"]);
    EXPECT_EQ(info["pw_dir"], (agent_.dir() / "components" / "playwright").string());
    EXPECT_FALSE(info["chromium_bundled"]);

    const json script = json::parse(calls[1]["text"].get<std::string>());
    EXPECT_EQ(script["exit_code"], 0) << script.dump(2);
    EXPECT_NE(script["stdout"].get<std::string>().find("ATTACHED=false TITLE:Local Page"),
              std::string::npos)
        << script.dump(2);
    ASSERT_EQ(script["screenshots"].size(), 1u) << script.dump(2);
    EXPECT_TRUE(fs::exists(agent_.dir() / "pwout" / script["screenshots"][0].get<std::string>()));

    const json timed = json::parse(calls[2]["text"].get<std::string>());
    EXPECT_EQ(timed["timed_out"], true);
    EXPECT_EQ(timed["exit_code"], nullptr);
    EXPECT_EQ(timed["stderr"], "timed out after 2s");
    // A duration no other test uses: the scan covers the whole machine.
    const auto ended_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!processes_mentioning("sleep 301.7").empty() &&
           std::chrono::steady_clock::now() < ended_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(processes_mentioning("sleep 301.7"), std::vector<std::string>{})
        << "the script's whole tree is ended";

    const json view = json::parse(calls[3]["text"].get<std::string>());
    EXPECT_EQ(view["redactions"], 2);
    EXPECT_EQ(view["content"].get<std::string>().find(test::AGENT_TOKEN), std::string::npos);
    EXPECT_EQ(view["truncated"], false);
    EXPECT_EQ(calls[4], json({{"isError", true},
                              {"text",
                               "Invalid parameters: design target must be the loopback "
                               "agent (127.0.0.1[:port])"}}));
    EXPECT_EQ(calls[5]["text"], R"({"error":"script is required"})");

    const std::string actions = test::read_file(agent_.dir() / "pwout" / "actions.jsonl");
    const auto lines = split_lines(actions);
    ASSERT_EQ(lines.size(), 2u) << actions;
    const json record = json::parse(lines[0]);
    EXPECT_EQ(record["run_id"], "run-1");
    EXPECT_EQ(record["screenshots"], script["screenshots"]);
    EXPECT_EQ(json::parse(lines[1])["timed_out"], true);
    stop_agent();
}

TEST_F(BrowserAgent, AScriptWhoseRecordCannotBeWrittenSaysSoBesideItsResult) {
    const fs::path actions = agent_.dir() / "pwout" / "actions.jsonl";
    test::make_unwritable(actions, test::Unwritable::FileIsFolder);
    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    const json out = call_tools(
        json::array({json::array({"browser_run_script", {{"script", "console.log('ran')"}}})}));
    ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
    const json script = json::parse(out["calls"][0]["text"].get<std::string>());
    EXPECT_EQ(script["exit_code"], 0) << script.dump(2);
    EXPECT_EQ(script["stdout"], "ran\n") << script.dump(2);
    EXPECT_TRUE(script.value("warning", "")
                    .starts_with("the action was done but NOT recorded in the actions log, so the "
                                 "operator's timeline "
                                 "does not show it: cannot write " +
                                 actions.string() + ": "))
        << script.dump(2);
    stop_agent();
}

TEST_F(BrowserAgent, PageViewKeeps64KiBAndRefusesRedirects) {
    test::FakeHttp site(agent_.dir() / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /", {{"status", 200}, {"fill", 65536}}},
                       {"GET /panel/panel.js", {{"status", 200}, {"fill", 65537}}},
                       {"GET /panel/", {{"status", 301}, {"location", "/"}}}});
    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    const std::string target = site.base().substr(7);
    const json out = call_tools(json::array({
        json::array({"page_view", {{"page", "status"}, {"target", target}}}),
        json::array({"page_view", {{"page", "panel-js"}, {"target", target}}}),
        json::array({"page_view", {{"page", "panel"}, {"target", target}}}),
        json::array({"page_view", {{"page", "nope"}, {"target", target}}}),
        json::array({"page_view", {{"page", "console"}}}),
    }));
    ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
    const auto& calls = out["calls"];
    ASSERT_EQ(calls.size(), 5u) << out.dump(2);
    const json exact = json::parse(calls[0]["text"].get<std::string>());
    EXPECT_EQ(exact["bytes"], 65536);
    EXPECT_EQ(exact["truncated"], false);
    const json longer = json::parse(calls[1]["text"].get<std::string>());
    EXPECT_EQ(longer["bytes"], 65536);
    EXPECT_EQ(longer["truncated"], true);
    EXPECT_EQ(longer["content"].get<std::string>().size(), 65536u);
    EXPECT_EQ(calls[2]["text"], "Internal error: " + site.base() +
                                    "/panel/ answered HTTP 301 Moved Permanently — this is not "
                                    "the page's source");
    EXPECT_EQ(calls[3]["text"], "Internal error: unknown page: nope");
    EXPECT_EQ(calls[4]["text"],
              "Internal error: console page requires platform.console_url (not configured — "
              "purely local install)");
    stop_agent();
}

TEST_F(BrowserAgent, ScriptsAttachToTheDesktopBrowser) {
    test::FakeHttp site(agent_.dir() / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /", {{"status", 200}, {"text", "<title>Watched</title>"}}},
                       {"GET /desktop/", {{"status", 200}, {"text", "<title>Desktop</title>"}}}});
    test::DesktopChromium desktop(agent_.dir() / "chromium-profile", site.base() + "/desktop/");
    ASSERT_TRUE(desktop.listening());
    ASSERT_TRUE(desktop.open_page(site.base() + "/"));
    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    const std::string script =
        "const { acquireBrowser } = require(process.env.TARNWICK_BROWSER_HELPER);\n"
        "(async () => {\n"
        "  const { page, attached, close } = await acquireBrowser();\n"
        "  console.log('ATTACHED=' + attached + ' CDP=' + process.env.TARNWICK_CDP_ENDPOINT +\n"
        "              ' TITLE:' + await page.title());\n"
        "  await close();\n"
        "})().catch((e) => { console.error('FATAL', e); process.exit(1); });\n";
    const json out =
        call_tools(json::array({json::array({"browser_run_script", {{"script", script}}})}));
    ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
    const json run = json::parse(out["calls"][0]["text"].get<std::string>());
    EXPECT_EQ(run["exit_code"], 0) << run.dump(2);
    // Attached through the agent's relay to the view, never the view's own port.
    const std::string printed = run["stdout"].get<std::string>();
    EXPECT_NE(printed.find("ATTACHED=true CDP=http://127.0.0.1:"), std::string::npos)
        << run.dump(2);
    EXPECT_NE(printed.find(" TITLE:Watched"), std::string::npos) << run.dump(2);
    EXPECT_EQ(printed.find("CDP=http://127.0.0.1:9333 "), std::string::npos) << run.dump(2);
    EXPECT_EQ(split_lines(test::read_file(agent_.dir() / "pwout" / "actions.jsonl")).size(), 1u);
    stop_agent();
}

// The bridge's own browser server, the real @playwright/mcp in its default stdio launch, names
// a screenshot in the evidence folder it was given: the bridge keeps its "mcp-" copy and the
// screenshot record.
TEST_F(BrowserAgent, BridgeScreenshotsLeaveTheirCopyAndRecord) {
    test::FakeHttp site(agent_.dir() / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario(
        {{"GET /", {{"status", 200}, {"text", "<title>Shot</title><h1>evidence</h1>"}}}});
    agent_.start();
    ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    const auto results = test::run_bridge_steps(
        agent_,
        json::array(
            {test::bridge_step("mcp_client_connect"),
             test::bridge_step("mcp_client_call", {{"tool", "browser_navigate"},
                                                   {"arguments", {{"url", site.base() + "/"}}}}),
             test::bridge_step("mcp_client_call",
                               {{"tool", "browser_take_screenshot"}, {"run_id", "r-shot"}}),
             test::bridge_step("mcp_client_disconnect")}));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(test::bridge_reply(results[0])["transport"], "stdio") << results[0];
    const auto shot = test::bridge_reply(results[2]);
    ASSERT_EQ(shot["ok"], true) << results[2];

    const fs::path pwout = agent_.dir() / "pwout";
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(pwout)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("mcp-") && name.ends_with(".png")) copies.push_back(name);
    }
    ASSERT_EQ(copies.size(), 1u) << "no evidence copy in " << pwout;
    EXPECT_TRUE(fs::exists(pwout / copies[0].substr(4))) << "the server's own file";
    EXPECT_EQ(test::read_file(pwout / copies[0]), test::read_file(pwout / copies[0].substr(4)));

    bool recorded = false;
    const std::string actions = test::read_file(pwout / "actions.jsonl");
    for (auto line : split_lines(actions)) {
        const json record = json::parse(line, nullptr, false);
        if (record.is_object() && record["script"] == "mcp: screenshot -> " + copies[0]) {
            EXPECT_EQ(record["screenshots"], json::array({copies[0]}));
            EXPECT_EQ(record["run_id"], "r-shot");
            recorded = true;
        }
    }
    EXPECT_TRUE(recorded) << actions;
}

}  // namespace
}  // namespace tarnwick
