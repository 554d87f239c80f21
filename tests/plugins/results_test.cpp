// Tool result and argument helpers: the failure value, the never-failing JSON conversion, the
// required text argument, and path arguments, whose NUL byte every tool that takes a path
// refuses before it acts.
#include "plugins/results.h"

#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "support/log_capture.h"
#include "support/plugin_state.h"

namespace tarnwick {
namespace {

using nlohmann::json;

// Converts without failing, so it covers the ordinary path. A conversion that throws needs
// KeyedRecord.
struct PortRecord {
    std::string name;
    std::uint32_t baud = 0;
};

// nlohmann::json finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as PortRecord. Moved elsewhere, the record would no longer convert.
void to_json(json& j, const PortRecord& record) {
    j = json{{"name", record.name}, {"baud", record.baud}};
}

// A record whose map cannot be written as JSON: its conversion refuses non-text keys.
struct KeyedRecord {
    std::map<int, std::string> by_number;
};

// Only a filled map throws: KeyedRecord{} becomes {}, while a single entry such as {1, "one"}
// raises the exception. One type therefore serves both the working and the failing test below.
void to_json(json& j, const KeyedRecord& record) {
    if (!record.by_number.empty()) throw std::invalid_argument("map key must be a string");
    j = json::object();
}

TEST(ToolError, IsTheOkFalseObjectWithErrorFirstInCompactText) {
    // The expected texts are compared byte for byte. nlohmann::json keeps object members sorted by
    // key, which puts "error" before "ok" whatever order they were set in.
    EXPECT_EQ(tool_error("disk full").dump(), R"({"error":"disk full","ok":false})");
    EXPECT_EQ(tool_error_owned("unknown id: 7").dump(), R"({"error":"unknown id: 7","ok":false})");
    EXPECT_EQ(tool_error("").dump(), R"({"error":"","ok":false})");
}

TEST(ToJsonOrEmpty, ConvertsRecordsAndCollections) {
    // This compares JSON values, not text, so the order in which the expected members are written
    // does not matter.
    EXPECT_EQ(to_json_or_empty(PortRecord{"COM3", 9600}), (json{{"baud", 9600}, {"name", "COM3"}}));
    EXPECT_EQ(to_json_or_empty(std::vector<PortRecord>{{"a", 1}, {"b", 2}}).size(), 2u);
    EXPECT_EQ(to_json_or_empty(KeyedRecord{}), json::object());
}

TEST(ToJsonOrEmpty, AFailedConversionGivesAnEmptyArrayAndOneErrorLine) {
    // The capture has to exist before the conversion runs, because the error line is written
    // during that call.
    test::LogCapture logs("plugins");
    // The outer braces build the record, the middle ones its map and the inner ones the single
    // entry. That entry is enough to make to_json throw.
    const json value = to_json_or_empty(KeyedRecord{{{1, "one"}}});
    // The fallback is [] whatever the type was, even for a record that would have become an
    // object.
    EXPECT_EQ(value, json::array());
    EXPECT_EQ(
        logs.messages(),
        (std::vector<std::string>{
            "tool result failed to serialize; returning [] instead: map key must be a string"}));
}

// A text member is returned as it stands, and an empty text counts as present. A number, null,
// boolean, array or object is treated like a missing member. The name is matched with its case, so
// "Session_Id" does not stand in for "session_id", and arguments that are not an object give the
// same error instead of an exception.
TEST(RequiredStrArg, ReturnsTextMembersAndRefusesEverythingElse) {
    const std::string missing = "Invalid parameters: missing required field: session_id";
    const struct {
        json arguments;
        std::optional<std::string> expected;  // none: the InvalidParams error
    } cases[] = {
        {json{{"session_id", "term-1"}}, "term-1"},
        {json{{"session_id", ""}}, ""},
        {json{{"session_id", 5}}, std::nullopt},
        {json{{"session_id", nullptr}}, std::nullopt},
        {json{{"session_id", true}}, std::nullopt},
        {json{{"session_id", json::array({"a"})}}, std::nullopt},
        {json{{"session_id", json::object()}}, std::nullopt},
        {json{{"Session_Id", "term-1"}}, std::nullopt},
        {json::object(), std::nullopt},
        {json::array(), std::nullopt},
        {json(nullptr), std::nullopt},
    };
    // ASSERT guards the dereference that follows in both branches: reading the value of a failed
    // result, or the error of a good one, is not allowed.
    for (const auto& c : cases) {
        const auto result = required_str_arg(c.arguments, "session_id");
        if (c.expected) {
            ASSERT_TRUE(result) << c.arguments.dump();
            EXPECT_EQ(*result, *c.expected);
        } else {
            ASSERT_FALSE(result) << c.arguments.dump();
            EXPECT_EQ(result.error().to_string(), missing);
            EXPECT_EQ(result.error().error_code(), "invalid_params");
        }
    }
}

// path_arg has three outcomes: a text, an empty optional when the member is absent or not a text,
// and an error for a NUL byte. required_path_arg turns the middle outcome into an error as well.
// For {"path": 7} the first gives no value and the second "missing required field: path".
TEST(PathArg, ReadsTextsAndRefusesANulByte) {
    using namespace std::string_literals;
    const std::string refused = "Invalid parameters: path must not contain a NUL byte";
    // The NUL cases need the s suffix on their literals. A std::string built from a plain literal
    // ends at the first \0, so "/tmp/a\0" would arrive as the ordinary path "/tmp/a" and nothing
    // would be refused.
    const struct {
        json arguments;
        std::optional<std::string> optional;  // path_arg's text; none: absent
        std::string required;                 // required_path_arg's text or error
        bool refused;
    } cases[] = {
        {json{{"path", "/tmp/a b"}}, "/tmp/a b", "/tmp/a b", false},
        {json{{"path", ""}}, "", "", false},
        {json{{"path", 7}}, std::nullopt, "Invalid parameters: missing required field: path",
         false},
        {json::object(), std::nullopt, "Invalid parameters: missing required field: path", false},
        {json{{"path", "/tmp/nul\0suffix"s}}, std::nullopt, refused, true},
        {json{{"path", "\0"s}}, std::nullopt, refused, true},
        {json{{"path", "/tmp/a\0"s}}, std::nullopt, refused, true},
    };
    for (const auto& c : cases) {
        // Both helpers read the same arguments, so each row also shows that they agree on the text
        // and on the refusal.
        const auto optional = path_arg(c.arguments, "path");
        const auto required = required_path_arg(c.arguments, "path");
        if (c.refused) {
            ASSERT_FALSE(optional) << c.arguments.dump();
            EXPECT_EQ(optional.error().to_string(), refused);
            EXPECT_EQ(optional.error().error_code(), "invalid_params");
        } else {
            ASSERT_TRUE(optional) << c.arguments.dump();
            // The result holds a std::optional itself, so one dereference gives the optional, and
            // an absent path compares equal to std::nullopt.
            EXPECT_EQ(*optional, c.optional) << c.arguments.dump();
        }
        // The text and the error share one expected column: whichever the call produced is
        // compared with c.required.
        EXPECT_EQ(required ? *required : required.error().to_string(), c.required)
            << c.arguments.dump();
    }
}

// Every tool argument that names a path, through the registered tools: a NUL byte in it is
// refused before anything is opened, written, connected or fetched, so the file named by the
// part before the NUL byte never appears.
TEST(PathArg, EveryToolThatTakesAPathRefusesANulByteAndWritesNothing) {
    using namespace std::string_literals;
    test::TempDir dir;
    const std::string stem = (dir / "nul").generic_string();
    // The bytes before the NUL spell dir/nul, which is the name a C interface would see if the
    // whole text were passed on to it.
    const std::string nul_path = stem + "\0suffix"s;
    // Base arguments for the sftp rows. Each row replaces or adds one member, so the path under
    // test is the only one holding a NUL byte.
    const json sftp = {{"op", "download"},
                       {"host", "127.0.0.1"},
                       {"port", 1},
                       {"user", "u"},
                       {"remote_path", "/etc/hostname"},
                       {"local_path", (dir / "local").generic_string()}};
    // Takes the arguments by value, so a change made for one row never reaches sftp or another
    // row.
    const auto with = [](json args, const char* key, const std::string& value) {
        args[key] = value;
        return args;
    };
    const struct {
        const char* tool;
        json arguments;
        const char* key;
    } cases[] = {
        {"system_file_list", {{"path", nul_path}}, "path"},
        {"system_file_stat", {{"path", nul_path}}, "path"},
        {"system_file_read", {{"path", nul_path}}, "path"},
        {"system_file_write", {{"path", nul_path}, {"text", "x"}}, "path"},
        {"system_file_write", {{"path", nul_path}, {"text", "x"}, {"append", true}}, "path"},
        {"system_file_download", {{"url", "http://files.invalid/f"}, {"path", nul_path}}, "path"},
        {"system_file_upload", {{"path", nul_path}}, "path"},
        {"terminal_sftp", with(sftp, "local_path", nul_path), "local_path"},
        {"sftp", with(sftp, "remote_path", "/etc/hostname\0x"s), "remote_path"},
        {"terminal_sftp", with(sftp, "key_path", nul_path), "key_path"},
        {"terminal_open",
         {{"kind", "ssh"}, {"target", "u@127.0.0.1:1"}, {"key_path", nul_path}},
         "key_path"},
        {"terminal_open", {{"kind", "serial"}, {"target", stem + "\0?baud=9600"s}}, "target"},
    };
    // Declared before the pool, so the state is destroyed after it and outlives a handler still
    // running there.
    const auto state = test::build_state_in(dir);
    boost::asio::thread_pool pool(1);
    for (const auto& c : cases) {
        // Stops the test at an unknown tool name, since the route is dereferenced in the next
        // statement.
        const auto route = registry_lookup_tool(state->registry, c.tool);
        ASSERT_TRUE(route) << c.tool;
        // The handler is a coroutine. It runs on the pool's thread while the test thread waits in
        // get(), so the cases go strictly one after another.
        const auto outcome =
            boost::asio::co_spawn(pool, route->handler(c.arguments, {}), boost::asio::use_future)
                .get();
        // A call that wrongly succeeds is dumped, so the mismatch shows what the tool answered.
        // The message names the argument, for instance key_path, and not just "path".
        EXPECT_EQ(outcome ? outcome->dump() : outcome.error().to_string(),
                  fmt::format("Invalid parameters: {} must not contain a NUL byte", c.key))
            << c.tool;
        EXPECT_FALSE(std::filesystem::exists(dir / "nul")) << c.tool << " " << c.key;
        // Clears a file that a failing case left, so that the next cases are not blamed for it.
        std::filesystem::remove(dir / "nul");
    }
    pool.join();
}

}  // namespace
}  // namespace tarnwick
