// The monitor tools: their catalogue, the refusals of monitor_add, monitor_remove and
// monitor_probe with their texts, the failure of a change monitors.json could not record,
// and the list and probe answers over a loopback listener.
#include "plugins/monitor/mod.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "support/plugin_state.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// GoogleTest creates a new fixture object for each test, so every test starts with an empty folder
// and table. Within a test the calls share both, which is how a target added by one call is seen
// by the next.
class MonitorTools : public ::testing::Test {
  protected:
    // Builds the router anew, picks the route by its exact name and runs its handler to the end on
    // a private io_context. An empty data_dir selects the fixture's own folder.
    ToolOutcome call(std::string_view tool, json args, const std::filesystem::path& data_dir = {}) {
        for (auto& route : monitor_tool_router(data_dir.empty() ? dir_.path() : data_dir, table_)) {
            if (route.name != tool) continue;
            asio::io_context io;
            auto result = asio::co_spawn(io, route.handler(std::move(args), {}), asio::use_future);
            // Nothing else drives this context, so run() has to finish before get(); in the other
            // order get() would wait for ever. An exception from the handler comes out of get().
            io.run();
            return result.get();
        }
        // ADD_FAILURE marks the test as failed but does not leave the function, so a value still
        // has to be returned.
        ADD_FAILURE() << "no tool " << tool;
        return json();
    }

    // The display form of a refusal, as the client reads it.
    std::string refusal(std::string_view tool, json args) {
        const auto outcome = call(tool, std::move(args));
        // An unexpected success becomes text as well, so the comparison fails and shows the
        // answer, and error() is not read from an outcome that has none.
        if (outcome) return "answered " + outcome->dump();
        return outcome.error().to_string();
    }

    test::TempDir dir_;
    MonitorTable table_;
};

TEST_F(MonitorTools, CatalogueInOrderWithSchemas) {
    const auto routes = monitor_tool_router(dir_.path(), table_);
    std::vector<std::string> names;
    for (const auto& route : routes) names.push_back(route.name);
    EXPECT_EQ(names, (std::vector<std::string>{"monitor_list", "monitor_add", "monitor_remove",
                                               "monitor_probe"}));
    // The JSON library keeps object keys sorted, so "properties" comes before "type" whatever
    // order the code filled them in.
    EXPECT_EQ(routes[0].input_schema.dump(), R"({"properties":{},"type":"object"})");
    EXPECT_EQ(routes[1].input_schema["required"], json::array({"host", "port"}));
    EXPECT_EQ(routes[1].input_schema["properties"]["port"]["type"], "integer");
    // The run of spaces is part of the text being checked.
    EXPECT_NE(routes[1].description.find("report it as fact.          `path` turns"),
              std::string::npos);
    // Both schemas are equal, so the id description checked next holds for monitor_remove too.
    EXPECT_EQ(routes[2].input_schema, routes[3].input_schema);
    EXPECT_EQ(routes[3].input_schema["properties"]["id"]["description"],
              "The target id from monitor_list (\"host:port\").");

    const MonitorPlugin plugin(dir_.path(), table_);
    EXPECT_EQ(plugin.id(), "monitor");
    EXPECT_EQ(plugin.name(), "Reachability");
}

TEST_F(MonitorTools, RefusalsCarryTheirTexts) {
    // Fills the list with h:1 to h:8, so that port 9 below is one target too many.
    for (int port = 1; port <= 8; ++port)
        ASSERT_TRUE(call("monitor_add", {{"host", "h"}, {"port", port}}));
    struct Case {
        std::string_view tool;
        json args;
        std::string text;
    };
    // A port given as text, a negative number or a fraction counts as no port at all, while 0 is a
    // whole number and is refused for its range. A path or id of the wrong type counts as absent:
    // path 5 leaves the expected text without a path, and id 7 is reported as missing. H:1 is
    // unknown because ids are matched by case and the watched one is h:1.
    const Case cases[] = {
        {"monitor_add", {{"port", 22}}, "missing required field: host"},
        {"monitor_add",
         {{"host", "h"}, {"port", "22"}},
         "a port is required (22 for SSH, 80 for a web UI, …)"},
        {"monitor_add",
         {{"host", "h"}, {"port", -1}},
         "a port is required (22 for SSH, 80 for a web UI, …)"},
        {"monitor_add",
         {{"host", "h"}, {"port", 22.5}},
         "a port is required (22 for SSH, 80 for a web UI, …)"},
        {"monitor_add", {{"host", "h"}, {"port", 0}}, "0 is not a port"},
        {"monitor_add",
         {{"host", "h"}, {"port", 1}, {"path", 5}, {"expect", "OK"}},
         "an expected text needs an HTTP path to read — add one (e.g. \"/\")"},
        {"monitor_add", {{"host", "h"}, {"port", 9}}, "this device watches at most 8 targets"},
        {"monitor_remove", json::object(), "missing required field: id"},
        {"monitor_probe", {{"id", 7}}, "missing required field: id"},
        {"monitor_probe", {{"id", "H:1"}}, "not watching H:1 — monitor_list shows what is"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.tool, c.args), "Invalid parameters: " + c.text) << c.args.dump();

    // A watched target is still replaced with 8 watched.
    const auto again = call("monitor_add", {{"host", "H"}, {"port", 8}, {"path", 5}});
    ASSERT_TRUE(again);
    // The host is lowered for the id, which makes this a replacement of h:8 and not a ninth
    // target. The host itself keeps its capital, and the path 5 is dropped.
    EXPECT_EQ((*again)["target"]["id"], "h:8");
    EXPECT_EQ((*again)["target"]["host"], "H");
}

TEST_F(MonitorTools, AddAndRemoveAnswerAndPersist) {
    const auto added =
        call("monitor_add", {{"host", " 10.0.0.1 "}, {"port", 80}, {"path", "status"}});
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["note"],
              "watching; the first reading appears within one probe interval (or call "
              "monitor_probe now)");
    EXPECT_EQ((*added)["ok"], true);
    EXPECT_EQ((*added)["target"].dump(),
              R"({"expect":null,"host":"10.0.0.1","id":"10.0.0.1:80/status","path":"/status",)"
              R"("port":80})");
    // The three keys are note, ok and target.
    EXPECT_EQ(added->size(), 3u);
    EXPECT_NE(test::read_file(dir_ / "monitors.json").find("10.0.0.1:80/status"),
              std::string::npos);

    // Ids are not trimmed, so the leading space makes this an unknown target. That is answered
    // with removed false and is not an error. value_or turns a refusal into null, which then fails
    // as a plain mismatch.
    EXPECT_EQ(call("monitor_remove", {{"id", " 10.0.0.1:80/status"}}).value_or(json()),
              (json{{"ok", true}, {"removed", false}}));
    EXPECT_EQ(call("monitor_remove", {{"id", "10.0.0.1:80/status"}}).value_or(json()),
              (json{{"ok", true}, {"removed", true}}));
    EXPECT_EQ(call("monitor_remove", {{"id", "10.0.0.1:80/status"}}).value_or(json()),
              (json{{"ok", true}, {"removed", false}}));
}

TEST_F(MonitorTools, AChangeTheFileCannotRecordFailsTheCall) {
    // Added while the file can still be written, so that there is a target whose removal can fail.
    ASSERT_TRUE(call("monitor_add", {{"host", "h"}, {"port", 1}}));
    const auto file = dir_ / "monitors.json";
    test::make_unwritable(file, test::Unwritable::FileIsFolder);
    // The expected text stops at the bracket because the reason after it comes from the system and
    // may vary.
    const std::string not_saved =
        "Internal error: the watch list was NOT changed: " + file.string() +
        " could not be written (";
    // The second call is only made when the check fails, since GoogleTest evaluates a streamed
    // message just then.
    EXPECT_TRUE(refusal("monitor_add", {{"host", "other"}, {"port", 2}}).starts_with(not_saved))
        << refusal("monitor_add", {{"host", "other"}, {"port", 2}});
    EXPECT_TRUE(refusal("monitor_remove", {{"id", "h:1"}}).starts_with(not_saved));
    // Still the one target: neither the refused add nor the refused removal has changed the table.
    EXPECT_EQ((*call("monitor_list", json::object()))["targets"].size(), 1u);
    EXPECT_EQ(call("monitor_remove", {{"id", "none:1"}}).value_or(json()),
              (json{{"ok", true}, {"removed", false}}))
        << "nothing to write, nothing to fail";
}

TEST_F(MonitorTools, ListAndProbeShowTheSeries) {
    EXPECT_EQ(call("monitor_list", json::object())->dump(),
              R"({"interval_secs":15,"ok":true,"targets":[]})");

    asio::io_context io;
    // Port 0 lets the system choose a free port. The system completes connections to a listening
    // socket by itself, so a probe succeeds although nothing accepts here and io is never run.
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = listener.local_endpoint().port();
    ASSERT_TRUE(call("monitor_add", {{"host", "127.0.0.1"}, {"port", port}}));
    const auto id = "127.0.0.1:" + std::to_string(port);

    const auto fresh = call("monitor_list", json::object());
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["targets"][0]["series"], json::array());
    EXPECT_EQ((*fresh)["targets"][0]["summary"], monitor_summary_json({}));

    // monitor_probe also records its result, which is why the summary already counts one probe.
    const auto report = call("monitor_probe", {{"id", id}});
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["ok"], true);
    EXPECT_EQ((*report)["expect"], nullptr);
    EXPECT_EQ((*report)["probe"]["ok"], true);
    EXPECT_TRUE((*report)["probe"]["ms"].is_number_unsigned());
    EXPECT_EQ((*report)["summary"]["probes"], 1);

    // With the real probe this makes 65 records. The summary counts them all, while the list shows
    // only the newest MONITOR_LIST_SERIES of them.
    for (int i = 0; i < 64; ++i)
        record_probe(
            id,
            ProbeResult{
                .ts_ms = 1, .ok = true, .ms = 1, .status = std::nullopt, .expect_ok = std::nullopt},
            table_);
    const auto listed = call("monitor_list", json::object());
    ASSERT_TRUE(listed);
    const auto& target = (*listed)["targets"][0];
    EXPECT_EQ(target["series"].size(), MONITOR_LIST_SERIES);
    EXPECT_EQ(target["summary"]["probes"], 65);
    // The list leaves these two keys out altogether, whereas a path that was not given is present
    // as null.
    EXPECT_FALSE(target.contains("expect"));
    EXPECT_FALSE(target.contains("transitions"));
    EXPECT_EQ(target["path"], nullptr);
}

TEST(MonitorPluginRegistration, TheMonitorPluginComesLast) {
    test::TempDir dir;
    const auto state = test::build_state_in(dir);
    // Calling back() on an empty vector is undefined, so this check has to be fatal.
    ASSERT_FALSE(state->registry.plugin_tools.empty());
    EXPECT_EQ(state->registry.plugin_tools.back().id, "monitor");
    EXPECT_TRUE(registry_lookup_tool(state->registry, "monitor_probe"));
}

}  // namespace
}  // namespace tarnwick
