// Tests of the configuration bootstrap: creation from the template, quarantine with token
// salvage, credential completion, the line scan, the unknown-key warnings, the token mask and
// the start-up loader's token report.
#include "agent/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/env.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Written with parentheses because braces would pick the initializer-list constructor and give two
// characters instead of 64. The letter a is itself a hex digit, so the result has the shape of a
// token.
const std::string TOKEN_A(64, 'a');
// 22 + 22 + 16 + 4 = 64 hex digits in mixed case. The capitals make is_credential reject it, so a
// salvaged TOKEN_B cannot pass for a generated token. It also begins and ends with 0123, which the
// mask test relies on.
const std::string TOKEN_B = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
const std::string SECRET_C(64, 'c');

// Accepts the generated form: exactly 64 digits, lower case only. An empty optional is false
// before the size is read, so callers may pass an optional without checking it first.
bool is_credential(const std::optional<std::string>& v) {
    return v && v->size() == 64 && std::all_of(v->begin(), v->end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Binary mode keeps carriage returns, which the crlf case compares byte for byte. A file that
// cannot be opened also reads as an empty string, so a test that must tell the two apart checks
// for existence itself.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class BootstrapTest : public ::testing::Test {
  protected:
    // The etc folder below dir_ is left out on purpose of the set-up: the loader has to make it
    // when no configuration exists, and tests that plant a file there create it first.
    BootstrapTest() { fs::create_directories(dir_); }
    ~BootstrapTest() override {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the whole test process.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The parent folder must exist already, since opening the stream does not create it and a
    // failed open is silent here. The temporary stream closes at the end of the statement, so the
    // bytes are in the file before the loader runs.
    void write(const fs::path& p, std::string_view text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    // Clears the notices first, so that after a second run in the same test they hold the lines of
    // that run alone. Each line is copied into a string because the view may not outlive the
    // callback.
    Result<LoadedConfig> run(const fs::path& p) {
        notices.clear();
        return load_or_init_config(p,
                                   [this](std::string_view line) { notices.emplace_back(line); });
    }

    // Static because it initialises dir_ while the fixture is still being built. Two random
    // numbers in the name keep tests that run at the same time out of each other's folders.
    static fs::path unique_dir() {
        std::random_device rd;
        return fs::temp_directory_path() /
               ("tarnwick-bootstrap-test-" + std::to_string(rd()) + std::to_string(rd()));
    }

    // Must stay declared before path, whose initialiser reads it; members are initialised in order
    // of declaration.
    fs::path dir_ = unique_dir();
    fs::path path = dir_ / "etc" / "config.yaml";
    std::vector<std::string> notices;
};

TEST_F(BootstrapTest, TemplateLoadsWithItsValues) {
    auto config = load_config_text(DEFAULT_CONFIG_TEMPLATE);
    ASSERT_TRUE(config) << config.error().text();
    // Comparing the whole record shows that the template sets no server value that differs from
    // the built-in defaults.
    EXPECT_EQ(config->server, ServerConfig{});
    EXPECT_EQ(config->platform.console_url, "https://console.tarnwick.io");
    EXPECT_EQ(config->platform.download_url, "https://download.tarnwick.io");
    EXPECT_EQ(config->retention.evidence_days, 30u);
    EXPECT_EQ(config->retention.runs_days, 90u);
    EXPECT_EQ(config->memory, MemoryConfig{});
    EXPECT_TRUE(config_key_warnings(DEFAULT_CONFIG_TEMPLATE).empty());
    // The search covers the raw text, comments included, so even a commented-out example with the
    // colon would fail here. A credential in the template would be shared by every installation
    // made from it.
    EXPECT_EQ(DEFAULT_CONFIG_TEMPLATE.find("device_token:"), std::string::npos);
    EXPECT_EQ(DEFAULT_CONFIG_TEMPLATE.find("proxy_secret:"), std::string::npos);
}

TEST_F(BootstrapTest, NoFileCreatesCompletesAndSaves) {
    auto loaded = run(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    // ElementsAre with one matcher demands exactly one notice: generating the two credentials adds
    // no line here, and the new token is handed back through new_token instead.
    EXPECT_THAT(notices, ElementsAre("  Created default config: " + path.string()));
    ASSERT_TRUE(is_credential(loaded->new_token));
    EXPECT_EQ(loaded->config.server.device_token, loaded->new_token);
    EXPECT_TRUE(is_credential(loaded->config.server.proxy_secret));
    // The two credentials must come from separate draws; reusing one value would let whoever holds
    // the secret act with the token.
    EXPECT_NE(loaded->config.server.proxy_secret, loaded->new_token);
    EXPECT_EQ(loaded->config.platform.console_url, "https://console.tarnwick.io");

    const std::string on_disk = slurp(path);
    // The template's comments are gone because completing the credentials writes the record back
    // in its saved form.
    EXPECT_EQ(on_disk.find('#'), std::string::npos) << "saved form has no comments";
    auto reread = load_config_file(path);
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, loaded->config);

    // The next start finds everything in place: nothing reported, nothing rewritten.
    auto again = run(path);
    ASSERT_TRUE(again);
    EXPECT_TRUE(notices.empty());
    EXPECT_FALSE(again->new_token);
    EXPECT_EQ(again->config, loaded->config);
    // Comparing the bytes, and not just the loaded values, shows that a complete file is not
    // written again.
    EXPECT_EQ(slurp(path), on_disk);
}

// One damaged file and what must survive it. An empty recovered_token means nothing could be
// salvaged and a new token is expected; recovered_secret defaults to empty so that rows without a
// secret can leave it out.
struct QuarantineCase {
    const char* name;
    std::string content;
    std::optional<std::string> recovered_token;
    std::optional<std::string> recovered_secret = std::nullopt;
};

TEST_F(BootstrapTest, QuarantineTable) {
    // The rows fail to load for different reasons: no content, broken YAML such as an unclosed
    // bracket, or a port that is refused. The salvage works on lines, so it can succeed where the
    // parser cannot. With TOKEN_A, then TOKEN_B, then "short", the last value is passed over for
    // its shape and TOKEN_B, the last qualifying one, is kept. TOKEN_A.substr(1) has 63 digits and
    // fails on length; adding g restores the length but not the digits.
    const std::vector<QuarantineCase> cases = {
        {"empty file", "", std::nullopt},
        {"comments only", "# nothing here\n", std::nullopt},
        {"quoted token with comment",
         "server:\n  device_token: \"" + TOKEN_B + "\"  # keep me\n  port: [broken\n", TOKEN_B},
        {"port 0 with token and secret",
         "server:\n  port: 0\n  device_token: " + TOKEN_A + "\n  proxy_secret: '" + SECRET_C +
             "'\n",
         TOKEN_A, SECRET_C},
        {"63 digits", "server:\n  device_token: " + TOKEN_A.substr(1) + "\n  port: x\n",
         std::nullopt},
        {"non-hex digit", "server:\n  device_token: " + TOKEN_A.substr(1) + "g\n  port: x\n",
         std::nullopt},
        {"commented-out token", "# device_token: " + TOKEN_A + "\nserver: [\n", std::nullopt},
        {"auth_token alone", "server:\n  auth_token: " + TOKEN_A + "\n  port: -1\n", TOKEN_A},
        {"device_token wins over auth_token",
         "server:\n  device_token: " + TOKEN_B + "\n  auth_token: " + TOKEN_A + "\n  port: -1\n",
         TOKEN_B},
        {"last qualifying line wins",
         "server:\n  device_token: " + TOKEN_A + "\n  device_token: " + TOKEN_B +
             "\n  device_token: short\n",
         TOKEN_B},
        {"crlf lines", "server:\r\n  device_token: " + TOKEN_B + "\r\n  port: 0\r\n", TOKEN_B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the quarantined file of the previous row as well, so a config.yaml.bad found
        // below can only come from this row.
        fs::remove_all(path.parent_path());
        fs::create_directories(path.parent_path());
        write(path, c.content);
        auto loaded = run(path);
        ASSERT_TRUE(loaded) << loaded.error().text();

        const fs::path bad = path.parent_path() / "config.yaml.bad";
        // The bad file must survive byte for byte, since it is the owner's one copy of the
        // settings that were dropped.
        EXPECT_EQ(slurp(bad), c.content);
        // A fatal check, because the next lines index the first two notices.
        ASSERT_GE(notices.size(), 2u);
        // Only the start is compared; the reason after the colon differs from row to row.
        EXPECT_TRUE(notices[0].starts_with("  !! Failed to load " + path.string() + ": "))
            << notices[0];
        EXPECT_EQ(notices[1],
                  "     Quarantining the bad file as config.yaml.bad and writing a fresh "
                  "default.");

        // Whatever happened, the file now loads and holds exactly the returned record.
        auto reread = load_config_file(path);
        ASSERT_TRUE(reread) << reread.error().text();
        EXPECT_EQ(*reread, loaded->config);
        EXPECT_EQ(loaded->config.platform.console_url, "https://console.tarnwick.io");
        // The port of the fresh default, which shows that nothing but the credentials is carried
        // over from the bad file.
        EXPECT_EQ(loaded->config.server.port, 18080);
        // SECRET_C has the generated shape too, so this check alone cannot tell a salvaged secret
        // from a new one. The exact comparison follows in the branch for a recovered secret.
        EXPECT_TRUE(is_credential(loaded->config.server.proxy_secret) ||
                    loaded->config.server.proxy_secret == c.recovered_secret);

        if (c.recovered_token) {
            EXPECT_EQ(loaded->config.server.device_token, c.recovered_token);
            EXPECT_FALSE(loaded->new_token);
            // The recovery line comes last, after any line about the secret.
            EXPECT_EQ(notices.back(),
                      "     Recovered the previous device_token from the quarantined config.");
            const bool secret_notice =
                std::any_of(notices.begin(), notices.end(), [](const std::string& n) {
                    return n.starts_with(
                        "     !! proxy_secret was missing/corrupt — generated "
                        "a NEW one; gateway /panel/ injection needs the "
                        "console to re-read /api/status");
                });
            if (c.recovered_secret) {
                EXPECT_EQ(loaded->config.server.proxy_secret, c.recovered_secret);
                EXPECT_FALSE(secret_notice);
                // Two quarantine lines and the recovery line make three. A secret that had to be
                // generated adds one more, which gives the four expected in the other branch.
                EXPECT_EQ(notices.size(), 3u);
            } else {
                EXPECT_TRUE(secret_notice);
                EXPECT_EQ(notices.size(), 4u);
            }
        } else {
            // With no token salvaged there is no line about the secret either: both credentials
            // are new, so the two quarantine lines stand alone.
            EXPECT_EQ(notices.size(), 2u);
            ASSERT_TRUE(is_credential(loaded->new_token));
            EXPECT_EQ(loaded->config.server.device_token, loaded->new_token);
        }
    }
}

TEST_F(BootstrapTest, QuarantineReplacesAnOlderBadFile) {
    fs::create_directories(path.parent_path());
    // The quarantine has one fixed name and keeps one generation. An older bad file must be
    // replaced and must not stop the start.
    write(path.parent_path() / "config.yaml.bad", "old quarantine\n");
    write(path, "server: [\n");
    ASSERT_TRUE(run(path));
    EXPECT_EQ(slurp(path.parent_path() / "config.yaml.bad"), "server: [\n");
}

TEST_F(BootstrapTest, PathWithoutExtensionQuarantinesWithSuffix) {
    const fs::path custom = dir_ / "agentconf";
    // This is valid YAML, but a list at the top level; it shows that a file of the wrong shape is
    // quarantined just like one that does not parse.
    write(custom, "- not a mapping\n");
    auto loaded = run(custom);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(slurp(dir_ / "agentconf.yaml.bad"), "- not a mapping\n");
    // The extension is replaced, not extended: settings.yml becomes settings.yaml.bad, the same
    // form a name without extension gets.
    EXPECT_EQ(quarantine_path("etc/settings.yml"), fs::path("etc/settings.yaml.bad"));
    EXPECT_EQ(quarantine_path("etc/config.yaml"), fs::path("etc/config.yaml.bad"));
}

TEST_F(BootstrapTest, BlankTokenRegeneratesTokenAndSecret) {
    fs::create_directories(path.parent_path());
    // Three spaces are a value to YAML but count as no token. The file still loads, so it is
    // completed in place and not quarantined, which is why no notice is expected.
    write(path, "server:\n  device_token: \"   \"\n  proxy_secret: " + SECRET_C + "\n");
    auto loaded = run(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(notices.empty());
    ASSERT_TRUE(is_credential(loaded->new_token));
    EXPECT_EQ(loaded->config.server.device_token, loaded->new_token);
    EXPECT_TRUE(is_credential(loaded->config.server.proxy_secret));
    // The old secret had the right shape and is replaced all the same: a secret does not outlive
    // the token it was paired with.
    EXPECT_NE(loaded->config.server.proxy_secret, SECRET_C);
    EXPECT_EQ(*load_config_file(path), loaded->config);
}

TEST_F(BootstrapTest, TokenWithoutSecretGetsASecretSilently) {
    fs::create_directories(path.parent_path());
    // The reverse of the blank token: a token that is present stays, and only the missing secret
    // is generated.
    write(path, "# my comment\nserver:\n  device_token: " + TOKEN_A + "\n");
    auto loaded = run(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(notices.empty());
    EXPECT_FALSE(loaded->new_token);
    EXPECT_EQ(loaded->config.server.device_token, TOKEN_A);
    EXPECT_TRUE(is_credential(loaded->config.server.proxy_secret));
    // Adding the secret means saving the whole record, and the saved form has no room for the
    // owner's comments.
    EXPECT_EQ(slurp(path).find("# my comment"), std::string::npos) << "rewritten in saved form";
    EXPECT_EQ(*load_config_file(path), loaded->config);
}

TEST_F(BootstrapTest, CompleteFileIsLeftUntouched) {
    fs::create_directories(path.parent_path());
    // One-letter credentials are enough. In a file that loads, a value only has to be non-blank;
    // the 64-digit rule belongs to the salvage from a file that does not load.
    const std::string text = "# keep\nserver:\n  device_token: x\n  proxy_secret: y\n";
    write(path, text);
    auto loaded = run(path);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(notices.empty());
    EXPECT_FALSE(loaded->new_token);
    EXPECT_EQ(slurp(path), text);
}

// The file holds the device token: when it cannot be made private it is neither read nor
// rewritten, and start-up stops there. A file the agent makes is private from its creation and
// needs nothing more.
TEST_F(BootstrapTest, AFileThatCannotBeMadePrivateIsAnError) {
    std::vector<fs::path> asked;
    // Records each path it is asked about and then refuses, so the test can check both whether the
    // loader asked and for which file.
    const MakePrivateFn refusing = [&](const fs::path& p) -> Result<bool> {
        asked.push_back(p);
        return fail("Permission denied");
    };
    auto made = load_or_init_config(
        path, [](std::string_view) {}, refusing);
    ASSERT_TRUE(made) << made.error().text();
    // The first start makes the file itself and must not ask for it to be made private afterwards.
    EXPECT_TRUE(asked.empty());

    fs::create_directories(path.parent_path());
    // Broken on purpose: if the loader read the file despite the refusal, it would quarantine it,
    // and the checks on the text and on config.yaml.bad would fail.
    const std::string text = "server:\n  device_token: " + TOKEN_A + "\n  port: [broken\n";
    write(path, text);
    auto loaded = load_or_init_config(
        path, [](std::string_view) {}, refusing);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "config.yaml could not be made private: Permission denied");
    // The callback gets the canonical path, which can differ from the given one where the
    // temporary folder is reached through a link.
    EXPECT_EQ(asked, std::vector<fs::path>{fs::canonical(path)});
    EXPECT_EQ(slurp(path), text);
    EXPECT_FALSE(fs::exists(path.parent_path() / "config.yaml.bad"));
}

// A file others could open is said to have been found so, whichever way it then loads, and
// keeps its token: the clients use it.
TEST_F(BootstrapTest, AFileFoundOpenIsSaidToBeSoAndKeepsItsToken) {
    fs::create_directories(path.parent_path());
    const std::string complete =
        "server:\n  device_token: " + TOKEN_A + "\n  proxy_secret: " + SECRET_C + "\n";
    for (const bool open : {true, false}) {
        // The first text loads as it stands, the second goes through quarantine and salvage. Both
        // routes must pass on the callback's answer, where true means others could open the file.
        for (const std::string& text :
             {complete, "server:\n  device_token: " + TOKEN_A + "\n  port: [broken\n"}) {
            SCOPED_TRACE(text);
            write(path, text);
            const MakePrivateFn found = [open](const fs::path&) -> Result<bool> { return open; };
            auto loaded = load_or_init_config(
                path, [](std::string_view) {}, found);
            ASSERT_TRUE(loaded) << loaded.error().text();
            EXPECT_EQ(loaded->found_open, open);
            EXPECT_EQ(loaded->config.server.device_token, TOKEN_A);
            EXPECT_FALSE(loaded->new_token);
        }
    }
}

// What the start says of the token follows what the file held: a file others could open is
// said to have been found so only when the token it held stays in use, and a generated token
// replaces one only when the file gave it a value that could not be kept (a blank value is
// none).
TEST_F(BootstrapTest, WhatIsSaidOfTheTokenFollowsWhatTheFileHeld) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        bool kept;                        // the file's token stays in use
        bool replaced;                    // a generated token replaces one the file held
    };
    // A quoted 'my token' is a real value but not 64 hex digits, so the salvage cannot keep it and
    // a generated token replaces it. A null or blank value counts as no token, so generating one
    // there replaces nothing. The older spelling auth_token counts as a token the file held.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, false, false},
        {"no token", "server:\n  port: 1234\n", false, false},
        {"a blank token", "server:\n  device_token: \"  \"\n", false, false},
        {"a token", "server:\n  device_token: x\n", true, false},
        {"an unloadable file without a token", "server:\n  port: 0\n", false, false},
        {"an unloadable file with a null token", "server:\n  port: 0\n  device_token: ~\n", false,
         false},
        {"an unloadable file with a token of the owner's making",
         "server:\n  port: 0\n  device_token: 'my token'  # mine\n", false, true},
        {"an unloadable file with the older spelling", "server:\n  auth_token: short\n  port: [\n",
         false, true},
        {"an unloadable file with a token that is salvaged",
         "server:\n  device_token: " + TOKEN_A + "\n  port: [broken\n", true, false},
    };
    for (const bool open : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (open ? ", open to others" : ", private"));
            fs::remove_all(path.parent_path());
            fs::create_directories(path.parent_path());
            // For the row without text the folder exists but the file does not, so the loader
            // takes the creation path.
            if (c.text) write(path, *c.text);
            const MakePrivateFn found = [open](const fs::path&) -> Result<bool> { return open; };
            auto loaded = load_or_init_config(
                path, [](std::string_view) {}, found);
            ASSERT_TRUE(loaded) << loaded.error().text();
            // A token is either kept or newly generated, never both and never neither.
            EXPECT_EQ(loaded->new_token.has_value(), !c.kept);
            EXPECT_EQ(loaded->token_replaced, c.replaced);
            // A file found open whose token is not in use any more is not reported: the token
            // others could have read is worthless by then.
            EXPECT_EQ(loaded->found_open, open && c.kept);
        }
    }
}

// A configuration with a second name elsewhere is never read: what it holds would be chosen
// where that name lies.
class LoadConfigDeathTest : public BootstrapTest {};

// The suite name ends in DeathTest so that GoogleTest runs it ahead of the other suites, before
// they can start threads that would make a death test unreliable.
TEST_F(LoadConfigDeathTest, AFileWithASecondNameIsRefused) {
    fs::create_directories(path.parent_path());
    write(path, "server:\n  device_token: " + TOKEN_A + "\n");
    // The second link raises the file's link count to 2, the number named in the message.
    fs::create_hard_link(path, dir_ / "second-name.yaml");
    EXPECT_EXIT(
        {
            test::set_env("TARNWICK_NO_PAUSE", "1");
            load_config(path);
        },
        ::testing::ExitedWithCode(1),
        // The file's name alone: a death test run in a process of its own makes its own folder.
        HasSubstr("config.yaml: the file has another name elsewhere (a hard link, 2 names); the "
                  "agent does not start: another account could have written it"));
}

TEST_F(BootstrapTest, UnwritableLocationFails) {
    // A plain file where a folder is needed stops even an administrator, so the test does not
    // depend on permissions or on the account that runs it.
    write(dir_ / "blocker", "x");
    auto loaded = run(dir_ / "blocker" / "config.yaml");
    EXPECT_FALSE(loaded);
}

TEST(EnsureDeviceCredentials, GeneratesWhatIsMissing) {
    int calls = 0;
    // Fills the buffer with one byte value per call: 0xA0 for the first, 0xA1 for the second. The
    // hex text then shows which draw a credential came from, and calls shows how many were made.
    RandomSource counting = [&](std::span<unsigned char> out) -> Result<void> {
        std::fill(out.begin(), out.end(), static_cast<unsigned char>(0xA0 + calls++));
        return {};
    };
    const std::string a0 = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "a0";
        return s;
    }();

    Config none;
    auto made = ensure_device_credentials(none, counting);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->changed);
    EXPECT_EQ(made->new_token, a0);
    EXPECT_EQ(none.server.device_token, a0);
    // The prefix a1 proves that the secret came from the second draw, after the token.
    EXPECT_EQ(none.server.proxy_secret->substr(0, 2), "a1");

    Config both;
    both.server.device_token = "t";
    both.server.proxy_secret = "s";
    auto kept = ensure_device_credentials(both, counting);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->changed);
    EXPECT_FALSE(kept->new_token);
    // Still the two draws made for the empty record: a complete one takes no random bytes.
    EXPECT_EQ(calls, 2);

    Config blank_secret;
    blank_secret.server.device_token = "t";
    // A space and a tab count as missing, as for the token, but a blank secret leaves the token
    // alone. Replacing it would lock out the clients that use it.
    blank_secret.server.proxy_secret = " \t";
    auto secret = ensure_device_credentials(blank_secret, counting);
    ASSERT_TRUE(secret);
    EXPECT_TRUE(secret->changed);
    EXPECT_FALSE(secret->new_token);
    EXPECT_EQ(blank_secret.server.device_token, "t");
    EXPECT_TRUE(is_credential(blank_secret.server.proxy_secret));
}

TEST(EnsureDeviceCredentials, RandomSourceFailures) {
    RandomSource broken = [](std::span<unsigned char>) -> Result<void> {
        return fail("no entropy");
    };
    Config c;
    auto r = ensure_device_credentials(c, broken);
    ASSERT_FALSE(r);
    // The token is drawn first, so with nothing set its failure is the one reported. The secret's
    // message can appear only once a token is there, as in the next case.
    EXPECT_EQ(r.error().text(), "failed to generate device token: no entropy");

    Config with_token;
    with_token.server.device_token = "t";
    r = ensure_device_credentials(with_token, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to generate proxy secret: no entropy");

    // The token succeeds, the secret fails: the record keeps the new token.
    int calls = 0;
    RandomSource once = [&](std::span<unsigned char> out) -> Result<void> {
        if (calls++ > 0) return fail("gone");
        std::fill(out.begin(), out.end(), 0x11);
        return {};
    };
    Config half;
    r = ensure_device_credentials(half, once);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to generate proxy secret: gone");
    // Byte 0x11 gives the digits 11, 32 times over. The call changes its argument even when it
    // fails, so a caller must not take an error to mean that the record is as it was.
    EXPECT_EQ(half.server.device_token, std::string(64, '1'));
}

TEST(YamlScalar, LineScanTable) {
    struct Case {
        std::string text;
        std::string key;
        std::optional<std::string> want;
    };
    // The scan reads lines and ignores structure, so nesting depth and broken YAML further down do
    // not matter. Quotes, a trailing comment, a carriage return and a space before the colon are
    // all tolerated. Length is exact: 65 digits are refused, not cut to 64. Key names are
    // case-sensitive, and a later line replaces an earlier one only if its value qualifies.
    const std::vector<Case> cases = {
        {"device_token: " + TOKEN_A, "device_token", TOKEN_A},
        {"  device_token:   \"" + TOKEN_B + "\"   # note\n", "device_token", TOKEN_B},
        {"device_token: '" + TOKEN_A + "'", "device_token", TOKEN_A},
        {"device_token :" + TOKEN_A + "\r\n", "device_token", TOKEN_A},
        {"device_token: " + TOKEN_A + "a", "device_token", std::nullopt},
        {"device_token: " + TOKEN_A.substr(1), "device_token", std::nullopt},
        {"device_token: " + TOKEN_A.substr(1) + "z", "device_token", std::nullopt},
        {"#device_token: " + TOKEN_A, "device_token", std::nullopt},
        {"Device_Token: " + TOKEN_A, "device_token", std::nullopt},
        {"auth_token: " + TOKEN_A, "device_token", std::nullopt},
        {"device_token " + TOKEN_A, "device_token", std::nullopt},
        {"device_token: " + TOKEN_A + "\nother: 1\ndevice_token: " + TOKEN_B + "\n", "device_token",
         TOKEN_B},
        {"device_token: " + TOKEN_A + "\ndevice_token: broken\n", "device_token", TOKEN_A},
        {"a:\n  b:\n    device_token: " + TOKEN_A + "\nx: [", "device_token", TOKEN_A},
        {"", "device_token", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(yaml_scalar(c.text, c.key), c.want) << c.text;
    }
}

TEST(ConfigKeyWarnings, Table) {
    const std::string top =
        "config.yaml: unknown top-level key 'servr' — IGNORED by the agent (typo? check docs; "
        "will never take effect)";
    const std::string baud =
        "config.yaml: unknown key 'serial.baud' — IGNORED by the agent (typo? check docs; will "
        "never take effect)";
    const std::string memory = "config.yaml: section 'memory' is not a mapping — ignored";
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    // Whole lists are compared, so order and count matter as well as wording. The mixed document
    // yields servr, memory and serial.baud in that order, while default_baud_rate is known and
    // yields nothing. Keys that are numbers, booleans or null are passed over, but a quoted
    // "servr" is a string and is reported. Text that does not parse, or is no mapping, gives no
    // warnings.
    const std::vector<Case> cases = {
        {"serial:\n  baud: 9600\n", {baud}},
        {"servr:\n  port: 1\n", {top}},
        {"memory:\n", {memory}},
        {"memory: null\n", {memory}},
        {"server:\n  auth_token: x\n", {}},
        {"servr: 1\nmemory: 3\nserial:\n  baud: 1\n  default_baud_rate: 2\n", {top, memory, baud}},
        {"1: x\ntrue: y\nnull: z\n\"servr\": 1\n", {top}},
        {"serial:\n  5: x\n  baud: 1\n", {baud}},
        {"- servr\n", {}},
        {"servr: [\n", {}},
        {"", {}},
        {"---\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config_key_warnings(c.text), c.want) << c.text;
    }
}

TEST(MaskToken, Table) {
    EXPECT_EQ(mask_token(""), "********");
    // Eight characters are still hidden completely, because showing four at each end would reveal
    // them all. With nine, the first value shown in part, one character stays hidden.
    EXPECT_EQ(mask_token("12345678"), "********");
    EXPECT_EQ(mask_token("123456789"), "1234…6789");
    EXPECT_EQ(mask_token(TOKEN_B), "0123…0123");
    // Multi-byte characters are never cut in two.
    EXPECT_EQ(mask_token("aéééé"), "aé…éé");
}

TEST_F(BootstrapTest, LoadConfigReportsANewTokenOnce) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Config first = load_config(path).config;
    // Both captures end before the first fatal assertion, so a failure cannot leave the streams
    // captured, and the second pair below can start.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(is_credential(first.server.device_token));
    const std::string& token = *first.server.device_token;
    EXPECT_THAT(err, HasSubstr("  Created default config: " + path.string() + "\n"));
    EXPECT_THAT(err, HasSubstr("  WARNING: no valid device_token in config — generated a NEW "
                               "token.\n"));
    // The first token replaces none: no client can hold an old one.
    EXPECT_EQ(err.find("OLD token"), std::string::npos) << err;
    // Offset 60 leaves the last four of the 64 digits, matching what mask_token shows. This line
    // goes to standard output, the warnings to standard error.
    EXPECT_THAT(out, HasSubstr("  Auth token: " + token.substr(0, 4) + "…" + token.substr(60) +
                               "  (saved to " + path.string() + ")\n"));
    EXPECT_EQ(out.find(token), std::string::npos) << "the full token is never printed";
    EXPECT_EQ(*load_config_file(path), first);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Config second = load_config(path).config;
    const std::string out2 = testing::internal::GetCapturedStdout();
    const std::string err2 = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, first);
    // The token is announced on the start that generated it and not again, even in masked form.
    EXPECT_EQ(out2.find("Auth token"), std::string::npos);
    EXPECT_EQ(err2.find("WARNING: no valid device_token"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
