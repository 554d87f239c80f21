// Host names in their ASCII form, on this platform's conversion: international names mapped
// and encoded, the zero-width joiners dropped, names without an ASCII form refused.
#include "platform/idn.h"

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

TEST(HostToAscii, MapsInternationalNamesAndDropsTheJoiners) {
    const struct {
        const char* host;
        const char* ascii;
    } cases[] = {
        {"example.com", "example.com"},
        {"\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54", "localhost"},
        {"b\u00FCcher.example", "xn--bcher-kva.example"},
        {"B\u00DCCHER.example", "xn--bcher-kva.example"},
        {"127\u30020\u30020\u30021", "127.0.0.1"},
        {"127.0.0.1\u200C", "127.0.0.1"},
        {"127.0.0.\u200D1", "127.0.0.1"},
        {"b\u00FC\u200Ccher.example", "xn--bcher-kva.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto ascii = host_to_ascii(c.host);
        ASSERT_TRUE(ascii) << ascii.error().text();
        EXPECT_EQ(*ascii, c.ascii);
    }
}

TEST(HostToAscii, RefusesNamesWithoutAnAsciiForm) {
    for (const char* host : {"\u200C", "\u200C\u200D", "a\uFFFDb.example", "\xFF.example"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(host_to_ascii(host));
    }
}

}  // namespace
}  // namespace tarnwick::platform
