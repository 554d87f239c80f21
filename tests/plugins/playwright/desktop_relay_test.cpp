// DevTools answers as the relay to the desktop view hands them back: every WebSocket address
// names the relay, everything else stays as the view wrote it.
#include "plugins/playwright/desktop_relay.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

constexpr std::string_view RELAY = "127.0.0.1:4242";

struct AnswerCase {
    const char* name;
    const char* body;
    // None when the answer passes unchanged.
    std::optional<const char*> pointed;
};

TEST(DevToolsAnswer, WebSocketAddressesPointAtTheRelay) {
    const AnswerCase cases[] = {
        {"version",
         R"({
   "Browser": "Chrome/156.0.8078.149",
   "Protocol-Version": "1.3",
   "webSocketDebuggerUrl": "ws://127.0.0.1:9333/devtools/browser/d9c31a1e"
})",
         R"({"Browser":"Chrome/156.0.8078.149","Protocol-Version":"1.3","webSocketDebuggerUrl":"ws://127.0.0.1:4242/devtools/browser/d9c31a1e"})"},
        {"list: a page, a worker without addresses",
         R"([ {
   "description": "",
   "devtoolsFrontendUrl": "https://chrome-devtools-frontend.appspot.com/serve_rev/@9f3b/inspector.html?ws=127.0.0.1:9333/devtools/page/EA9E",
   "id": "EA9E",
   "type": "page",
   "url": "http://127.0.0.1:9333/ws://127.0.0.1:9333/",
   "webSocketDebuggerUrl": "ws://127.0.0.1:9333/devtools/page/EA9E"
}, {
   "id": "W1",
   "type": "service_worker",
   "url": "https://example.com/sw.js"
} ])",
         R"([{"description":"","devtoolsFrontendUrl":"https://chrome-devtools-frontend.appspot.com/serve_rev/@9f3b/inspector.html?ws=127.0.0.1:4242/devtools/page/EA9E","id":"EA9E","type":"page","url":"http://127.0.0.1:9333/ws://127.0.0.1:9333/","webSocketDebuggerUrl":"ws://127.0.0.1:4242/devtools/page/EA9E"},{"id":"W1","type":"service_worker","url":"https://example.com/sw.js"}])"},
        {"the front end on the view's own port, other query parts and a fragment kept",
         R"({"devtoolsFrontendUrl": "/devtools/inspector.html?panel=console&ws=localhost:9333/devtools/page/P&x=1#top", "devtoolsFrontendUrlCompat": "/devtools/inspector.html?wss=[::1]:9333/devtools/page/P"})",
         R"({"devtoolsFrontendUrl":"/devtools/inspector.html?panel=console&ws=127.0.0.1:4242/devtools/page/P&x=1#top","devtoolsFrontendUrlCompat":"/devtools/inspector.html?ws=127.0.0.1:4242/devtools/page/P"})"},
        {"another host, a secure scheme, no path",
         R"([{"webSocketDebuggerUrl": "ws://[::1]:9333/devtools/page/A"}, {"webSocketDebuggerUrl": "wss://view.example:443/devtools/page/B"}, {"webSocketDebuggerUrl": "ws://127.0.0.1:9333"}])",
         R"([{"webSocketDebuggerUrl":"ws://127.0.0.1:4242/devtools/page/A"},{"webSocketDebuggerUrl":"ws://127.0.0.1:4242/devtools/page/B"},{"webSocketDebuggerUrl":"ws://127.0.0.1:4242"}])"},
        {"an address that is no WebSocket URL is left out",
         R"({"id": "X", "webSocketDebuggerUrl": "http://127.0.0.1:9333/devtools/page/X"})",
         R"({"id":"X"})"},
        {"an empty list", "[]", std::nullopt},
        {"the protocol description",
         R"({"domains": [{"domain": "Page"}], "version": {"major": "1"}})", std::nullopt},
        {"a target without addresses (attached elsewhere)", R"({"id": "T", "type": "page"})",
         std::nullopt},
        {"a text answer", "Unknown command: nope", std::nullopt},
        {"an empty answer", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pointed = point_devtools_answer_at(c.body, RELAY);
        if (c.pointed) {
            ASSERT_TRUE(pointed.has_value());
            EXPECT_EQ(*pointed, *c.pointed);
        } else {
            EXPECT_FALSE(pointed.has_value()) << *pointed;
        }
    }
}

}  // namespace
}  // namespace tarnwick
