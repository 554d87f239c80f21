// Credential redaction of log lines: what goes (values of sensitive names in queries, header
// lines, JSON members and assignments; bearer tokens; the user information of URLs and the
// query parameters that carry secrets) and what stays, and the URL rules alone.
#include "text/redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick {
namespace {

TEST(RedactCredentials, ValuesOfSensitiveNamesBearerTokensAndUrlPasswordsGo) {
    const struct {
        const char* text;
        const char* redacted;
    } cases[] = {
        // Query parameters, the URL's password, and URLs inside other values.
        {"[restore] navigating back to http://127.0.0.1:9/?token=abc&password=hunter2",
         "[restore] navigating back to http://127.0.0.1:9/?token=<redacted>&password=<redacted>"},
        {"https://bob:pw@example.com/p?a=1&api_key=k#frag",
         "https://<redacted>@example.com/p?a=1&api_key=<redacted>#frag"},
        {"mcp: browser_navigate url=https://x.test/?lang=en&access_token=eyJ.abc",
         "mcp: browser_navigate url=https://x.test/?lang=en&access_token=<redacted>"},
        {"?X-Api-Key=1&Client_Secret=2&db_password=3",
         "?X-Api-Key=<redacted>&Client_Secret=<redacted>&db_password=<redacted>"},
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
        {"password= token=<redacted>", "password= token=<redacted>"},
        {"Bearer", "Bearer"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_credentials(c.text), c.redacted) << c.text;
        // Redacting again changes nothing.
        EXPECT_EQ(redact_credentials(c.redacted), c.redacted) << c.redacted;
    }
}

// The URL forms, in both redactions: the whole user information goes whatever it holds (a
// user name alone can be a token), and so do the values of query and fragment parameters that
// carry secrets, whatever the case of their names.
TEST(RedactUrlCredentials, UserInformationAndSecretParametersGo) {
    const struct {
        const char* text;
        const char* redacted;
    } cases[] = {
        {"https://SECRETUSERTOKEN12@host/x", "https://<redacted>@host/x"},
        {"https://u:pa;SECRETP13@host", "https://<redacted>@host"},
        {"https://user@example.com/ https://:pw@example.com/ https://u:@example.com/",
         "https://<redacted>@example.com/ https://<redacted>@example.com/ "
         "https://<redacted>@example.com/"},
        {"https://x-access-token:ghs_SECRET1@github.com/o/r.git",
         "https://<redacted>@github.com/o/r.git"},
        {"https://u:p@ss!$&'()*+,=@host:8443?q", "https://<redacted>@host:8443?q"},
        {"https://u%40x:p%3Aw@h", "https://<redacted>@h"},
        {"http://u:p@[::1]:8080/", "http://<redacted>@[::1]:8080/"},
        {"ftp://anonymous@ftp.example.org", "ftp://<redacted>@ftp.example.org"},
        {"https://TOKEN:<redacted>@github.com", "https://<redacted>@github.com"},
        {"https://h/cb?state=s1&code=SECRETQ9", "https://h/cb?state=s1&code=<redacted>"},
        {"https://h/f?sv=2024&sig=SECRETQ22&se=1", "https://h/f?sv=2024&sig=<redacted>&se=1"},
        {"https://b.s3.amazonaws.com/o?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F1"
         "&X-Amz-Security-Token=T1&X-Amz-Signature=abc123",
         "https://b.s3.amazonaws.com/o?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=<redacted>"
         "&X-Amz-Security-Token=<redacted>&X-Amz-Signature=<redacted>"},
        {"https://h/?Signature=S1&Expires=1&KEY=K1&Token=T2&Access_Token=A1",
         "https://h/?Signature=<redacted>&Expires=1&KEY=<redacted>&Token=<redacted>"
         "&Access_Token=<redacted>"},
        {"https://h/cb#access_token=F1&expires_in=3600",
         "https://h/cb#access_token=<redacted>&expires_in=3600"},
        {"https://h/p;jsessionid=1;sig=S2", "https://h/p;jsessionid=<redacted>"},
        // Names compared once percent-decoded, as the server reads them.
        {"https://h/?%74oken=T1&a=1", "https://h/?%74oken=<redacted>&a=1"},
        {"https://h/?%61ccess%5Ftoken=T2&%73ig=S3",
         "https://h/?%61ccess%5Ftoken=<redacted>&%73ig=<redacted>"},
        {"https://h/?%6=1&to%6Ben=T3", "https://h/?%6=1&to%6Ben=<redacted>"},
        // Authorization codes, session ids, and names ending in _token, _secret or _key.
        {"https://h/cb?auth_code=A1&state=s", "https://h/cb?auth_code=<redacted>&state=s"},
        {"https://h/?SessionId=S4&JSESSIONID=S5",
         "https://h/?SessionId=<redacted>&JSESSIONID=<redacted>"},
        {"https://h/?refresh_token=R1&app_secret=S6&signing_key=K2&Upload_Key=K3",
         "https://h/?refresh_token=<redacted>&app_secret=<redacted>&signing_key=<redacted>"
         "&Upload_Key=<redacted>"},
        // The value runs to the next parameter, the fragment or the end of the line, whatever
        // it holds: what follows it on its line goes with it.
        {"https://h/?token=a,b;c)d'e(f]g!h*i&x=1#frag", "https://h/?token=<redacted>&x=1#frag"},
        {"https://h/?code=C1#state=x", "https://h/?code=<redacted>#state=x"},
        {"see (https://h/?sig=S7) now", "see (https://h/?sig=<redacted>"},
        {R"({"url":"https://TOK1@h/p?code=C1","n":2})",
         R"({"url":"https://<redacted>@h/p?code=<redacted>)"},
        {"https://h/?sig=S8 then\nnext line", "https://h/?sig=<redacted>\nnext line"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_credentials(c.text), c.redacted) << c.text;
        EXPECT_EQ(redact_url_credentials(c.text), c.redacted) << c.text;
        // Redacting again changes nothing.
        EXPECT_EQ(redact_url_credentials(c.redacted), c.redacted) << c.redacted;
    }
}

// Characters that no URL holds as they are still belong to a secret value, as a browser sends
// them on percent-encoded: "7|SECRETTAIL" is one token. Nothing of the value is left, and the
// parameter or fragment after it stays.
TEST(RedactUrlCredentials, ASecretValueGoesWholeWhateverBytesItHolds) {
    for (const std::string inside : {"|", "{", "}", "^", "\"", "\\", " ", "\t", "<", ">", "`"}) {
        for (const std::string name : {"access_token", "code", "X-Amz-Signature"}) {
            const std::string secret = "7" + inside + "SECRETTAIL";
            for (const auto& [after, kept] :
                 {std::pair<std::string, std::string>{"&next=1", "&next=1"},
                  {"#frag", "#frag"},
                  {"&next=1#frag", "&next=1#frag"},
                  {"", ""}}) {
                const std::string url = "https://h/p?a=1&" + name + "=" + secret + after;
                SCOPED_TRACE(url);
                const std::string redacted = "https://h/p?a=1&" + name + "=<redacted>" + kept;
                EXPECT_EQ(redact_credentials(url), redacted);
                EXPECT_EQ(redact_url_credentials(url), redacted);
                EXPECT_EQ(redact_credentials("mcp: browser_navigate url=" + url),
                          "mcp: browser_navigate url=" + redacted);
            }
        }
    }
}

TEST(RedactUrlCredentials, UrlsWithoutSecretsAndOtherTextsStay) {
    for (const char* text : {
             "https://example.com/p?a=1&lang=en#top",
             "https://example.com:8443/a@b?c=d@e",
             "https://h/?codec=h264&keyboard=us&signatures_count=2&keys",
             "https://h/?monkey=1&%6Eame=bob&tokens=5&key_id=2&session_count=3",
             "http://[::1]:9/mcp http://127.0.0.1:9/",
             "see https://example.com and mail bob@example.com",
             R"({"url":"https://example.com","owner":"bob@example.com"})",
             "mailto:bob@example.com",
             "[call] tool=system_file_read ms=3 code=0",
             R"({"error":{"code":-32001,"message":"x"}})",
         }) {
        EXPECT_EQ(redact_credentials(text), text);
        EXPECT_EQ(redact_url_credentials(text), text);
    }
    // The URL rules alone leave every other credential form to the logs that want it.
    EXPECT_EQ(redact_url_credentials("password=x token: y Bearer abcdef https://u@h/?code=1"),
              "password=x token: y Bearer abcdef https://<redacted>@h/?code=<redacted>");
}

TEST(RedactCredentials, EveryStringOfAJsonValue) {
    nlohmann::json record = {{"duration_ms", 3},
                             {"screenshots", {"mcp-page-1.png"}},
                             {"script", "mcp: browser_navigate url=https://x.test/?token=abc"},
                             {"stdout_tail", "Authorization: Bearer t0k"}};
    redact_credentials(record);
    EXPECT_EQ(record, nlohmann::json({{"duration_ms", 3},
                                      {"screenshots", {"mcp-page-1.png"}},
                                      {"script",
                                       "mcp: browser_navigate url=https://x.test/"
                                       "?token=<redacted>"},
                                      {"stdout_tail", "Authorization: <redacted>"}}));
}

}  // namespace
}  // namespace tarnwick
