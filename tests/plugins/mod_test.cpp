// The plugin registry: registration and name collisions, lookups, tool definitions, the
// de-duplicated tool list, and the shared state built at start-up.
#include "plugins/mod.h"

#include <gtest/gtest.h>

#include "plugins/memory/store.h"
#include "support/log_capture.h"
#include "support/plugin_state.h"
#include "support/test_plugin.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using test::constant_tool;
using test::make_test_plugin;

// Copies the names in list order, so a single comparison with a vector literal checks the content,
// the order and the length together. Each pointer is dereferenced, so a route list must hold no
// null entries.
std::vector<std::string> names_of(const std::vector<std::shared_ptr<const ToolRoute>>& routes) {
    std::vector<std::string> names;
    for (const auto& route : routes) names.push_back(route->name);
    return names;
}

TEST(PluginRegistry, KeepsPluginsAndTheirRoutesInRegistrationOrder) {
    PluginRegistry registry;
    register_plugin(registry,
                    make_test_plugin("first", {constant_tool("a", 1), constant_tool("b", 2)}));
    register_plugin(registry, make_test_plugin("second", {constant_tool("c", 3)}));

    ASSERT_EQ(registry.plugins.size(), 2u);
    EXPECT_EQ(registry.plugins[0]->id(), "first");
    EXPECT_EQ(registry.plugins[1]->id(), "second");
    ASSERT_EQ(registry.plugin_tools.size(), 2u);
    EXPECT_EQ(registry.plugin_tools[0].id, "first");
    EXPECT_EQ(names_of(registry.plugin_tools[0].routes), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names_of(registry.plugin_tools[1].routes), (std::vector<std::string>{"c"}));
    // The lookup table is counted apart from the per-plugin lists: a, b and c are three distinct
    // names, so it holds three entries.
    EXPECT_EQ(registry.tools.size(), 3u);
}

TEST(PluginRegistry, ALaterRouteTakesOverANameWithAWarning) {
    // The capture has to exist before the registrations, because it is compared at the end with
    // what was logged after this point.
    test::LogCapture logs("plugins");
    PluginRegistry registry;
    register_plugin(registry, make_test_plugin("first", {constant_tool("dup", "first")}));
    register_plugin(registry, make_test_plugin("second", {constant_tool("dup", "second")}));

    const auto route = registry_lookup_tool(registry, "dup");
    ASSERT_TRUE(route);
    // Comparing shared pointers compares identity, so the lookup must hand out the very object in
    // the second plugin's list, not an equal copy of it.
    EXPECT_EQ(route, registry.plugin_tools[1].routes[0]);
    // Both registrations keep their own route list.
    EXPECT_EQ(registry.plugin_tools[0].routes.size(), 1u);
    // The whole list is compared, so one collision has to give exactly one message.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"plugin tool name collision: 'dup' registered twice"}));
}

// Here both routes arrive in a single register_plugin call, so the collision has to be noticed
// inside one plugin's tool list as well as between plugins.
TEST(PluginRegistry, ANameRepeatedWithinOnePluginKeepsTheSecondRoute) {
    test::LogCapture logs("plugins");
    PluginRegistry registry;
    register_plugin(registry, make_test_plugin("p", {constant_tool("x", 1, "one"),
                                                     constant_tool("x", 2, "two")}));

    // A fatal check, since the next line dereferences the result of the same lookup.
    ASSERT_TRUE(registry_lookup_tool(registry, "x"));
    EXPECT_EQ(registry_lookup_tool(registry, "x")->description, "two");
    EXPECT_EQ(logs.messages().size(), 1u);
}

// A repeated id does not replace the earlier plugin, unlike a repeated tool name, which moves to
// the later route. The tool names differ here, so the id warning is the only message expected.
TEST(PluginRegistry, ARepeatedPluginIdIsWarnedAboutAndStillRegistered) {
    test::LogCapture logs("plugins");
    PluginRegistry registry;
    register_plugin(registry, make_test_plugin("same", {constant_tool("a", 1)}));
    register_plugin(registry, make_test_plugin("same", {constant_tool("b", 2)}));

    EXPECT_EQ(registry.plugins.size(), 2u);
    EXPECT_TRUE(registry_lookup_tool(registry, "a"));
    EXPECT_TRUE(registry_lookup_tool(registry, "b"));
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"plugin name collision: same registered twice"}));
}

TEST(PluginRegistry, LookupIsExactAndCaseSensitive) {
    PluginRegistry registry;
    register_plugin(registry, make_test_plugin("p", {constant_tool("terminal_open", 1)}));

    EXPECT_TRUE(registry_lookup_tool(registry, "terminal_open"));
    EXPECT_FALSE(registry_lookup_tool(registry, "Terminal_Open"));
    // One character short of the registered name: a prefix is no match.
    EXPECT_FALSE(registry_lookup_tool(registry, "terminal_ope"));
    EXPECT_FALSE(registry_lookup_tool(registry, ""));

    // find_tool_route follows the same exact matching, but its result is indexed by key like a
    // JSON object instead of being a route.
    const auto found = find_tool_route(registry, "terminal_open");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["name"], "terminal_open");
    EXPECT_FALSE(find_tool_route(registry, "TERMINAL_OPEN"));
}

// Whole objects are compared, so an additional key in the definition would fail the test just as a
// missing one would.
TEST(ToolDefinition, HasExactlyNameDescriptionAndAnObjectSchema) {
    const json schema = {{"type", "object"}, {"properties", {{"id", {{"type", "string"}}}}}};
    // Only an object passes through unchanged. A string, an array, null and a number are each
    // replaced by an empty object, so a client finds an object under inputSchema in all five
    // cases.
    const struct {
        json input_schema;
        json expected_schema;
    } cases[] = {
        {schema, schema},
        {json("not a schema"), json::object()},
        {json::array({1, 2}), json::object()},
        {json(nullptr), json::object()},
        {json(7), json::object()},
    };
    for (const auto& c : cases) {
        ToolRoute route = constant_tool("t", 1, "does t");
        route.input_schema = c.input_schema;
        EXPECT_EQ(
            tool_definition(route),
            (json{{"name", "t"}, {"description", "does t"}, {"inputSchema", c.expected_schema}}))
            << c.input_schema.dump();
    }
}

// For a, b, a, c, b the last occurrences stand at positions 2, 3 and 4, which gives a, c, b.
// Keeping the first occurrences would give a, b, c instead.
TEST(DedupeToolList, KeepsTheLastOccurrenceOfEachNameInPlace) {
    const struct {
        std::vector<std::string> names;
        std::vector<std::string> expected;
    } cases[] = {
        {{"a", "b", "a", "c", "b"}, {"a", "c", "b"}},
        {{"a", "b", "c"}, {"a", "b", "c"}},
        {{"a", "a", "a"}, {"a"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<const ToolRoute>> routes;
        // The index becomes the tool's constant, so routes that share a name are still separate
        // objects.
        for (std::size_t i = 0; i < c.names.size(); ++i)
            routes.push_back(
                std::make_shared<const ToolRoute>(constant_tool(c.names[i], static_cast<int>(i))));
        const auto kept = dedupe_tool_list(routes);
        EXPECT_EQ(names_of(kept), c.expected);
    }
    // The second "a" is the one kept.
    std::vector<std::shared_ptr<const ToolRoute>> routes = {
        std::make_shared<const ToolRoute>(constant_tool("a", 1, "first")),
        std::make_shared<const ToolRoute>(constant_tool("a", 2, "second"))};
    // The names alone cannot show which of two equal entries survived, so the description is read.
    EXPECT_EQ(dedupe_tool_list(routes).at(0)->description, "second");
}

// The size is held between 1 and 64 MiB: 0 is raised to 1,048,576 bytes, and 65 or more stays at
// 67,108,864. UINT32_MAX shows that the multiplication must not wrap, since that many MiB does not
// fit in 32 bits.
TEST(OutputBufferCap, FollowsBufferMbUpTo64MiB) {
    const struct {
        std::uint32_t buffer_mb;
        std::uint64_t bytes;
    } cases[] = {
        {0, 1'048'576},   {1, 1'048'576},     {8, 8'388'608},           {64, 67'108'864},
        {65, 67'108'864}, {4000, 67'108'864}, {UINT32_MAX, 67'108'864},
    };
    for (const auto& c : cases)
        EXPECT_EQ(output_buffer_cap_bytes(c.buffer_mb), c.bytes) << c.buffer_mb;
}

TEST(BuildPluginRegistry, BuildsTheSharedStateFromTheConfiguration) {
    Config config;
    config.terminal.buffer_mb = 16;
    config.server.device_token = "tok";

    test::TempDir dir;
    // Taken before the build. The steady clock never runs backwards, so started_at can be equal to
    // this but not earlier.
    const auto before = std::chrono::steady_clock::now();
    const auto state = test::build_state_in(dir, config);
    ASSERT_TRUE(state);
    EXPECT_GE(state->started_at, before);
    ASSERT_TRUE(state->events);
    ASSERT_TRUE(state->output_buffer_cap);
    // 16 MiB, that is 16,777,216 bytes, which lies inside the permitted range and so is not
    // clamped.
    EXPECT_EQ(state->output_buffer_cap->load(), 16u * 1'048'576u);
    EXPECT_EQ(server_config_snapshot(state->shared_config), config);
    // The configuration was handed over as a value, and the state names no file for it.
    EXPECT_FALSE(state->shared_config.config_path());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sessions"))
        << "the terminal plugin keeps its audit files in the given data directory";
}

TEST(BuildPluginRegistry, OpensTheMemoryStoreAndRegistersMemoryBetweenTerminalAndRuns) {
    test::TempDir dir;
    Config config;
    config.memory.max_entries = 7;
    const auto state = test::build_state_in(dir, config);
    ASSERT_TRUE(state->memory_store);
    EXPECT_EQ(state->memory_store->dir(), dir / "memory");
    EXPECT_EQ(state->memory_store->limits().max_entries, 7u);
    std::vector<std::string> ids;
    for (const auto& plugin : state->registry.plugins) ids.push_back(plugin->id());
    // Gives the position of an id, or ids.end() when it is absent. Comparing two such iterators
    // compares the order of registration.
    const auto at = [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id); };
    // Checked first, because an absent "memory" would yield end(), and any terminal position would
    // then count as lying before it.
    ASSERT_NE(at("memory"), ids.end());
    EXPECT_LT(at("terminal"), at("memory"));
    EXPECT_LT(at("memory"), at("runs"));
    EXPECT_TRUE(registry_lookup_tool(state->registry, "memory_save"));
}

TEST(BuildPluginRegistry, TheProcessEventHubIsSetOnceAndKept) {
    test::TempDir dir;
    const auto first = test::build_state_in(dir);
    // Read after the first build and not compared with that state's own events, since an earlier
    // test in the same process may already have set the hub.
    const auto hub = process_event_hub();
    ASSERT_TRUE(hub);
    const auto second = test::build_state_in(dir);
    EXPECT_EQ(process_event_hub(), hub);
    // The second state has a hub of its own, and building it leaves the process-wide one alone.
    // The cast gives both pointers one type so that their identity can be compared.
    EXPECT_NE(std::static_pointer_cast<EventHub>(second->events), hub);
}

}  // namespace
}  // namespace tarnwick
