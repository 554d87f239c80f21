// JSON-RPC message classification, answers, and the version-dependent error code.
#include "mcp/protocol/jsonrpc.h"

#include <gtest/gtest.h>

namespace tarnwick::mcp::protocol {
namespace {

using nlohmann::json;

// Each row lists what every field must hold after classification, including the fields that stay
// empty for its kind. Numeric and string ids keep their JSON type, so the response with "5" must
// not come back as the number 5.
TEST(JsonRpc, ClassifiesMessages) {
    struct Case {
        const char* text;
        MessageKind kind;
        json id;
        std::string method;
        json params;
    };
    // Absent and null params both come out as an empty object, so a handler need not tell them
    // apart. An array is kept as an array, while a plain string as params makes the whole message
    // invalid.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", MessageKind::Request, 1, "tools/list",
         json::object()},
        {R"({"jsonrpc":"2.0","id":"a","method":"m","params":{"x":1}})",
         MessageKind::Request,
         "a",
         "m",
         {{"x", 1}}},
        {R"({"jsonrpc":"2.0","id":2,"method":"m","params":null})", MessageKind::Request, 2, "m",
         json::object()},
        {R"({"jsonrpc":"2.0","id":3,"method":"m","params":[1,2]})",
         MessageKind::Request,
         3,
         "m",
         {1, 2}},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", MessageKind::Notification,
         nullptr, "notifications/initialized", json::object()},
        {R"({"jsonrpc":"2.0","id":4,"result":{}})", MessageKind::Response, 4, "", json::object()},
        {R"({"jsonrpc":"2.0","id":"5","error":{"code":1,"message":"x"}})", MessageKind::Response,
         "5", "", json::object()},
        // Invalid: the id is kept when it is usable, so that the error can name it.
        {R"({"jsonrpc":"2.0","id":6,"method":7})", MessageKind::Invalid, 6, "", json::object()},
        {R"({"id":7,"method":"m"})", MessageKind::Invalid, 7, "", json::object()},
        {R"({"jsonrpc":"2.0","id":null,"method":"m"})", MessageKind::Invalid, nullptr, "",
         json::object()},
        {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", MessageKind::Invalid, nullptr, "",
         json::object()},
        {R"({"jsonrpc":"2.0","id":8,"method":"m","params":"text"})", MessageKind::Invalid, 8, "",
         json::object()},
        {R"({"jsonrpc":"2.0","id":9})", MessageKind::Invalid, 9, "", json::object()},
        {R"({"jsonrpc":"2.0","result":{}})", MessageKind::Invalid, nullptr, "", json::object()},
        {R"("text")", MessageKind::Invalid, nullptr, "", json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = classify_message(json::parse(c.text));
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.id, c.id);
        EXPECT_EQ(m.method, c.method);
        EXPECT_EQ(m.params, c.params);
        // A problem text must be there for an invalid message and must be empty for the other
        // kinds, so each row checks both directions.
        EXPECT_EQ(m.problem.empty(), c.kind != MessageKind::Invalid);
    }
}

// Builds text with the given number of containers around the inner text, arrays at even levels and
// objects at odd ones, then closes them in reverse order. For example, nested(3) gives
// [{"k":[1]}]. Mixing the two makes the limit count both kinds of container.
std::string nested(int levels, std::string_view inner = "1") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += inner;
    for (int i = levels - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
    return text;
}

// The expected problem also tells which check must win when a text has two faults. Whichever is
// met first from the left counts: four million open brackets pass the depth limit long before
// their missing end matters, while "[1,,]" breaks the syntax before the deep part starts.
TEST(JsonRpc, ParsesBodiesUpToTheNestingLimit) {
    const std::string too_deep = "nests deeper than 128 levels";
    const std::string not_json = "not valid JSON";
    struct Case {
        const char* name;
        std::string text;
        std::string problem;  // empty: parses
    };
    // An empty container counts as a level of its own, so MAX_JSON_DEPTH - 1 levels around "[]"
    // just fit and MAX_JSON_DEPTH levels around "{}" do not. In the params row the message object
    // itself is the extra level.
    const std::vector<Case> cases = {
        {"at the limit", nested(MAX_JSON_DEPTH), ""},
        {"empty containers at the limit", nested(MAX_JSON_DEPTH - 1, "[]"), ""},
        {"one level over", nested(MAX_JSON_DEPTH + 1), too_deep},
        {"an empty container over the limit", nested(MAX_JSON_DEPTH, "{}"), too_deep},
        {"params one level over",
         R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + nested(MAX_JSON_DEPTH) + "}",
         too_deep},
        {"deep and unterminated", std::string(4 * 1024 * 1024, '['), too_deep},
        {"shallow and unterminated", std::string(MAX_JSON_DEPTH, '['), not_json},
        {"deep after a syntax error", "[1,,]" + std::string(1000, '['), not_json},
        {"not JSON", "{\"jsonrpc\":", not_json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_message(c.text);
        if (c.problem.empty()) {
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(parsed->dump(), json::parse(c.text).dump());
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().code, PARSE_ERROR);
            // The test looks for a part of the message, so the parser may add details such as a
            // position around it.
            EXPECT_NE(parsed.error().message.find(c.problem), std::string::npos)
                << parsed.error().message;
        }
    }
}

// Usable integers run from the lowest signed to the highest unsigned 64-bit value. The JSON
// library stores an integer outside that span as a floating-point number, which would lose digits
// on the way back, so 18446744073709551616 is refused while the number one below it passes.
TEST(JsonRpc, IdsComeBackExactlyAsSentOrMakeTheMessageInvalid) {
    struct Case {
        std::string id;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"1", true},
        {"0", true},
        {"-1", true},
        {R"("abc")", true},
        {R"("")", true},
        {R"("1.5")", true},
        {"9223372036854775807", true},
        {"-9223372036854775808", true},
        {"18446744073709551615", true},
        {"18446744073709551616", false},
        {"-9223372036854775809", false},
        {"1.5", false},
        {"1.0", false},
        {"1e3", false},
        {"-0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The id is spliced in as raw text, so the comparison below is made against the very
        // characters that were sent.
        auto parsed = parse_message(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"m"})");
        ASSERT_TRUE(parsed);
        auto message = classify_message(std::move(*parsed));
        if (c.usable) {
            EXPECT_EQ(message.kind, MessageKind::Request);
            // The library's default object type keeps its keys sorted, which puts id before
            // jsonrpc and makes the full text predictable.
            EXPECT_EQ(wire_text(response_message(message.id, json::object())),
                      R"({"id":)" + c.id + R"(,"jsonrpc":"2.0","result":{}})");
        } else {
            EXPECT_EQ(message.kind, MessageKind::Invalid);
            // An id that cannot be returned exactly is dropped instead of being echoed in a
            // rounded form.
            EXPECT_TRUE(message.id.is_null());
        }
    }
}

TEST(JsonRpc, BuildsAnswers) {
    EXPECT_EQ(response_message(1, RpcOutcome(json{{"a", 1}})),
              json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})"));
    // With nothing in the third field the error object must have no data member at all; the next
    // case fills it and expects it to appear.
    RpcOutcome error = std::unexpected(JsonRpcError{-32601, "Method not found", {}});
    EXPECT_EQ(
        response_message("x", error),
        json::parse(
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})"));
    // A null id is written out as null and not left out, which is how JSON-RPC marks an error
    // whose request could not be identified.
    EXPECT_EQ(error_message(nullptr, JsonRpcError{-32000, "m", json{{"k", 2}}}),
              json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"m",)"
                          R"("data":{"k":2}}})"));
}

// The byte 0xFF cannot occur in UTF-8, and the library's default dump throws on it. Here it must
// turn into the three bytes of U+FFFD, so that one bad character in a text does not cost the whole
// answer.
TEST(JsonRpc, WireTextReplacesInvalidUtf8) {
    json message = {{"text", std::string("ok\xff")}};
    EXPECT_EQ(wire_text(message), "{\"text\":\"ok\xEF\xBF\xBD\"}");
}

TEST(JsonRpc, ResourceNotFoundFollowsTheClientVersion) {
    struct Case {
        std::optional<json> peer;
        int code;
        int expected;
    };
    // The change starts on the day 2026-07-28 itself: the day before keeps -32002, and later dates
    // are treated like the day. A version that is a number, is missing or has no peer at all
    // counts as old, and codes other than -32002 pass through even for a new client.
    const std::vector<Case> cases = {
        {json{{"protocolVersion", "2026-07-28"}}, -32002, INVALID_PARAMS},
        {json{{"protocolVersion", "2026-12-01"}}, -32002, INVALID_PARAMS},
        {json{{"protocolVersion", "2026-07-27"}}, -32002, -32002},
        {json{{"protocolVersion", "2025-11-25"}}, -32002, -32002},
        {json{{"protocolVersion", 20260728}}, -32002, -32002},
        {json::object(), -32002, -32002},
        {std::nullopt, -32002, -32002},
        {json{{"protocolVersion", "2026-07-28"}}, -32601, -32601},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer ? c.peer->dump() : "no peer");
        RpcOutcome outcome = std::unexpected(JsonRpcError{c.code, "text", {}});
        adapt_error_code(outcome, c.peer ? &*c.peer : nullptr);
        EXPECT_EQ(outcome.error().code, c.expected);
        EXPECT_EQ(outcome.error().message, "text");
    }
    RpcOutcome success = json::object();
    const json newer = {{"protocolVersion", "2026-07-28"}};
    // A success has no error to read, and std::expected leaves reading one undefined, so the
    // function has to check for success before it looks at the code.
    adapt_error_code(success, &newer);
    EXPECT_TRUE(success.has_value());
}

}  // namespace
}  // namespace tarnwick::mcp::protocol
