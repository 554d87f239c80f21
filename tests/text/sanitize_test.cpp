// The secret sanitizer: tables of texts and their cleaned forms, hostile inputs that a scan
// which looked at long runs again at every position would not finish, and a comparison with a
// plain position-by-position scan on many generated texts.
#include "text/sanitize.h"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

namespace tarnwick {
namespace {

using nlohmann::json;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string HEX40 = "0123456789abcdef0123456789ABCDEF01234567";
const std::string JWT =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

TEST(RedactSecretsInText, ReplacesTheSecretForms) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"", std::nullopt},
        {"nothing to see here", std::nullopt},
        {std::string(31, 'a'), std::nullopt},
        {std::string(32, 'a'), "<redacted>"},
        {HEX40 + "-x", "<redacted>-x"},
        {HEX40 + "_x", "<redacted>_x"},
        {HEX40 + " x", "<redacted> x"},
        {HEX40 + ".", "<redacted>."},
        {HEX40 + "g", std::nullopt},
        {"id " + HEX40 + "G1", std::nullopt},
        {"AKIAIOSFODNN7EXAMPLE", "<redacted>"},
        {"AKIAIOSFODNN7EXAMPL", std::nullopt},
        {"token ghp_abcdefghijklmnopqrst!", "token <redacted>!"},
        {"ghp_abcdefghijklmnopqrs", std::nullopt},
        {"xghp_abcdefghijklmnopqrst", "x<redacted>"},
        {"gho_abcdefghijklmnopqrst ghs_abcdefghijklmnopqrst ghr_abcdefghijklmnopqrst",
         "<redacted> <redacted> <redacted>"},
        {"xoxb-123456789012-abc xoxp-123456789012-abc xoxa-123456789012-abc",
         "<redacted> <redacted> <redacted>"},
        {"AIzaSyA-1234567890abcdefghijklmnopq", "<redacted>"},
        {"AIzaSyA-1234567890abcdefghijklmnop", std::nullopt},
        {"key sk-proj-abcdefghijklmno", "key <redacted>"},
        {"sk-short", std::nullopt},
        {JWT, "<redacted jwt>"},
        {"Bearer " + JWT + " end", "Bearer <redacted jwt> end"},
        // With a full stop after it the run holds three; the payload's start holds two.
        {JWT + ".", "eyJhbGciOiJIUzI1NiJ9.<redacted jwt>"},
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", std::nullopt},
        {"https://user:pw@example.com/x", "https://user:<redacted>@example.com/x"},
        {"postgres://admin:s3cret@db:5432/app?x=1", "postgres://admin:<redacted>@db:5432/app?x=1"},
        {"see git+ssh://me:pass@host", "see git+ssh://me:<redacted>@host"},
        {"https://:pw@example.com", std::nullopt},
        {"https://user@example.com", std::nullopt},
        {"https://user:@example.com", std::nullopt},
        {"https://host/a:b@c", std::nullopt},
        {"abcdefghijklmhttp://u:p@h", "abcdefghijklmhttp://u:<redacted>@h"},
        {"a://u:p@h a://v:q@i", "a://u:<redacted>@h a://v:<redacted>@i"},
        {"x -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n",
         "<redacted private key block>"},
        {"AKIAIOSFODNN7EXAMPLE -----BEGIN EC PRIVATE KEY-----", "<redacted private key block>"},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", std::nullopt},
        {"PRIVATE KEY----- before -----BEGIN X", std::nullopt},
        {"caf\xC3\xA9 " + std::string(32, 'f') + "\xC3\xA9", "caf\xC3\xA9 <redacted>\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets_in_text(c.in), c.out) << c.in;
}

TEST(IsSensitiveKey, MatchesWordsWholeOrAtTheEdgesOfTheName) {
    const struct {
        std::string key;
        bool sensitive;
    } cases[] = {
        {"password", true},    {"PASSWORD", true},
        {"api-key", true},     {"db_password", true},
        {"token_url", true},   {"MyToken", true},
        {"X-Api-Key", true},   {"client_secret", true},
        {"secret-key", true},  {"cf-access-client-secret", true},
        {"user.passwd", true}, {"TO\u212AEN", true},
        {"PASS\u0130", false}, {"db-PASSWORD\u212A", false},
        {"tokens", false},     {"tokenizer", false},
        {"", false},           {"user", false},
        {"key", false},        {"passwords", false},
        {"api_keys", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sensitive_key(c.key), c.sensitive) << c.key;
}

TEST(SanitizeMemoryText, CleansPlainTextLineByLine) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain text \t \n\n", "plain text \t \n\n"},
        {"plain text  \n \n", "plain text  \n \n"},
        {"plain text  ", "plain text"},
        {"one\r\ntwo\r\n", "one\ntwo\n"},
        {"one\rtwo", "one\rtwo"},
        {"password=hunter2", "password=<redacted>"},
        {"  DB_PASSWORD = hunter2 ", "  DB_PASSWORD =<redacted>"},
        {"password: hunter2", "password: <redacted>"},
        {"\"api_key\": \"abc\",", "\"api_key\": \"<redacted>\","},
        {"\"api_key\": abc,", "\"api_key\": <redacted>"},
        {"password:hunter2", "password:hunter2"},
        {"user=bob token=abc", "user=bob token=<redacted>"},
        {"API_\u212AEY=abc", "API_\u212AEY=<redacted>"},
        {"x=1 \xCE\xA3 TO\u212AEN=abc", "x=1 \xCE\xA3 TO\u212AEN=<redacted>"},
        {"note: password=x", "note: password=<redacted>"},
        {"a=b: c", "a=b: c"},
        {"password=x: y", "password=<redacted>"},
        {"  Authorization: Basic dXNlcjpwYXNz", "  Authorization: <redacted>"},
        {"authorization:", "authorization: <redacted>"},
        {"X-API-KEY: abc: def", "X-API-KEY: <redacted>"},
        {"Bearer abcde", "Bearer abcde"},
        {"Bearer abcdef", "Bearer <redacted>"},
        {"  bearer abcdefgh  ", "Bearer <redacted>"},
        {"url=https://u:p@h", "url=https://u:<redacted>@h"},
        {"key=" + HEX40, "key=<redacted>"},
        {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nxyz\n-----END RSA PRIVATE KEY-----\nb\n",
         "a\n<redacted private key block>\nb\n"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3Blbn\r\n", "<redacted private key block>\n"},
        {"k: -----BEGIN PRIVATE KEY-----MIIB-----END PRIVATE KEY----- x\nnext",
         "<redacted private key block>\nnext"},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_memory_text(c.in), c.out) << c.in;
}

// A quoted sensitive key followed by a colon and a quoted value loses the value only: the
// quotes, the key and the rest of the line stay, so a JSON line still reads as JSON. The
// quotes may be escaped to any level, as JSON text inside JSON strings writes them.
TEST(SanitizeMemoryText, TakesOnlyTheValueOfAQuotedKey) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {R"(note {"password":"hunterZ1"} end)", R"(note {"password":"<redacted>"} end)"},
        {R"(py {'api_key': 'k-123', 'user': 'bob'})",
         R"(py {'api_key': '<redacted>', 'user': 'bob'})"},
        {R"(x {"user":"bob", "Password" :  "p w", "n":1})",
         R"(x {"user":"bob", "Password" :  "<redacted>", "n":1})"},
        {R"(js {"token":'t1',"secret":"s2"})",
         R"(js {"token":'<redacted>',"secret":"<redacted>"})"},
        {R"(log {"cfg":"{\"password\":\"x\"}"} end)",
         R"(log {"cfg":"{\"password\":\"<redacted>\"}"} end)"},
        {R"(log {"a":"{\"b\":\"{\\\"db_password\\\": \\\"x\\\"}\"}"})",
         R"(log {"a":"{\"b\":\"{\\\"db_password\\\": \\\"<redacted>\\\"}\"}"})"},
        // Escaped quotation marks and backslashes inside the value belong to it.
        {R"(p {"password":"a\"b\\"} q)", R"(p {"password":"<redacted>"} q)"},
        {R"(p {\"password\":\"a\\\"b\"} q)", R"(p {\"password\":\"<redacted>\"} q)"},
        {R"(cut "password":"abc)", R"(cut "password":"<redacted>)"},
        {R"(empty "token":"")", R"(empty "token":"<redacted>")"},
        {R"(done {"password":"<redacted>"})", R"(done {"password":"<redacted>"})"},
        {R"("password":"x" token=abc)", R"("password":"<redacted>" token=<redacted>)"},
        {R"(a {"note":"x"} b)", R"(a {"note":"x"} b)"},
        {R"(a {"passwords":"x","key":"y"})", R"(a {"passwords":"x","key":"y"})"},
        {R"(a "password" = "x")", R"(a "password" =<redacted>)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_memory_text(c.in), c.out) << c.in;
        EXPECT_EQ(sanitize_memory_text(c.out), c.out) << "cleaned again: " << c.out;
    }
}

TEST(SanitizeMemoryText, CleansAJsonTextStructurally) {
    const std::string deep_ok = repeat("[", 128) + "\"password: x\"" + repeat("]", 128);
    const std::string deeper = repeat("[", 129) + "\"password: x\"" + repeat("]", 129);
    const std::string deep_ok_clean =
        repeat("[", 128) + "\"password: <redacted>\"" + repeat("]", 128);
    const std::string deeper_clean =
        repeat("[", 129) + "\"password: <redacted>\"" + repeat("]", 129);
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"{\"a\": 1,  \"b\": [true, null]}  \n", "{\"a\": 1,  \"b\": [true, null]}  \n"},
        {"{\"b\": 1, \"Password\": \"x\"}", "{\"Password\":\"<redacted>\",\"b\":1}"},
        {"{ \"token\" : \"<redacted>\" }", "{\"token\":\"<redacted>\"}"},
        {"{\"x\": {\"secret\": {\"deep\": [1, 2]}}, \"n\": 1.5}",
         "{\"n\":1.5,\"x\":{\"secret\":\"<redacted>\"}}"},
        {"[\"ghp_abcdefghijklmnopqrst\", 2]", "[\"<redacted>\",2]"},
        // String values go through the line rules of a plain text, at any depth; names stay,
        // line endings stay, and a string the rules leave alone keeps the text as it was.
        {"{\"note\": \"password: hunter2\"}", "{\"note\":\"password: <redacted>\"}"},
        {R"({"cfg":"password=hunterB2"})", R"({"cfg":"password=<redacted>"})"},
        {R"({"a":{"b":[{"h":"Authorization: Bearer tok0123456789"}]},"n":1})",
         R"({"a":{"b":[{"h":"Authorization: <redacted>"}]},"n":1})"},
        {R"(["Bearer abcdefgh", "bearer abcde"])", R"(["Bearer <redacted>","bearer abcde"])"},
        {R"({"env": "A=1\r\nDB_PASSWORD=x  \nB=2\n"})",
         R"({"env":"A=1\r\nDB_PASSWORD=<redacted>\nB=2\n"})"},
        {R"({"a": "x  \n", "b": "password: <redacted>"})",
         R"({"a": "x  \n", "b": "password: <redacted>"})"},
        {R"("token=abc")", R"("token=<redacted>")"},
        // A JSON document inside a string value keeps its shape and loses the secrets only.
        {R"({"cfg":"{\"password\":\"x\"}"})", R"({"cfg":"{\"password\":\"<redacted>\"}"})"},
        {R"({"a":"{\"b\":\"{\\\"token\\\":\\\"t\\\"}\"}"})",
         R"({"a":"{\"b\":\"{\\\"token\\\":\\\"<redacted>\\\"}\"}"})"},
        {R"({"cfg":"{'api_key': 'k1', 'n': 2}"})",
         R"({"cfg":"{'api_key': '<redacted>', 'n': 2}"})"},
        {"{\"n\": 123456789012345678901234567890123456}", "{\"n\": <redacted>}"},
        {"\"plain string\"", "\"plain string\""},
        {"{\"k\":\"-----BEGIN PRIVATE KEY-----\\nMII\\n-----END PRIVATE KEY-----\"}",
         "{\"k\":\"<redacted private key block>\"}"},
        {deep_ok, deep_ok_clean},
        // Depth changes nothing: a deep text is JSON like any other.
        {deeper, deeper_clean},
        {repeat("[", 200) + R"({"password":"hunter2","n":1})" + repeat("]", 200),
         repeat("[", 200) + R"({"n":1,"password":"<redacted>"})" + repeat("]", 200)},
        {repeat(R"({"a":)", 200) + R"({"Token" : "x", "k": "ghp_abcdefghijklmnopqrst"})" +
             repeat("}", 200),
         repeat(R"({"a":)", 200) + R"({"Token":"<redacted>","k":"<redacted>"})" + repeat("}", 200)},
        {"{\"a\":1} trailing", "{\"a\":1} trailing"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_memory_text(c.in), c.out) << c.in;
}

TEST(SanitizeJsonValue, ReportsWhetherAnythingWasReplaced) {
    json unchanged = {{"a", {1, "two"}}};
    EXPECT_FALSE(sanitize_json_value(unchanged));
    json already = {{"secret", "<redacted>"}};
    EXPECT_TRUE(sanitize_json_value(already)) << "a sensitive member always counts as changed";
    json nested = {{"list", {{{"API_KEY", 7}}}}};
    EXPECT_TRUE(sanitize_json_value(nested));
    EXPECT_EQ(nested, json({{"list", {{{"API_KEY", "<redacted>"}}}}}));
    json line = {{"cfg", {"x", "password=hunterB2"}}};
    EXPECT_TRUE(sanitize_json_value(line));
    EXPECT_EQ(line, json({{"cfg", {"x", "password=<redacted>"}}}));
    json cleaned = {{"cfg", "password=<redacted>"}};
    EXPECT_FALSE(sanitize_json_value(cleaned)) << "a string cleaned before is left as it is";
}

// Inputs on which a scan that measured runs again at every position would take hours; each
// must finish (the suite's time-out catches a regression) with the result of the rules.
TEST(SanitizerHostileInputs, FinishInLinearTime) {
    constexpr std::size_t N = 1 << 20;
    EXPECT_EQ(redact_secrets_in_text(std::string(N, 'a') + "g"), std::nullopt);
    EXPECT_EQ(redact_secrets_in_text(std::string(N, 'a') + "-"), "<redacted>-");
    EXPECT_EQ(redact_secrets_in_text(repeat("eyJ", N / 3)), std::nullopt);
    EXPECT_EQ(redact_secrets_in_text(repeat("eyJ.", N / 4)), std::nullopt);
    EXPECT_EQ(redact_secrets_in_text(repeat("-----BEGIN ", N / 11)), std::nullopt);
    EXPECT_EQ(redact_secrets_in_text(repeat("-----BEGIN ", N / 11) + "PRIVATE KEY-----"),
              "<redacted private key block>");
    EXPECT_EQ(redact_secrets_in_text(repeat("a://", N / 4)), std::nullopt);
    EXPECT_EQ(redact_secrets_in_text("a://" + std::string(N, 'z')), std::nullopt);
    EXPECT_EQ(redact_secrets_in_text(repeat("AKIA", N / 4) + "!"), "<redacted>!");
    EXPECT_EQ(redact_secrets_in_text(repeat("ghp_x", N / 5)), "<redacted>");

    const std::string separators = repeat("a=", N / 2);
    EXPECT_EQ(sanitize_memory_text(separators), separators);
    EXPECT_EQ(sanitize_memory_text(repeat("a: ", N / 3) + "x"), repeat("a: ", N / 3) + "x");
    EXPECT_EQ(sanitize_memory_text(separators + "token=x"), separators + "token=<redacted>");
    EXPECT_EQ(sanitize_memory_text(repeat("\" = ", N / 4) + "z"), repeat("\" = ", N / 4) + "z");
    EXPECT_EQ(sanitize_memory_text(repeat("[", N)), repeat("[", N));
    // Nesting far deeper than a call stack could follow, cleaned and written back whole.
    const std::string deep = repeat("[", N / 4) + R"({"secret":[1]})" + repeat("]", N / 4);
    EXPECT_EQ(sanitize_memory_text(deep),
              repeat("[", N / 4) + R"({"secret":"<redacted>"})" + repeat("]", N / 4));
    EXPECT_EQ(sanitize_memory_text(repeat("-----BEGIN X PRIVATE KEY-----\n", N / 32)),
              "<redacted private key block>\n");
    // The same separators inside JSON string values, one long line and many short ones.
    EXPECT_EQ(sanitize_memory_text("[\"" + separators + "token=x\"]"),
              "[\"" + separators + "token=<redacted>\"]");
    const std::string lines = "[\"" + repeat("a=b\\n", N / 5) + "\"]";
    EXPECT_EQ(sanitize_memory_text(lines), lines);
    // Quoted keys: many that are not sensitive, many marks and backslashes, and one value
    // that never closes.
    EXPECT_EQ(sanitize_memory_text("x" + repeat(R"("a":)", N / 4)), "x" + repeat(R"("a":)", N / 4));
    EXPECT_EQ(sanitize_memory_text("x" + repeat(R"('\")", N / 3)), "x" + repeat(R"('\")", N / 3));
    EXPECT_EQ(sanitize_memory_text("x" + std::string(N, '\\') + R"("a":"y")"),
              "x" + std::string(N, '\\') + R"("a":"y")");
    EXPECT_EQ(sanitize_memory_text(R"(x "token":")" + repeat(R"(\"y)", N / 3)),
              R"(x "token":"<redacted>)");
}

// The rules exactly as stated: at every position the rules in order, each run measured anew.
std::optional<std::string> reference_redact(std::string_view s) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex = [&](char c) {
        return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    const auto token = [&](char c) { return letter(c) || digit(c) || c == '_' || c == '-'; };
    const auto jwt = [&](char c) { return token(c) || c == '.'; };
    const auto scheme = [&](char c) {
        return letter(c) || digit(c) || c == '+' || c == '-' || c == '.';
    };
    const std::pair<std::string_view, std::size_t> forms[] = {
        {"AKIA", 20},  {"ghp_", 24},  {"gho_", 24},  {"ghs_", 24}, {"ghr_", 24},
        {"xoxb-", 20}, {"xoxp-", 20}, {"xoxa-", 20}, {"AIza", 35}, {"sk-", 20}};
    std::string out;
    bool fired = false;
    std::size_t p = 0;
    const std::size_t n = s.size();
    const auto run = [&](std::size_t from, auto cls) {
        std::size_t e = from;
        while (e < n && cls(s[e])) ++e;
        return e;
    };
    while (p < n) {
        const std::string_view rest = s.substr(p);
        if (rest.size() >= 11 && rest.starts_with("-----BEGIN ") &&
            rest.find("PRIVATE KEY-----") != std::string_view::npos)
            return "<redacted private key block>";
        bool done = false;
        for (const auto& [prefix, min] : forms) {
            if (!rest.starts_with(prefix)) continue;
            const std::size_t e = run(p, token);
            if (e - p >= min) {
                out += "<redacted>";
                p = e;
                fired = done = true;
                break;
            }
        }
        if (done) continue;
        if (rest.starts_with("eyJ")) {
            const std::size_t e = run(p, jwt);
            const auto dots = std::count(s.begin() + p, s.begin() + e, '.');
            if (dots == 2 && e - p >= 40) {
                out += "<redacted jwt>";
                p = e;
                fired = true;
                continue;
            }
        }
        if (rest.size() >= 32) {
            const std::size_t e = run(p, hex);
            if (e - p >= 32 && (e == n || !(letter(s[e]) || digit(s[e])))) {
                out += "<redacted>";
                p = e;
                fired = true;
                continue;
            }
        }
        if (letter(s[p])) {
            const std::size_t q = run(p + 1, scheme);
            if (q < n && q - p <= 12 && s.substr(q).starts_with("://")) {
                const std::size_t a = q + 3;
                std::size_t ae = a;
                while (ae < n && s[ae] != '/' && s[ae] != '?' && s[ae] != '#') ++ae;
                const std::string_view authority = s.substr(a, ae - a);
                const auto at = authority.find('@');
                const auto colon = at == std::string_view::npos ? std::string_view::npos
                                                                : authority.substr(0, at).find(':');
                if (at != std::string_view::npos && colon != std::string_view::npos && colon != 0 &&
                    at - colon >= 2) {
                    out.append(s.substr(p, a + colon - p));
                    out += ":<redacted>@";
                    p = a + at + 1;
                    fired = true;
                    continue;
                }
            }
        }
        out += s[p];
        ++p;
    }
    if (!fired) return std::nullopt;
    return out;
}

// A replaced quoted value: the line with it, and the stretches from each key's opening
// quotation mark to its value's closing one.
struct QuotedLine {
    std::string line;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
};

// The quoted-key rule exactly as stated: at each quotation mark, with the backslashes before
// it, a key up to the same mark after as many backslashes, blanks, a colon, blanks and a
// quoted value at the same level; a sensitive key's value is replaced up to its closing mark.
QuotedLine reference_quoted(std::string_view s) {
    const std::size_t n = s.size();
    const auto quote = [](char c) { return c == '"' || c == '\''; };
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const auto backslashes_before = [&](std::size_t at) {
        std::size_t r = 0;
        while (r < at && s[at - r - 1] == '\\') ++r;
        return r;
    };
    const auto backslashes_from = [&](std::size_t at) {
        std::size_t r = 0;
        while (at + r < n && s[at + r] == '\\') ++r;
        return r;
    };
    QuotedLine out;
    std::size_t i = 0;
    while (i < n) {
        if (!quote(s[i])) {
            out.line += s[i++];
            continue;
        }
        const std::size_t k = backslashes_before(i);
        const char q = s[i];
        std::size_t p = i + 1;
        while (p < n && s[p] != q && s[p] != '\\') ++p;
        const std::string_view key = s.substr(i + 1, p - i - 1);
        bool ok = backslashes_from(p) == k && p + k < n && s[p + k] == q;
        p += k + 1;
        while (ok && p < n && blank(s[p])) ++p;
        ok = ok && p < n && s[p] == ':';
        ++p;
        while (ok && p < n && blank(s[p])) ++p;
        ok = ok && backslashes_from(p) == k && p + k < n && quote(s[p + k]);
        if (!ok || !is_sensitive_key(key)) {
            out.line += s[i++];
            continue;
        }
        const char vq = s[p + k];
        const std::size_t value = p + k + 1;
        std::size_t j = value;
        while (j < n && !(s[j] == vq && backslashes_before(j) >= k &&
                          (backslashes_before(j) - k) % (2 * (k + 1)) == 0))
            ++j;
        const std::size_t begin = out.line.size() - k;
        out.line.append(s.substr(i, value - i));
        out.line += "<redacted>";
        if (j < n) out.line.append(s.substr(j - k, k + 1));
        out.spans.emplace_back(begin, out.line.size());
        i = j < n ? j + 1 : n;
    }
    return out;
}

// The assignment rule exactly as stated, with is_sensitive_key on every candidate key: quoted
// keys first, then the separators that lie outside their stretches.
std::string reference_assignment(std::string_view original) {
    const QuotedLine quoted = reference_quoted(original);
    const std::string_view line = quoted.line;
    const auto inside = [&](std::size_t at) {
        for (const auto& [b, e] : quoted.spans)
            if (at >= b && at < e) return true;
        return false;
    };
    std::size_t s = 0;
    for (;;) {
        const auto eq = line.find('=', s);
        const auto cs = line.find(": ", s);
        if (eq == std::string_view::npos && cs == std::string_view::npos) return std::string(line);
        const bool eq_first =
            cs == std::string_view::npos || (eq != std::string_view::npos && eq < cs);
        const std::size_t sep = eq_first ? eq : cs;
        const std::size_t len = eq_first ? 1 : 2;
        std::string_view key = line.substr(0, sep);
        while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        while (!key.empty() && key.front() == '"') key.remove_prefix(1);
        while (!key.empty() && key.back() == '"') key.remove_suffix(1);
        if (!inside(sep) && is_sensitive_key(key))
            return std::string(line.substr(0, sep + len)) + "<redacted>";
        s = sep + len;
    }
}

std::string generated_text(std::mt19937& rng, std::span<const std::string_view> pieces,
                           std::size_t count) {
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += pieces[pick(rng)];
    return out;
}

TEST(SanitizerAgainstPlainScan, AgreesOnGeneratedTexts) {
    constexpr std::string_view PIECES[] = {"eyJ",
                                           ".",
                                           "-",
                                           "_",
                                           "a",
                                           "f",
                                           "0",
                                           "9",
                                           "g",
                                           "Z",
                                           "AKIA",
                                           "ghp_",
                                           "xoxb-",
                                           "AIza",
                                           "sk-",
                                           "://",
                                           ":",
                                           "@",
                                           "/",
                                           "?",
                                           " ",
                                           "http",
                                           "-----BEGIN ",
                                           "PRIVATE KEY-----",
                                           "0123456789abcdef",
                                           "abcdefghij",
                                           "\xC3\xA9"};
    std::mt19937 rng(20261214);
    for (int i = 0; i < 20000; ++i) {
        const std::string text = generated_text(rng, PIECES, 1 + i % 40);
        ASSERT_EQ(redact_secrets_in_text(text), reference_redact(text)) << text;
    }
}

TEST(SanitizerAgainstPlainScan, AssignmentsAgreeOnGeneratedLines) {
    constexpr std::string_view PIECES[] = {"=",
                                           ": ",
                                           ":",
                                           " ",
                                           "\"",
                                           "token",
                                           "pass",
                                           "word",
                                           "_",
                                           "-",
                                           "x",
                                           "Secret",
                                           "api",
                                           "key",
                                           "tokens",
                                           "a",
                                           "\t",
                                           "auth",
                                           "\u212A",
                                           "\xCE\xA3",
                                           "\xC4\xB0",
                                           "TO\u212AEN",
                                           "\xCE\x9F\xCE\xA3",
                                           "'",
                                           "\\",
                                           "\\\"",
                                           "\\\\\\\"",
                                           "\"password\"",
                                           "'api_key'",
                                           "\\\"token\\\"",
                                           "\":\"",
                                           "\\\":\\\"",
                                           " : "};
    std::mt19937 rng(4242);
    for (int i = 0; i < 20000; ++i) {
        // A leading letter keeps the line from reading as JSON or as a header line.
        const std::string line = "q" + generated_text(rng, PIECES, 1 + i % 30);
        const std::string assigned = reference_assignment(line);
        std::string expected = reference_redact(assigned).value_or(assigned);
        while (!expected.empty() && (expected.back() == ' ' || expected.back() == '\t'))
            expected.pop_back();
        ASSERT_EQ(sanitize_memory_text(line), expected) << line;
    }
}

}  // namespace
}  // namespace tarnwick
