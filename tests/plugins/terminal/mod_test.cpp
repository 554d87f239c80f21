// The terminal plugin: start-up housekeeping and its log lines, the eviction listener, and the
// catalog's own definitions.
#include "plugins/terminal/mod.h"

#include <gtest/gtest.h>

#include "files/paths.h"
#include "plugins/terminal/catalog.h"
#include "plugins/terminal/tools/connections.h"
#include "plugins/terminal/tools/ctx.h"
#include "plugins/terminal/tools/secrets.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarnwick::terminal {
namespace {

using nlohmann::json;

class TerminalPluginTest : public ::testing::Test {
  protected:
    // Leaves the sessions folder unset, so it is derived as "sessions" below the data folder. The
    // shared number is the buffer cap, 1 << 20 = 1048576 bytes.
    std::shared_ptr<TerminalPlugin> build() {
        return terminal_plugin_new(new_session_manager(), event_bus_new(),
                                   std::make_shared<std::atomic<std::uint64_t>>(1 << 20),
                                   {.spill = dir_ / "spill", .data = dir_.path()});
    }

    // An audit file whose last command never ended.
    void write_interrupted(const std::string& id) {
        // Call this before build(): recovery runs while the plugin is being made. createdAt is the
        // current time in seconds, which keeps retention from pruning the file before it can be
        // marked.
        std::filesystem::create_directories(dir_ / "sessions");
        test::write_file(
            dir_ / "sessions" / (id + ".jsonl"),
            R"({"createdAt":)" + std::to_string(std::time(nullptr)) + R"(,"id":")" + id +
                R"(","type":"session","version":1})" + "\n" +
                R"({"seq":1,"ts":1,"ts_ms":1000,"kind":"command/start","command":"ls"})" + "\n");
    }

    test::TempDir dir_;
};

TEST_F(TerminalPluginTest, AQuietStartLogsNothing) {
    // The capture has to exist before build(), since the start-up lines are logged during
    // construction.
    test::LogCapture logs("terminal");
    const auto plugin = build();
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_EQ(plugin->id(), "terminal");
    EXPECT_EQ(plugin->name(), "Terminal");
    EXPECT_EQ(plugin->description(), "Terminal access — PTY local shell, SSH remote, serial port");
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "sessions"));
}

// A refused spill folder must not stop the plugin from starting; it costs one log line that names
// the path, and output is then kept in memory only.
TEST_F(TerminalPluginTest, ARefusedSpillFolderTurnsSpillFilesOffWithOneLogLine) {
    // A file where the folder holding the spill folder should be.
    test::write_file(dir_ / "taken", "x");
    test::LogCapture logs("terminal");
    const auto plugin =
        terminal_plugin_new(new_session_manager(), event_bus_new(),
                            std::make_shared<std::atomic<std::uint64_t>>(1 << 20),
                            {.spill = dir_ / "taken" / "agent", .data = dir_.path()});
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("terminal spill files off"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find((dir_ / "taken").string()), std::string::npos) << messages[0];

    // The session works from memory: what leaves the buffer is dropped, nothing is written.
    auto& output = *plugin->context().output;
    // The store's state is guarded by this mutex, and the buffer reference below is valid only
    // while the entry stays in the live map, so the lock is held to the end of the test.
    std::lock_guard lock(output.mutex);
    // 5000 bytes against a cap of 1000 leave the newest 500 in memory: trimming goes down to half
    // the cap, so mem_start becomes 5000 - 500 = 4500.
    append_output_chunk(output.state, "term-1-0", std::string(5000, 'o'), 1000);
    const OutputBuffer& buffer = output.state.live.at("term-1-0");
    EXPECT_EQ(buffer.mem_start, 4500u);
    // Equal offsets mean that no bytes before the memory window can be read from a spill file.
    EXPECT_EQ(buffer.spill_start, buffer.mem_start);
    EXPECT_EQ(test::read_file(dir_ / "taken"), "x");
}

TEST_F(TerminalPluginTest, TheRegistriesLieInThePluginsFolders) {
    const auto plugin = build();
    EXPECT_EQ(plugin->context().pre_restart->file(),
              dir_ / "sessions" / "sessions-pre-restart.json");
    EXPECT_EQ(plugin->context().connections->file(), dir_ / "tarnwick-connections.json");
    EXPECT_EQ(plugin->context().secrets->file(), dir_ / "tarnwick-secrets.json");
}

// Each folder is resolved by itself: a given one is used as it stands, and a missing sessions
// folder follows the data folder when that is given. An empty spill folder stays empty here.
TEST(TerminalPluginFolders, EmptyMembersTakeTheAgentsOwnFolders) {
    const auto defaults = resolve_plugin_folders({});
    EXPECT_EQ(defaults.data, data_dir());
    EXPECT_EQ(defaults.sessions, sessions_dir());
    EXPECT_TRUE(defaults.spill.empty()) << "this run's spill folder is made with the plugin";
    EXPECT_EQ(resolve_plugin_folders({.data = "/d"}).sessions,
              std::filesystem::path("/d/sessions"));
    const auto given = resolve_plugin_folders({.sessions = "/s", .spill = "/t", .data = "/d"});
    EXPECT_EQ(given.sessions, std::filesystem::path("/s"));
    EXPECT_EQ(given.spill, std::filesystem::path("/t"));
    EXPECT_EQ(given.data, std::filesystem::path("/d"));
}

TEST_F(TerminalPluginTest, RecoveryOfTwoSessionsIsOneLineNamingBoth) {
    write_interrupted("term-aaaaaa-0");
    write_interrupted("term-aaaaaa-1");
    test::LogCapture logs("terminal");
    build();

    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 1u);
    // The order in which a folder's files are listed is not fixed, so both orders of the ids are
    // accepted.
    const bool either_order =
        messages[0] ==
            "[tarnwick-agent] session log recovery: 2 interrupted session(s) marked: "
            R"(["term-aaaaaa-0", "term-aaaaaa-1"])" ||
        messages[0] ==
            "[tarnwick-agent] session log recovery: 2 interrupted session(s) marked: "
            R"(["term-aaaaaa-1", "term-aaaaaa-0"])";
    EXPECT_TRUE(either_order) << messages[0];
}

TEST_F(TerminalPluginTest, RetentionLogsTheCountOfPrunedFiles) {
    std::filesystem::create_directories(dir_ / "sessions");
    // createdAt 1000 is a moment in 1970. The file was written just now, so its age is evidently
    // taken from this header and not from the file's own time.
    test::write_file(dir_ / "sessions" / "old.jsonl",
                     R"({"createdAt":1000,"id":"old","type":"session","version":1})"
                     "\n");
    test::LogCapture logs("terminal");
    build();
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "[tarnwick-agent] session log retention: pruned 1 stale audit file(s)"}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "sessions" / "old.jsonl"));
}

TEST_F(TerminalPluginTest, TheEvictionListenerMovesOnlyWellFormedSessionsToTheHistory) {
    const auto plugin = build();
    auto& output = *plugin->context().output;
    // Four live buffers give the listener something to move. "a" is named by the malformed events
    // below and must stay, and "d" is never named.
    for (const char* id : {"a", "b", "c", "d"})
        append_output_chunk(output.state, id, "out", 1 << 20);

    struct Case {
        const char* what;
        json value;
    };
    // The nlohmann library turns a braced list of string-keyed pairs into an object, so
    // json::array is spelled out wherever a real array is meant. Without it the third case would
    // differ from a valid event in more than its name.
    const Case ignored[] = {
        {"no sessions", {{"ev", "session-evicted"}}},
        {"sessions as an object", {{"ev", "session-evicted"}, {"sessions", {{"id", "a"}}}}},
        {"another event", {{"ev", "sessions-changed"}, {"sessions", json::array({{{"id", "a"}}})}}},
        {"not an object", json::array({"session-evicted"})},
    };
    for (const auto& c : ignored) {
        log_evicted_sessions(output, c.value);
        EXPECT_TRUE(output.state.history.empty()) << c.what;
    }

    // Entries are judged one by one: the one without an id and the one with a numeric id are
    // skipped and do not spoil the rest. "b" has only an id, so its kind falls back to "terminal"
    // and its label to empty.
    log_evicted_sessions(output, {{"ev", "session-evicted"},
                                  {"sessions", json::array({
                                                   {{"label", "no id"}},
                                                   {{"id", 7}},
                                                   {{"id", "b"}},
                                                   {{"id", "c"}, {"kind", "ssh"}, {"label", "u@h"}},
                                               })}});
    ASSERT_EQ(output.state.history.size(), 2u);
    EXPECT_EQ(output.state.history.at("b").kind, "terminal");
    EXPECT_EQ(output.state.history.at("b").label, "");
    EXPECT_EQ(output.state.history.at("c").kind, "ssh");
    EXPECT_EQ(output.state.history.at("c").label, "u@h");
    // An eviction carries no exit status, so the history entry has none.
    EXPECT_FALSE(output.state.history.at("c").exit_code);
    // Moved sessions leave the live map: 4 buffers minus "b" and "c" leaves "a" and "d".
    EXPECT_EQ(output.state.live.size(), 2u);
}

TEST_F(TerminalPluginTest, TheRouterFollowsTheCatalogOrder) {
    // The temporary plugin pointer is released after this statement. The loop reads only the names
    // of the routes and runs no handler.
    const auto routes = build()->tool_router();
    std::vector<std::string_view> order(TERMINAL_TOOL_ORDER.begin(), TERMINAL_TOOL_ORDER.end());
    std::size_t last = 0;
    for (const auto& route : routes) {
        const auto at = std::find(order.begin(), order.end(), route.name);
        // Must stop the test on an unknown name, since the index computed from end() would mean
        // nothing.
        ASSERT_NE(at, order.end()) << route.name;
        const auto index = static_cast<std::size_t>(at - order.begin());
        // Positions in the catalog may not go backwards, but gaps are fine: a catalog name without
        // a route is simply passed over.
        EXPECT_GE(index, last) << route.name;
        last = index;
    }
}

TEST(TerminalCatalog, RouterDefinitionsFollowTheirSchemaRules) {
    int with_definition = 0;
    for (auto name : TERMINAL_TOOL_ORDER) {
        const auto definition = router_tool_definition(name);
        // Not every catalog name has to have a definition here. The count after the loop keeps
        // this skip from hiding one that was lost.
        if (!definition) continue;
        ++with_definition;
        const auto& schema = definition->input_schema;
        EXPECT_EQ(schema.at("type"), "object") << name;
        EXPECT_TRUE(schema.at("properties").is_object()) << name;
        // Only terminal_saved_connections may carry the key; for the other names its mere presence
        // fails, whatever its value.
        EXPECT_EQ(schema.contains("additionalProperties"), name == "terminal_saved_connections")
            << name;
    }
    EXPECT_EQ(with_definition, 12);
    // These tools can be called with no arguments, so "required" must be left out altogether, not
    // given as an empty list.
    for (auto name : {"terminal_jobs", "terminal_list", "terminal_list_ports",
                      "terminal_saved_connections", "terminal_env"})
        EXPECT_FALSE(router_tool_definition(name)->input_schema.contains("required")) << name;
    EXPECT_EQ(router_tool_definition("terminal_close")->input_schema.at("required"),
              json::array({"session_id"}));
    // The write tool's description carries backslash escapes as text, not control characters.
    const auto write = router_tool_definition("terminal_write")->description;
    // The raw literals look for a backslash followed by a letter. In an ordinary literal the first
    // would search for a real line break and miss the text.
    EXPECT_NE(write.find(R"(newline (\n))"), std::string::npos);
    EXPECT_NE(write.find(R"(\u0003 for Ctrl+C)"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::terminal
