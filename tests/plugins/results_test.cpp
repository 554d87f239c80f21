// Tool result and argument helpers: the failure value, the never-failing JSON conversion and
// the required text argument.
#include "plugins/results.h"

#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tarnwick {
namespace {

using nlohmann::json;

struct PortRecord {
    std::string name;
    std::uint32_t baud = 0;
};

void to_json(json& j, const PortRecord& record) {
    j = json{{"name", record.name}, {"baud", record.baud}};
}

// A record whose map cannot be written as JSON: its conversion refuses non-text keys.
struct KeyedRecord {
    std::map<int, std::string> by_number;
};

void to_json(json& j, const KeyedRecord& record) {
    if (!record.by_number.empty()) throw std::invalid_argument("map key must be a string");
    j = json::object();
}

TEST(ToolError, IsTheOkFalseObjectWithErrorFirstInCompactText) {
    EXPECT_EQ(tool_error("disk full").dump(), R"({"error":"disk full","ok":false})");
    EXPECT_EQ(tool_error_owned("unknown id: 7").dump(), R"({"error":"unknown id: 7","ok":false})");
    EXPECT_EQ(tool_error("").dump(), R"({"error":"","ok":false})");
}

TEST(ToJsonOrEmpty, ConvertsRecordsAndCollections) {
    EXPECT_EQ(to_json_or_empty(PortRecord{"COM3", 9600}), (json{{"baud", 9600}, {"name", "COM3"}}));
    EXPECT_EQ(to_json_or_empty(std::vector<PortRecord>{{"a", 1}, {"b", 2}}).size(), 2u);
    EXPECT_EQ(to_json_or_empty(KeyedRecord{}), json::object());
}

TEST(ToJsonOrEmpty, AFailedConversionGivesAnEmptyArrayAndOneErrorLine) {
    test::LogCapture logs("plugins");
    const json value = to_json_or_empty(KeyedRecord{{{1, "one"}}});
    EXPECT_EQ(value, json::array());
    EXPECT_EQ(
        logs.messages(),
        (std::vector<std::string>{
            "tool result failed to serialize; returning [] instead: map key must be a string"}));
}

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

}  // namespace
}  // namespace tarnwick
