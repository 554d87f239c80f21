// The browser MCP child's arguments and the plain-http host test.
#include <gtest/gtest.h>

#include "plugins/mcp_client/browser_child.h"
#include "life/test_hooks.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

// With an endpoint the child attaches to a running browser, so neither the headless flag nor a
// browser choice is passed. Without one it starts its own headless Chromium. The last three
// arguments are the same in both forms.
TEST(BrowserChildArgs, DevToolsEndpointOrHeadless) {
    EXPECT_EQ(playwright_mcp_args(std::string("http://127.0.0.1:9333"), "/out"),
              (std::vector<std::string>{"--cdp-endpoint", "http://127.0.0.1:9333",
                                        "--ignore-https-errors", "--output-dir", "/out"}));
    EXPECT_EQ(playwright_mcp_args(std::nullopt, "/out"),
              (std::vector<std::string>{"--headless", "--browser", "chromium",
                                        "--ignore-https-errors", "--output-dir", "/out"}));
}

TEST(McpUrlHost, LoopbackLocalNamesAndPrivateRanges) {
    for (const char* host : {"LOCALHOST", " printer.local. ", "127.0.0.1", "10.20.30.40",
                             "169.254.1.1", "172.31.255.255", "192.168.0.1", "[::1]", ".local"})
        EXPECT_TRUE(mcp_url_host_allowed(host)) << host;
    for (const char* host : {"172.32.0.1", "192.169.0.1", "127.1", "10.0.0.256", "localhost.",
                             "[::2]", "", "example.com", "8.8.8.8", "0.0.0.0"})
        EXPECT_FALSE(mcp_url_host_allowed(host)) << host;
}

TEST(BrowserChildCommand, TestOverridesNeedBothAndTestHooks) {
    // The override variables have an effect only in builds with test hooks; elsewhere there is
    // nothing to check.
    if (!test_hooks_built_in()) GTEST_SKIP() << "a build without test hooks";
    test::TempDir dir;
    test::set_env("TARNWICK_TEST_STDIO_NODE", "/no/such/node");
    test::set_env("TARNWICK_TEST_STDIO_ENTRY", "/no/such/entry.js");
    // Neither path exists, yet a command comes back: the overrides are taken as given. The entry
    // script is the sole argument, so the usual browser flags are left out.
    const auto both = browser_mcp_child_command(dir.path(), dir.path() / "out", dir.path() / "tmp");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->program, "/no/such/node");
    EXPECT_EQ(both->args, std::vector<std::string>{"/no/such/entry.js"});
    // The override path also leaves the output folder uncreated.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));

    // One override alone is not used: the bundled pair is looked for, and is missing here.
    test::unset_env("TARNWICK_TEST_STDIO_NODE");
    const auto entry_only =
        browser_mcp_child_command(dir.path(), dir.path() / "out", dir.path() / "tmp");
    // Cleared before the assertion below, which returns from the test on failure and would
    // otherwise leave the variable set for later tests in this process.
    test::unset_env("TARNWICK_TEST_STDIO_ENTRY");
    ASSERT_FALSE(entry_only);
    // The temporary directory passed as the first argument is empty, so the bundled files cannot
    // be found there.
    EXPECT_EQ(entry_only.error().to_string(),
              "Internal error: bundled playwright not found (components/playwright/) — run the "
              "installer");
}

}  // namespace
}  // namespace tarnwick
