// Credential redaction of log lines: what goes (values of sensitive names in queries, header
// lines, JSON members and assignments; bearer tokens; URL passwords) and what stays.
#include "redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick {
namespace {

// Names match in either case and with a prefix, as in X-Api-Key or db_password, but "tokens" and
// "tokenizer" are other words. Where a value ends depends on its form: at & or # in a query, at
// the closing quote in quoted text (an escaped quote does not end it), at white space in
// password=hunter2. An authorization header loses its scheme along with the credential. A URL
// password goes only when both the user and the password are present, and an empty value stays
// empty instead of gaining a marker.
TEST(RedactCredentials, ValuesOfSensitiveNamesBearerTokensAndUrlPasswordsGo) {
    const struct {
        const char* text;
        const char* redacted;
    } cases[] = {
        // Query parameters, the URL's password, and URLs inside other values.
        {"[restore] navigating back to http://127.0.0.1:9/?token=abc&password=hunter2",
         "[restore] navigating back to http://127.0.0.1:9/?token=<redacted>&password=<redacted>"},
        {"https://bob:pw@example.com/p?a=1&api_key=k#frag",
         "https://bob:<redacted>@example.com/p?a=1&api_key=<redacted>#frag"},
        {"mcp: browser_navigate url=https://x.test/?lang=en&access_token=eyJ.abc",
         "mcp: browser_navigate url=https://x.test/?lang=en&access_token=<redacted>"},
        {"?X-Api-Key=1&Client_Secret=2&db_password=3", "?X-Api-Key=<redacted>&Client_Secret=<redacted>&db_password=<redacted>"},
        // Header lines and bearer tokens anywhere.
        {"Authorization: Bearer abc.def", "Authorization: <redacted>"},
        {"proxy-authorization: Basic eDp5", "proxy-authorization: <redacted>"},
        {"x-api-key:k1 next", "x-api-key:<redacted> next"},
        {"error=HTTP 401 for bearer s3cr3t+/=", "error=HTTP 401 for bearer <redacted>"},
        // JSON members, quoted or not, and assignments.
        {R"({"jsonrpc":"2.0","result":{"token":"t\"x","n":1}})",
         R"({"jsonrpc":"2.0","result":{"token":"<redacted>","n":1}})"},
        {R"(headers={"Authorization":"Bearer x","X-Trace":"1"})",
         R"(headers={"Authorization":"<redacted>","X-Trace":"1"})"},
        {"secret = 'a b'", "secret = '<redacted>'"},
        {"password=hunter2 user=bob", "password=<redacted> user=bob"},
        // What stays.
        {"[call] tool=terminal_execute ms=12 ok", "[call] tool=terminal_execute ms=12 ok"},
        {"[rpc] method=tools/call id=Some(3) sid=s-1 http=200 body_head=",
         "[rpc] method=tools/call id=Some(3) sid=s-1 http=200 body_head="},
        {"tokens=5 tokenizer: x", "tokens=5 tokenizer: x"},
        {"http://token.example:8080/path", "http://token.example:8080/path"},
        {"https://user@example.com/ https://:pw@example.com/ https://u:@example.com/",
         "https://user@example.com/ https://:pw@example.com/ https://u:@example.com/"},
        {"password= token=<redacted>", "password= token=<redacted>"},
        {"Bearer", "Bearer"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The marker itself must not be taken for a new value, since a line may pass through here
        // more than once; the second check feeds the expected text back in.
        EXPECT_EQ(redact_credentials(c.text), c.redacted) << c.text;
        // Redacting again changes nothing.
        EXPECT_EQ(redact_credentials(c.redacted), c.redacted) << c.redacted;
    }
}

// This overload changes the value in place. Each string is searched as a log line of its own, so
// the URL in "script" loses its token although the member's name is harmless, while the number and
// the file name come through as they were.
TEST(RedactCredentials, EveryStringOfAJsonValue) {
    nlohmann::json record = {{"duration_ms", 3},
                             {"screenshots", {"mcp-page-1.png"}},
                             {"script", "mcp: browser_navigate url=https://x.test/?token=abc"},
                             {"stdout_tail", "Authorization: Bearer t0k"}};
    redact_credentials(record);
    EXPECT_EQ(record, nlohmann::json({{"duration_ms", 3},
                                      {"screenshots", {"mcp-page-1.png"}},
                                      {"script", "mcp: browser_navigate url=https://x.test/"
                                                 "?token=<redacted>"},
                                      {"stdout_tail", "Authorization: <redacted>"}}));
}

}  // namespace
}  // namespace tarnwick
