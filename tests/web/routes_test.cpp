// The route table's matcher and the request helpers every web route uses: query parameters,
// string fields, the Host header, decimal numbers, loopback peers, session ids, event-stream
// chunks and screenshot names.
#include "web/routes.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "web/api.h"
#include "web/panel_stage.h"
#include "web/sse.h"

namespace tarnwick::web {
namespace {

using nlohmann::json;

// Pins down the small functions that stand between a raw request and its handler, each called
// directly with literal input and no server. match_route() turns method and path into a route id;
// the helpers then pull out query values, body fields, the host and the session id, and the
// event-stream functions build the text sent back. What they share is strictness: input is
// compared as it arrived, and a value that is missing or malformed comes back as absent or as a
// ready error reply, not as an exception.
TEST(MatchRoute, MethodFirstThenPathByKind) {
    struct Case {
        const char* method;
        const char* path;
        int id;
    };
    // Paths are matched undecoded, so %73 does not stand for s, and a trailing slash makes another
    // path. Session actions are known by how the path starts and ends, and the two parts may share
    // a slash: /api/sessions/control matches like /api/sessions/abc/control. A tool route needs
    // its last slash but not a name after it.
    const Case cases[] = {
        {"GET", "/api/status", 1},
        {"POST", "/api/status", NO_ROUTE},
        {"HEAD", "/api/status", NO_ROUTE},
        {"get", "/api/status", NO_ROUTE},
        {"GET", "/api/status/", NO_ROUTE},
        {"GET", "/api/%73tatus", NO_ROUTE},
        {"GET", "/api/sessions", 2},
        {"GET", "/api/sessions/", NO_ROUTE},
        {"GET", "/api/sessions/abc/control", 3},
        {"POST", "/api/sessions/abc/control", 13},
        {"POST", "/api/sessions/control", 13},
        {"POST", "/api/sessions/abc/approval", 14},
        {"POST", "/api/sessions/abc/grants", 15},
        {"POST", "/api/tools/", 23},
        {"POST", "/api/tools/terminal_list", 23},
        {"POST", "/api/tools", NO_ROUTE},
        {"PUT", "/api/settings", 18},
        {"GET", "/api/settings", 17},
        {"POST", "/api/settings", NO_ROUTE},
        {"GET", "/api/events", 24},
        {"GET", "/api/events/poll", 16},
        {"POST", "/mcp", 30},
        {"GET", "/panel/", 31},
        {"GET", "/panel/panel.js", 32},
        {"OPTIONS", "/desktop/x", 33},
        {"GET", "/", 34},
        {"GET", "/.well-known/oauth-protected-resource", 35},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_route(c.method, c.path), c.id) << c.method << " " << c.path;
}

TEST(WebHelpers, QueryParamTakesTheFirstExactKeyRaw) {
    const std::optional<std::string> query = "a=1&after=5&after=6";
    EXPECT_EQ(query_param(query, "after"), "5");
    EXPECT_EQ(query_param(std::string("after"), "after"), std::nullopt);
    EXPECT_EQ(query_param(std::string("afterx=1"), "after"), std::nullopt);
    // An empty value differs from a missing one: "after=" gives an empty string, while "after"
    // with no equals sign gives nothing.
    EXPECT_EQ(query_param(std::string("after="), "after"), "");
    EXPECT_EQ(query_param(std::string("name=a%20b+c"), "name"), "a%20b+c");
    EXPECT_EQ(query_param(std::nullopt, "after"), std::nullopt);
}

TEST(WebHelpers, StringFieldsAreTrimmedAndBlankIsAbsent) {
    // Trimming comes before the blank test, so three spaces end up absent. The number 5 is not
    // turned into text, and a body that is an array gives nothing, where indexing it by name would
    // throw.
    const json body = {{"blank", "   "}, {"x", " x "}, {"n", 5}};
    EXPECT_EQ(json_str_field(body, "blank"), std::nullopt);
    EXPECT_EQ(json_str_field(body, "x"), "x");
    EXPECT_EQ(json_str_field(body, "n"), std::nullopt);
    EXPECT_EQ(json_str_field(json::array(), "x"), std::nullopt);
}

TEST(WebHelpers, HostNumbersAndLoopback) {
    http::Request request;
    EXPECT_EQ(request_host(request), std::nullopt);
    request.set(boost::beast::http::field::host, " 127.0.0.1:18080 ");
    EXPECT_EQ(request_host(request), "127.0.0.1");
    // The host ends at the first colon, which drops the port from an IPv4 address but leaves only
    // the bracket of an IPv6 one.
    request.set(boost::beast::http::field::host, "[::1]:80");
    EXPECT_EQ(request_host(request), "[");

    EXPECT_EQ(parse_u64_decimal("+5"), 5u);
    // This is the largest 64-bit value; the last entry in the list below is one more and must be
    // refused, not wrapped round to 0.
    EXPECT_EQ(parse_u64_decimal("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "abc", "1.0", "18446744073709551616"})
        EXPECT_EQ(parse_u64_decimal(bad), std::nullopt) << bad;

    using boost::asio::ip::make_address;
    // The whole 127.x.x.x range counts as loopback. The IPv4-mapped form does not, and neither
    // does an unknown peer.
    EXPECT_TRUE(is_loopback_peer(make_address("127.9.0.1")));
    EXPECT_TRUE(is_loopback_peer(make_address("::1")));
    EXPECT_FALSE(is_loopback_peer(make_address("::ffff:127.0.0.1")));
    EXPECT_FALSE(is_loopback_peer(make_address("10.0.0.1")));
    EXPECT_FALSE(is_loopback_peer(std::nullopt));
}

TEST(WebHelpers, SessionIdsAreWhatTheSessionManagerMakes) {
    for (const char* good :
         {"/api/sessions/term-0a1b2c-3", "/api/sessions/abc_1/control", "/api/sessions/A/x/y"}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parse_session_id(good))) << good;
    }
    EXPECT_EQ(std::get<std::string>(parse_session_id("/api/sessions/term-1/anything")), "term-1");
    // An id ends at the next slash and may hold letters, digits, dashes and underscores, but not
    // 65 of them. The last string is given its length, 17, because otherwise it would stop at the
    // zero byte and leave the valid id "a".
    for (const std::string& bad : std::vector<std::string>{
             "/api/sessions/", "/api/sessions//x", "/api/sessions/a.b", "/api/sessions/a%2e",
             "/api/session/x", "/api/sessions/" + std::string(65, 'a'),
             std::string("/api/sessions/a\0b", 17)}) {
        const auto parsed = parse_session_id(bad);
        ASSERT_TRUE(std::holds_alternative<http::Response>(parsed)) << bad;
        EXPECT_EQ(std::get<http::Response>(parsed).body(),
                  R"({"ok":false,"error":"invalid session id"})");
    }
}

TEST(SseChunks, ItemsCarryTheVersionAndLagsTheirCount) {
    EventEnvelope envelope{7, AgentEvent(AgentEvent::TermClose{"term-1"})};
    const std::string chunk = sse_event_data(envelope);
    EXPECT_TRUE(chunk.starts_with("data: {\"event\":{")) << chunk;
    EXPECT_TRUE(chunk.ends_with(",\"seq\":7,\"v\":1}\n\n")) << chunk;
    // A version already in the object is overwritten, 9 becoming 1. An array has no place for one
    // and goes out unchanged. The blank line at the end is what closes an event for the reader.
    EXPECT_EQ(sse_value_data(json{{"ev", "sessions-changed"}, {"v", 9}}),
              "data: {\"ev\":\"sessions-changed\",\"v\":1}\n\n");
    EXPECT_EQ(sse_value_data(json::array({1})), "data: [1]\n\n");
    EXPECT_EQ(sse_lagged_count_data(12), "data: {\"v\":1,\"lagged\":12}\n\n");
    EXPECT_EQ(sse_lagged_notice().size(), 29u);
}

TEST(Evidence, ScreenshotNames) {
    for (const char* good : {"a.png", "shot-1_2.x.png"}) EXPECT_TRUE(is_screenshot_name(good));
    // A name needs something before a lowercase .png and may hold single dots, as in
    // shot-1_2.x.png, but not two in a row. Slashes of both kinds, percent signs and a zero byte
    // are refused, so a name cannot lead to another folder.
    for (const std::string& bad :
         std::vector<std::string>{"", ".png", "a.PNG", "a b.png", "../a.png", "a/b.png", "a\\b.png",
                                  "a..png", "a%20.png", "actions.jsonl", std::string("a\0.png", 6)})
        EXPECT_FALSE(is_screenshot_name(bad)) << bad;
}

}  // namespace
}  // namespace tarnwick::web
