// Whose browser on the desktop view's DevTools port 127.0.0.1:9333 gets the owner's browsing,
// against the agent as released: every road by which the agent drives a browser (its
// Playwright server through the bridge, a browser script, the bridge's own stdio child)
// attaches to a chromium there only when that chromium runs as the device's owner; another
// account's chromium on the port sees none of the owner's pages, and another account's IPv6-only
// wildcard [::]:9333, which no IPv4 client reaches, keeps none of them from the owner's.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/desktop_chromium.h"
#include "support/fake_http.h"
#include "support/other_account.h"
#include "support/release_browser.h"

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
    // A view with an http page of its own, which the tab selection takes at once.
    test::DesktopChromium view(agent_.dir() / "view-profile", site.base() + "/start", owner.uid);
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
