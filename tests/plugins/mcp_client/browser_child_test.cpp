// The browser MCP child's arguments and the plain-http host test.
#include <gtest/gtest.h>

#include "plugins/mcp_client/browser_child.h"

namespace tarnwick {
namespace {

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

}  // namespace
}  // namespace tarnwick
