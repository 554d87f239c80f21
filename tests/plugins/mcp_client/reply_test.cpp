// Reading the connected server's replies: JSON and event-stream bodies, the error rules, and
// what a call reply yields (page URL, screenshot name, joined text, the action summary).
#include <gtest/gtest.h>

#include "mcp/protocol/event_stream.h"
#include "plugins/mcp_client/call.h"
#include "plugins/mcp_client/mod.h"
#include "plugins/mcp_client/session.h"
#include "plugins/mcp_client/tabs.h"

namespace tarnwick {
namespace {

using nlohmann::json;

// Gives the error text of an outcome, or "<ok>" for a success, so a call that should have failed
// shows up as a readable mismatch instead of reading an error that is not there.
std::string failure(const McpOutcome& outcome) {
    return outcome ? std::string("<ok>") : error_text(outcome.error());
}

TEST(McpReply, PicksTheAnswerOutOfJsonAndEventStreams) {
    struct Case {
        const char* name;
        std::string text;
        // The request id the reply must carry; empty accepts a message without one.
        std::optional<std::uint64_t> id;
        json expected;
    };
    // Messages without the wanted id are passed over, whether they come before or after the
    // answer. Line ends may be LF or CRLF, even mixed within one body. Adjacent data lines form
    // one JSON text, and the last event counts even without a closing blank line. With no id to
    // match, a message lacking a result yields null instead of an error.
    const std::vector<Case> cases = {
        {"plain json", R"({"jsonrpc":"2.0","id":3,"result":{"a":1}})", 3, json{{"a", 1}}},
        {"notification first",
         "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
         "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":7}\r\n\r\n",
         5, json(7)},
        {"notification last",
         "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":1}\n\ndata: {\"jsonrpc\":\"2.0\","
         "\"method\":\"x\"}\n\n",
         5, json(1)},
        {"split data lines", "data: {\"id\":2,\ndata: \"result\":\"joined\"}\n", 2, json("joined")},
        {"no id needed", R"({"jsonrpc":"2.0"})", std::nullopt, json()},
    };
    for (const auto& c : cases) {
        auto outcome = parse_mcp_reply(c.text, c.id);
        // Stops here on failure, since the outcome is dereferenced next.
        ASSERT_TRUE(outcome) << c.name << ": " << failure(outcome);
        EXPECT_EQ(*outcome, c.expected) << c.name;
    }
}

TEST(McpReply, RefusesWhatDoesNotAnswerTheRequest) {
    // An answer to another request is treated like no answer: id 7 does not serve request 6, and
    // the body is quoted in the error.
    EXPECT_EQ(
        failure(parse_mcp_reply(R"({"jsonrpc":"2.0","id":7,"result":1})", 6)),
        R"(MCP response did not contain a usable JSON-RPC message: {"jsonrpc":"2.0","id":7,"result":1})");
    // The presence of the error key decides, not its value: null still makes the reply a failure,
    // even next to a result, and the generic text fills in for the missing message.
    EXPECT_EQ(failure(parse_mcp_reply(R"({"id":1,"error":null,"result":2})", 1)),
              "MCP error: unknown MCP error");
    EXPECT_EQ(failure(parse_mcp_reply(R"({"id":1,"error":{"message":"nope"}})", 1)),
              "MCP error: nope");
    // The id matches but there is neither result nor error, which gets a message of its own.
    EXPECT_EQ(failure(parse_mcp_reply(R"({"id":1})", 1)), "MCP response missing result");
    // The quoted body is cut to 200 characters and an ellipsis, three bytes in UTF-8, marks the
    // cut, so a huge reply cannot flood the error.
    const std::string long_text(300, 'x');
    EXPECT_EQ(failure(parse_mcp_reply(long_text, 1)),
              "MCP response did not contain a usable JSON-RPC message: " + std::string(200, 'x') +
                  "\xE2\x80\xA6");
}

TEST(McpReply, EventStreamFormsOnlyNonEmptyEvents) {
    // An event with just an id and one with empty data yield no entry. The comment line is not
    // returned, and the data on either side of it comes back as two entries.
    EXPECT_EQ(mcp::protocol::event_stream_data("id: 1\n\ndata:\n\ndata: a\n: c\ndata: b"),
              (std::vector<std::string>{"a", "b"}));
}

// The URL is taken from the rest of the "- Page URL:" line, so the list item after it is not
// included. Web addresses and about:blank are accepted; another scheme or a cut-off "htt" gives
// nothing.
TEST(McpCall, PageUrlFromReply) {
    const auto text_reply = [](std::string text) {
        return json{{"content", json::array({{{"text", text}, {"type", "text"}}})}};
    };
    EXPECT_EQ(page_url_from_reply(text_reply("### Page\n- Page URL: https://a.example/x\n- T")),
              "https://a.example/x");
    EXPECT_EQ(page_url_from_reply(text_reply("- Page URL: about:blank")), "about:blank");
    EXPECT_EQ(page_url_from_reply(text_reply("- Page URL: chrome://version")), std::nullopt);
    EXPECT_EQ(page_url_from_reply(text_reply("- Page URL: htt")), std::nullopt);
}

// The result is the bare file name, cut from the path at either kind of slash, because the
// server's folder is of no use to the caller's lookup by name.
TEST(McpCall, ScreenshotFromReply) {
    const auto text_reply = [](std::string text) {
        return json{{"content", json::array({{{"text", text}, {"type", "text"}}})}};
    };
    EXPECT_EQ(screenshot_from_reply(text_reply(
                  "[shot](C:\\Users\\a\\AppData\\Local\\Temp\\.playwright-mcp\\page-1.png)")),
              "page-1.png");
    EXPECT_EQ(screenshot_from_reply(text_reply("see (/tmp/.playwright-mcp/s.jpeg) done")),
              "s.jpeg");
    // The text in the parentheses must be a single path; two names joined by words are refused
    // rather than guessed at.
    EXPECT_EQ(screenshot_from_reply(text_reply("(/tmp/.playwright-mcp/s.png and x.jpg)")),
              std::nullopt);
    EXPECT_EQ(screenshot_from_reply(text_reply("nothing here")), std::nullopt);
    // A server given an output folder links the file there, relative to its own folder.
    EXPECT_EQ(screenshot_from_reply(text_reply(
                  "### Result\n- [Snapshot](../out/page-1.yml)\n- [Screenshot of viewport]"
                  "(../../data/pwout/page-2026-01-01T00-00-00-000Z.png)\n")),
              "page-2026-01-01T00-00-00-000Z.png");
    // With two image links the first one wins.
    EXPECT_EQ(screenshot_from_reply(text_reply("[shot](C:\\out\\page-2.jpeg) and (x.png)")),
              "page-2.jpeg");
    // An address ending in a slash has no file name, and the ".." below is not accepted as one
    // either.
    EXPECT_EQ(screenshot_from_reply(text_reply("[page](https://example.com/)")), std::nullopt);
    EXPECT_EQ(screenshot_from_reply(text_reply("[up](../..)")), std::nullopt);
}

TEST(McpCall, JoinsTextAndImageItems) {
    // Items are joined by a line break in their order. An image without a stated type becomes a
    // PNG data URL, and the resource item adds nothing, not even an empty line.
    const json result = {{"content", json::array({{{"text", "one"}, {"type", "text"}},
                                                  {{"data", "QUJD"}, {"type", "image"}},
                                                  {{"type", "resource"}, {"uri", "x"}}})}};
    EXPECT_EQ(join_content_items(result), "one\ndata:image/png;base64,QUJD");
    EXPECT_EQ(join_content_items(json::object()), "");
}

TEST(McpCall, ActionSummary) {
    // Arguments come out sorted by key, since nlohmann's json keeps object keys in order; string
    // values are written without quotes.
    EXPECT_EQ(call_script_text("browser_click", json{{"b", 2}, {"a", "two words"}}),
              "mcp: browser_click a=two words b=2");
    // Without arguments the space after the tool name remains.
    EXPECT_EQ(call_script_text("browser_snapshot", json::object()), "mcp: browser_snapshot ");
    const auto cut = call_script_text("t", json{{"k", std::string(300, 'x')}});
    // The limit of 200 characters covers the tool name and arguments but not the "mcp: " prefix:
    // "t k=" takes 4, which leaves 196 for the value.
    EXPECT_EQ(cut, "mcp: t k=" + std::string(196, 'x') + "\xE2\x80\xA6");
    EXPECT_EQ(mcp_call_params("echo", json{{"message", "hi"}}).dump(),
              R"({"arguments":{"message":"hi"},"name":"echo"})");
}

// Header names are compared without regard to case. Content-Type, Mcp-Session-Id and Host are held
// back, even for loopback or https. Authorization and Proxy-Authorization go out over https or to
// loopback, but not over plain http to another machine, private address or not; an ordinary header
// such as X-Trace may go there.
TEST(McpHttp, ConnectTimeHeadersSent) {
    struct Case {
        const char* name;
        const char* url;
        bool sent;
    };
    for (const auto& c : std::vector<Case>{{"X-Trace", "http://192.168.1.5/mcp", true},
                                           {"content-TYPE", "https://a.example/mcp", false},
                                           {"Mcp-Session-Id", "http://127.0.0.1/mcp", false},
                                           {"Host", "http://127.0.0.1/mcp", false},
                                           {"Authorization", "http://127.0.0.1:9229/mcp", true},
                                           {"authorization", "https://a.example/mcp", true},
                                           {"Authorization", "http://192.168.1.5/mcp", false},
                                           {"proxy-authorization", "http://10.0.0.2/mcp", false}}) {
        EXPECT_EQ(extra_header_sent(c.name, c.url), c.sent) << c.name << " " << c.url;
    }
}

TEST(McpHeal, TellsAServerThatLostTheSessionFromOtherFailures) {
    // The word "session" is not enough: a 500 about the session store or an expired session cookie
    // must not count as a lost session. What counts is "Session not found", with or without an
    // HTTP status, or a 400 that complains about the session id itself.
    const struct {
        const char* text;
        bool recycled;
    } cases[] = {
        {R"(MCP server returned HTTP 404: {"error":{"message":"Session not found"}})", true},
        {"MCP error: Session not found", true},
        // How SDK servers answer a session id they never issued, after a restart say.
        {R"(MCP server returned HTTP 400: {"jsonrpc":"2.0","error":{"code":-32000,"message":)"
         R"("Bad Request: No valid session ID provided"},"id":null})",
         true},
        {"MCP server returned HTTP 400: Bad Request: Mcp-Session-Id header is required", true},
        {R"(MCP server returned HTTP 400: {"error":{"message":"Invalid params: url"}})", false},
        {"MCP server returned HTTP 500: session store unavailable", false},
        {"MCP error: the page's session cookie expired", false},
        {"MCP request failed: Couldn't connect to server", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_session_recycled(CommandError(CommandError::Internal{c.text})), c.recycled)
            << c.text;
    }
}

TEST(McpTabs, ReadsTabListsAndFindsTabs) {
    // The index may carry a plus sign, so "+3" is tab 3, but x and -1 are not valid indexes and
    // their lines are skipped. That leaves the desktop page as tab 0 and the outside site as tab
    // 3.
    const std::string list =
        "- 0: (current) [Desk](http://127.0.0.1:18080/desktop/)\n"
        "- +3: [Site](https://example.com/)\n"
        "- x: [Bad](https://bad.example/)\n"
        "- -1: [Neg](https://neg.example/)\n";
    EXPECT_EQ(find_view_tab(list), 3u);
    EXPECT_EQ(find_desktop_tab(list), 0u);
    // A blank tab does not qualify as the view tab.
    EXPECT_EQ(find_view_tab("- 1: about:blank\n"), std::nullopt);
    // The list may arrive as a "result" string, a bare string or content items. In the last form
    // each text is followed by a line break and an image adds nothing; an object with none of
    // these gives no text at all.
    EXPECT_EQ(tab_list_text(json{{"result", "r"}}), "r");
    EXPECT_EQ(tab_list_text(json("t")), "t");
    EXPECT_EQ(tab_list_text(json{{"content", json::array({{{"text", "a"}}, {{"type", "image"}}})}}),
              "a\n");
    EXPECT_EQ(tab_list_text(json::object()), std::nullopt);
}

TEST(McpClientPlugin, ToolDefinitions) {
    McpClientPlugin plugin;
    EXPECT_EQ(plugin.id(), "mcp-client");
    EXPECT_EQ(plugin.name(), "MCP Client");
    const auto routes = plugin.tool_router();
    // Must hold before the routes are indexed below. The order is checked as well, so a new or
    // moved tool needs changes here.
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(routes[0].name, "mcp_client_connect");
    // The size counts bytes, not characters. Rewording a description to another length fails this
    // test.
    EXPECT_EQ(routes[0].description.size(), 304u);  // 302 characters, the em dash being 3 bytes
    EXPECT_EQ(routes[0].input_schema["properties"]["transport"]["enum"].dump(),
              R"(["stdio","http"])");
    // No argument is mandatory for connecting, whereas a call must name its tool.
    EXPECT_FALSE(routes[0].input_schema.contains("required"));
    EXPECT_EQ(routes[1].name, "mcp_client_list");
    EXPECT_EQ(routes[1].description.size(), 132u);
    EXPECT_EQ(routes[1].input_schema.dump(), R"({"type":"object"})");
    EXPECT_EQ(routes[2].name, "mcp_client_call");
    EXPECT_EQ(routes[2].description.size(), 181u);
    EXPECT_EQ(routes[2].input_schema["required"].dump(), R"(["tool"])");
    EXPECT_EQ(routes[3].name, "mcp_client_disconnect");
    EXPECT_EQ(routes[3].description.size(), 109u);
    EXPECT_EQ(routes[3].input_schema.dump(), R"({"type":"object"})");
}

}  // namespace
}  // namespace tarnwick
