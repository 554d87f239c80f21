// The system plugin's identity, its catalogue against the golden file that the MCP test also
// reads, and its place among the registered plugins.
#include "plugins/system/mod.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/plugin_state.h"

namespace tarnwick {
namespace {

using nlohmann::json;

TEST(SystemPlugin, IdentityAndCatalogue) {
    const SystemPlugin plugin{std::filesystem::path("data")};
    EXPECT_EQ(plugin.id(), "system");
    EXPECT_EQ(plugin.name(), "System");
    EXPECT_EQ(plugin.description(),
              "Device-local OS tools for AI agents (system_file_list/stat/read/write/download/"
              "upload, system_process_list/kill, system_net_test)");

    json definitions = json::array();
    for (const auto& route : plugin.tool_router()) definitions.push_back(tool_definition(route));
    const json golden =
        json::parse(test::read_file(std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests" /
                                    "integration" / "golden" / "system_tools.json"));
    EXPECT_EQ(definitions, golden);
    // Members in ascending order on the wire, as every object the system builds.
    EXPECT_TRUE(definitions[2]["inputSchema"].dump().starts_with(
        R"({"properties":{"limit":{"description":"Max bytes to read (default 65536, cap 1048576).","type":"integer"},"offset")"))
        << definitions[2]["inputSchema"].dump();
}

TEST(SystemPlugin, RegisteredBeforeTheRunsPlugin) {
    test::TempDir dir;
    const auto state = test::build_state_in(dir);
    std::vector<std::string> ids;
    for (const auto& entry : state->registry.plugin_tools) ids.push_back(entry.id);
    const auto system = std::find(ids.begin(), ids.end(), "system");
    const auto runs = std::find(ids.begin(), ids.end(), "runs");
    ASSERT_NE(system, ids.end());
    EXPECT_EQ(system + 1, runs);
    EXPECT_NE(registry_lookup_tool(state->registry, "system_net_test"), nullptr);
}

}  // namespace
}  // namespace tarnwick
