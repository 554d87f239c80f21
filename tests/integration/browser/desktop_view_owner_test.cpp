// Whose browser on the desktop view's DevTools port 127.0.0.1:9333 gets the owner's browsing,
// against the agent as released: every road by which the agent drives a browser (its
// Playwright server through the bridge, a browser script, the bridge's own stdio child)
// attaches to a chromium there only when that chromium runs as the device's owner; another
// account's chromium on the port sees none of the owner's pages, also when it takes the port
// after the roads attached to the owner's, and the owner's chromium back there is used again;
// and another account's IPv6-only wildcard [::]:9333, which no IPv4 client reaches, keeps none
// of them from the owner's.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "support/agent_calls.h"
#include "support/agent_config.h"
#include "support/desktop_chromium.h"
#include "support/fake_http.h"
#include "support/other_account.h"
#include "support/release_browser.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Whose chromium holds the port.
struct ViewOwner {
    const char* name;
    std::optional<uid_t> uid;
    // Whether the owner's pages are to show in it.
    bool attached;
    // Whether another account listens on [::]:9333 with IPV6_V6ONLY beside it.
    bool v6only_wildcard_beside = false;
};

void PrintTo(const ViewOwner& owner, std::ostream* out) {
    *out << owner.name;
}

class DesktopViewOwner : public test::ReleaseBrowserTest,
                         public ::testing::WithParamInterface<ViewOwner> {};

class DesktopViewChangesHands : public test::ReleaseBrowserTest {};

// Drives a browser to `url` by one road; a text naming what went wrong, empty when it went.
using Road = std::function<std::string(test::AgentInstall&, const std::string& url)>;

TEST_P(DesktopViewOwner, OnlyTheOwnersViewGetsTheOwnersPages) {
    const ViewOwner owner = GetParam();
    test::FakeHttp site(agent_.dir() / "site");
    ASSERT_TRUE(site.started());
    const struct {
        const char* name;
        const char* path;
        Road road;
    } roads[] = {
        {"a browser script", "/by-script", test::visit_by_script},
        // Before the server's road: the server's headless browser would hold the profile that
        // the stdio child's one uses too, while the http session that replaces the stdio one
        // ends the child and its browser.
        {"the bridge's own stdio child", "/by-stdio-child",
         [](test::AgentInstall& agent, const std::string& url) {
             return test::visit_by_bridge(agent, json::object(), url);
         }},
        {"the browser server through the bridge", "/by-server",
         [](test::AgentInstall& agent, const std::string& url) {
             return test::visit_by_bridge(agent, {{"transport", "http"}}, url);
         }},
    };
    json scenario = {{"GET /start", {{"status", 200}, {"text", "<title>Start</title>"}}}};
    for (const auto& road : roads)
        scenario["GET " + std::string(road.path)] = {{"status", 200},
                                                     {"text", "<title>Owner's</title>"}};
    site.set_scenario(scenario);

    std::optional<test::ListenerAs> beside;
    if (owner.v6only_wildcard_beside) {
        beside.emplace(test::NOBODY_UID, DESKTOP_CDP_PORT, test::Wildcard::V6Only);
        ASSERT_TRUE(beside->listening()) << "port 9333 busy?";
    }
    // A view with an http page of its own, which the tab selection takes at once; its profile
    // lies outside the install folder, whose entries another account may not own.
    const test::TempDir profiles;
    test::DesktopChromium view(profiles / "view-profile", site.base() + "/start", owner.uid);
    ASSERT_TRUE(view.listening()) << "port 9333 busy?";
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();

    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string url = site.base() + road.path;
        EXPECT_EQ(road.road(agent_, url), "");
        const auto shown = test::DesktopChromium::page_urls();
        ASSERT_FALSE(shown.empty()) << "the view is gone";
        EXPECT_EQ(std::find(shown.begin(), shown.end(), url) != shown.end(), owner.attached)
            << json(shown).dump();
    }
    EXPECT_EQ(agent_.output().find("desktop view: 127.0.0.1:9333 is held by a program that "
                                   "does not run as the device's owner") != std::string::npos,
              !owner.attached)
        << agent_.output();
    if (beside) {
        EXPECT_EQ(beside->received(), "");
    }
}

// Whether `urls` holds `url`.
bool shows(const std::vector<std::string>& urls, const std::string& url) {
    return std::find(urls.begin(), urls.end(), url) != urls.end();
}

// A browser script that takes its browser only once `go` exists, then opens `url` and says
// whether it was attached to a view.
std::string late_visit_script(const std::filesystem::path& go, const std::string& url) {
    return "const fs = require('fs');\n"
           "const { acquireBrowser } = require(process.env.TARNWICK_BROWSER_HELPER);\n"
           "(async () => {\n"
           "  while (!fs.existsSync(" +
           json(go.string()).dump() +
           ")) await new Promise((r) => setTimeout(r, 100));\n"
           "  const { page, attached, close } = await acquireBrowser();\n"
           "  await page.goto(" +
           json(url).dump() +
           ", { waitUntil: 'domcontentloaded' });\n"
           "  console.log('ATTACHED=' + attached);\n"
           "  await close();\n"
           "})().catch((e) => { console.error('FATAL', e); process.exit(1); });\n";
}

json navigate_step(const std::string& url) {
    return test::bridge_step("mcp_client_call",
                             {{"tool", "browser_navigate"}, {"arguments", {{"url", url}}}});
}

// Whether a bridge step's answer is a navigation that went through.
bool navigated(const json& step) {
    return test::bridge_reply(step).is_object() && test::bridge_reply(step)["ok"] == true;
}

// Whether a bridge step's answer is the refusal of the view's port, as the browser server
// reports the relay's answer.
bool refused(const json& step) {
    return !navigated(step) &&
           step.value("text", "").find("Unexpected status 502") != std::string::npos;
}

// The owner's chromium on the view's port, attached to by the browser server, a connected
// stdio bridge and a script that takes its browser late; then it exits and another account's
// chromium takes the port (behind a listener of that account that counts the connections it
// gets). None of the owner's later pages reach it, and nothing of the agent's connects to it;
// the owner's chromium back on the port is used again, and the agent still stops gracefully.
TEST_F(DesktopViewChangesHands, TheOwnersLaterPagesNeverReachTheAccountThatTookThePort) {
    test::FakeHttp site(agent_.dir() / "site");
    ASSERT_TRUE(site.started());
    json scenario = {{"GET /start", {{"status", 200}, {"text", "<title>Start</title>"}}}};
    for (const char* path : {"/before-server", "/before-stdio", "/after-server", "/after-stdio",
                             "/late-script", "/back-server", "/back-stdio", "/back-script"})
        scenario["GET " + std::string(path)] = {{"status", 200},
                                                {"text", "<title>Owner's</title>"}};
    site.set_scenario(scenario);
    const auto url = [&](const char* path) { return site.base() + path; };

    auto view =
        std::make_unique<test::DesktopChromium>(agent_.dir() / "view-profile", url("/start"));
    ASSERT_TRUE(view->listening()) << "port 9333 busy?";
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();

    // Attached: the script waits; the server and the stdio child show their pages in the view.
    const auto go = agent_.dir() / "go";
    auto late = std::async(std::launch::async, [&] {
        return test::tool_calls(
            agent_,
            json::array({json::array({"browser_run_script",
                                      {{"script", late_visit_script(go, url("/late-script"))},
                                       {"timeout_secs", 100}}})}));
    });
    // (Each road drives the view's current page: what it shows is looked at after each.)
    const auto in_view = [&](const char* path) {
        const auto shown = test::DesktopChromium::page_urls();
        EXPECT_TRUE(shows(shown, url(path))) << path << " not in " << json(shown).dump();
    };
    EXPECT_EQ(test::visit_by_bridge(agent_, {{"transport", "http"}}, url("/before-server")), "");
    in_view("/before-server");
    EXPECT_EQ(test::visit_by_bridge(agent_, json::object(), url("/before-stdio")), "");
    in_view("/before-stdio");

    // The owner's chromium exits; another account's takes the port.
    view.reset();
    const std::uint16_t foreign_port = test::free_port();
    test::DesktopChromium foreign(agent_.dir() / "foreign-profile", url("/start"), test::NOBODY_UID,
                                  foreign_port);
    ASSERT_TRUE(foreign.listening());
    std::unique_ptr<test::ForwarderAs> taken;
    for (int attempt = 0; attempt < 50 && !(taken && taken->listening()); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(100ms);
        taken =
            std::make_unique<test::ForwarderAs>(test::NOBODY_UID, DESKTOP_CDP_PORT, foreign_port);
    }
    ASSERT_TRUE(taken->listening()) << "port 9333 not free again";

    // The stdio child (still connected), the script and the server (a new session of the
    // running one) browse on: the owner is told, or browses headless; the other account's
    // browser gets nothing.
    const auto not_theirs = [&](const char* path) {
        const auto theirs = test::DesktopChromium::page_urls(foreign_port);
        ASSERT_FALSE(theirs.empty()) << "the other account's browser is gone";
        EXPECT_FALSE(shows(theirs, url(path))) << path << " in " << json(theirs).dump();
    };
    const auto stdio_after =
        test::run_bridge_steps(agent_, json::array({navigate_step(url("/after-stdio"))}));
    ASSERT_EQ(stdio_after.size(), 1u);
    EXPECT_TRUE(refused(stdio_after[0])) << stdio_after[0];
    not_theirs("/after-stdio");
    test::write_file(go, "");
    const json script = late.get();
    const json run = script.value("answers", json::array()).empty()
                         ? json()
                         : script["answers"][0].value("text", json());
    ASSERT_TRUE(run.is_object()) << script.dump();
    EXPECT_EQ(run.value("exit_code", -1), 0) << run.dump();
    EXPECT_NE(run.value("stdout", "").find("ATTACHED=false"), std::string::npos) << run.dump();
    not_theirs("/late-script");
    const auto server_after = test::run_bridge_steps(
        agent_, json::array({test::bridge_step("mcp_client_connect", {{"transport", "http"}}),
                             navigate_step(url("/after-server"))}));
    ASSERT_EQ(server_after.size(), 2u);
    EXPECT_EQ(test::bridge_reply(server_after[0])["status"], "connected") << server_after[0];
    EXPECT_TRUE(refused(server_after[1])) << server_after[1];
    not_theirs("/after-server");
    EXPECT_EQ(taken->received(), "") << "a connection of the agent's reached the other account";
    EXPECT_EQ(test::count_of(agent_.output(),
                             "desktop view: 127.0.0.1:9333 is held by a program that does not run "
                             "as the device's owner"),
              1u)
        << agent_.output();

    // The owner's chromium back on the port: every road shows its pages there again.
    taken.reset();
    view =
        std::make_unique<test::DesktopChromium>(agent_.dir() / "view-profile-back", url("/start"));
    ASSERT_TRUE(view->listening()) << "port 9333 not free again";
    const auto server_back =
        test::run_bridge_steps(agent_, json::array({navigate_step(url("/back-server"))}));
    ASSERT_EQ(server_back.size(), 1u);
    EXPECT_TRUE(navigated(server_back[0])) << server_back[0];
    in_view("/back-server");
    EXPECT_EQ(test::visit_by_bridge(agent_, json::object(), url("/back-stdio")), "");
    in_view("/back-stdio");
    EXPECT_EQ(test::visit_by_script(agent_, url("/back-script")), "");
    in_view("/back-script");

    // A graceful stop with the relay's connections open ends as any other.
    agent_.signal(SIGTERM);
    EXPECT_EQ(agent_.wait(15s), std::optional<int>(0)) << agent_.output();
}

INSTANTIATE_TEST_SUITE_P(Views, DesktopViewOwner,
                         ::testing::Values(ViewOwner{"AnotherAccount", test::NOBODY_UID, false},
                                           ViewOwner{"TheOwner", std::nullopt, true},
                                           ViewOwner{"TheOwnerBesideAnotherAccountsIPv6Wildcard",
                                                     std::nullopt, true, true}),
                         [](const ::testing::TestParamInfo<ViewOwner>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarnwick
