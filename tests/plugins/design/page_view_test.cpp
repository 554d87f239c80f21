// page_view's target parsing and token redaction.
#include <gtest/gtest.h>

#include "plugins/design/mod.h"

namespace tarnwick {
namespace {

// The second argument, 18080, is the port used when the target has none.
TEST(DesignTarget, ParsesHostAndPort) {
    using Parsed = std::optional<std::pair<std::string, std::uint16_t>>;
    // A bare host takes the default port, but a colon with nothing after it is refused. A plus
    // sign before the number is accepted, a minus or a space is not, and 65536 is one past the
    // 16-bit range. An IPv6 host keeps its brackets, and the colons inside them are not taken for
    // the port separator.
    const std::vector<std::pair<std::string, Parsed>> cases = {
        {"127.0.0.1:8080", std::pair{std::string("127.0.0.1"), std::uint16_t{8080}}},
        {"localhost", std::pair{std::string("localhost"), std::uint16_t{18080}}},
        {"localhost:+81", std::pair{std::string("localhost"), std::uint16_t{81}}},
        {"[::1]:80", std::pair{std::string("[::1]"), std::uint16_t{80}}},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1: 80", std::nullopt},
    };
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(parse_design_target(target, 18080), expected) << target;
}

TEST(DesignRedaction, TokenOrPanelMarker) {
    // With a known token, every occurrence in the text is replaced and counted, here two.
    const std::optional<std::string> token = "tok";
    auto redacted = redact_page_token("a tok b tok", token);
    EXPECT_EQ(redacted.text, "a <redacted> b <redacted>");
    EXPECT_EQ(redacted.redactions, 2u);
    EXPECT_EQ(redact_page_token("nothing", token).redactions, 0u);

    // Without a token, the quoted value after the __PANEL_TOKEN__ marker is replaced instead, and
    // the quotes stay.
    redacted = redact_page_token(R"(<script>window.__PANEL_TOKEN__="s3cret";</script>)", {});
    EXPECT_EQ(redacted.text, R"(<script>window.__PANEL_TOKEN__="<redacted>";</script>)");
    EXPECT_EQ(redacted.redactions, 1u);
    // A marker with no quoted value after it leaves the text as it was.
    redacted = redact_page_token("x __PANEL_TOKEN__ no quote", {});
    EXPECT_EQ(redacted.text, "x __PANEL_TOKEN__ no quote");
    EXPECT_EQ(redacted.redactions, 0u);
    // A value that is already redacted is not counted again, so a second pass reports zero.
    EXPECT_EQ(redact_page_token(R"(__PANEL_TOKEN__="<redacted>")", {}).redactions, 0u);
}

}  // namespace
}  // namespace tarnwick
