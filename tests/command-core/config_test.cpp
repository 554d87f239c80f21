// Tests of the configuration record: the typed read, the port check, the saved form and its
// round trip, and the shared instance's snapshot and persist.
#include "command-core/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Follows the configuration record from YAML text to the shared instance and back to disk.
// parse_config does the typed read, load_config_text and load_config_file yield a record ready for
// use, and serialize_config gives the saved form, which must load back equal. persist_config ties
// these together: it serialises and writes the file if a path is set, and only then replaces the
// record that server_config_snapshot hands out. The read rules are rows of one table, while the
// shared tests use a fixture with its own temporary folder.
TEST(Config, DefaultsMatchTheBuiltInValues) {
    Config c;
    EXPECT_EQ(c.server.host, "127.0.0.1");
    EXPECT_EQ(c.server.port, 18080);
    EXPECT_EQ(c.server.name, "tarnwick-agent");
    EXPECT_FALSE(c.server.device_token || c.server.relay_url || c.server.relay_token ||
                 c.server.proxy_secret);
    EXPECT_EQ(c.serial.default_baud_rate, 115200u);
    EXPECT_EQ(c.serial.default_timeout_ms, 1000u);
    EXPECT_EQ(c.terminal.buffer_mb, 8u);
    EXPECT_EQ(c.platform, PlatformConfig{});
    EXPECT_FALSE(c.platform.console_url || c.platform.download_url);
    EXPECT_EQ(c.memory, MemoryConfig{});
    EXPECT_EQ(c.retention, RetentionConfig{});
}

TEST(Config, KnownKeysPerSection) {
    // One entry for each section of the record: server, serial, terminal, platform, memory and
    // retention. A new section changes this count.
    EXPECT_EQ(KNOWN_CONFIG_KEYS.size(), 6u);
    auto server = known_config_keys("server");
    ASSERT_TRUE(server);
    // auth_token is a known key although the record has no such field: the read stores it as
    // device_token.
    EXPECT_NE(std::find(server->begin(), server->end(), "auth_token"), server->end());
    // The lookup is exact, so a different case or a misspelling finds no section instead of a near
    // match.
    EXPECT_FALSE(known_config_keys("Server"));
    EXPECT_FALSE(known_config_keys("servr"));
}

// Zero counts as unset, and the two values fall back independently: evidence to 30, runs to 90. So
// {unset, 0} gives (30, 90), while {7, 365} is kept as it is.
TEST(RetentionConfig, EffectiveFallsBackOnUnsetOrZero) {
    struct Case {
        std::optional<std::uint64_t> evidence, runs;
        std::uint64_t want_evidence, want_runs;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 30, 90},
        {0, std::nullopt, 30, 90},
        {7, 365, 7, 365},
        {std::nullopt, 0, 30, 90},
        {1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        RetentionConfig r{c.evidence, c.runs};
        EXPECT_EQ(r.effective(), std::make_pair(c.want_evidence, c.want_runs));
    }
}

// One row of the typed-read table: the YAML text, and either a check of the record or a part
// of the expected error text.
struct ReadCase {
    // Shown through SCOPED_TRACE when a row fails, which is how a failure in the shared loop is
    // matched to its row.
    const char* name;
    const char* yaml;
    // Must be set in each row that has no error_part, because the loop calls it there and calling
    // an empty std::function throws. Rows that expect an error leave it null.
    std::function<void(const Config&)> check;
    // Its presence decides which way a row is judged: set means the read must fail with a text
    // containing this part, null means it must succeed.
    const char* error_part = nullptr;
};

TEST(ConfigRead, TypedReadTable) {
    // Integer limits follow the field: port stops at 65535, the 32-bit fields at 4294967295, the
    // 64-bit ones at 18446744073709551615. So port 70000 is refused, 0x1F90 is read as 8080, and a
    // quoted "18080" is refused because quotes make it a text. Unknown sections and keys are
    // skipped, even when repeated, but a known one given twice is an error.
    const std::vector<ReadCase> cases = {
        {"lone document marker gives defaults", "---\n",
         [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        {"empty mapping gives defaults", "{}\n", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        {"empty file", "", nullptr, "no YAML document"},
        {"comments only", "# nothing\n   # here\n", nullptr, "no YAML document"},
        {"two documents", "server:\n  port: 1\n---\nserver:\n  port: 2\n", nullptr,
         "more than one YAML document"},
        {"top-level list", "- server\n- serial\n", nullptr,
         "must be a mapping of sections, found a list"},
        {"top-level scalar", "hello\n", nullptr, "must be a mapping of sections"},
        {"top-level null", "~\n", nullptr, "must be a mapping of sections, found null"},
        {"syntax error", "server:\n  port: 1\n port: 2\n", nullptr, "line 3"},
        {"empty section gives its defaults", "memory:\nserver:\n  port: 9000\n",
         [](const Config& c) {
             // A section name with nothing after it counts as present and keeps its defaults. A
             // written null or ~ in the same place is an error, as the next rows show.
             EXPECT_EQ(c.memory, MemoryConfig{});
             EXPECT_EQ(c.server.port, 9000);
         }},
        {"null section", "memory: null\n", nullptr,
         "section 'memory' must be a mapping, found null at line 1"},
        {"tilde section", "memory: ~\n", nullptr, "section 'memory' must be a mapping, found null"},
        {"quoted empty section", "memory: ''\n", nullptr, "section 'memory' must be a mapping"},
        {"list section", "serial: [1, 2]\n", nullptr, "section 'serial' must be a mapping"},
        {"section twice", "server:\n  port: 1\nserver:\n  port: 2\n", nullptr,
         "duplicate section 'server' at line 3"},
        {"key twice", "server:\n  port: 1\n  port: 2\n", nullptr,
         "duplicate key 'server.port' at line 3"},
        {"device_token and auth_token", "server:\n  device_token: a\n  auth_token: b\n", nullptr,
         "both device_token and auth_token"},
        {"auth_token then device_token", "server:\n  auth_token: a\n  device_token: b\n", nullptr,
         "both device_token and auth_token"},
        {"auth_token alone is the device token", "server:\n  auth_token: abc\n",
         [](const Config& c) { EXPECT_EQ(c.server.device_token, "abc"); }},
        {"unknown keys are ignored",
         "servr:\n  port: 1\nserial:\n  baud: 9600\n  baud: 1\nextra: [1]\n? [complex]\n: 1\n",
         [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        {"quoted section name counts", "\"server\":\n  port: 1\n",
         [](const Config& c) { EXPECT_EQ(c.server.port, 1); }},
        {"plain number", "server:\n  port: 9000\n",
         [](const Config& c) { EXPECT_EQ(c.server.port, 9000); }},
        {"hex number", "server:\n  port: 0x1F90\n",
         [](const Config& c) { EXPECT_EQ(c.server.port, 8080); }},
        {"quoted number", "server:\n  port: \"18080\"\n", nullptr,
         "server.port: expected an integer from 0 to 65535, found the text \"18080\" at line 2 "
         "column 9"},
        {"single-quoted number", "serial:\n  default_baud_rate: '9600'\n", nullptr,
         "serial.default_baud_rate: expected an integer from 0 to 4294967295"},
        {"port 70000", "server:\n  port: 70000\n", nullptr,
         "server.port: expected an integer from 0 to 65535, found the integer 70000"},
        {"port 65535", "server:\n  port: 65535\n",
         [](const Config& c) { EXPECT_EQ(c.server.port, 65535); }},
        {"negative number", "terminal:\n  buffer_mb: -1\n", nullptr,
         "terminal.buffer_mb: expected an integer from 0 to 4294967295, found the integer -1"},
        {"32-bit overflow", "terminal:\n  buffer_mb: 4294967296\n", nullptr,
         "terminal.buffer_mb: expected an integer"},
        {"64-bit maximum", "serial:\n  default_timeout_ms: 18446744073709551615\n",
         [](const Config& c) { EXPECT_EQ(c.serial.default_timeout_ms, 18446744073709551615ull); }},
        {"64-bit overflow", "memory:\n  max_bytes: 18446744073709551616\n", nullptr,
         "memory.max_bytes: expected an integer"},
        {"float", "memory:\n  max_entries: 1.5\n", nullptr,
         "memory.max_entries: expected an integer from 0 to 18446744073709551615, found the "
         "number 1.5"},
        {"boolean number", "retention:\n  runs_days: true\n", nullptr,
         "retention.runs_days: expected an integer"},
        {"empty number", "terminal:\n  buffer_mb:\n", nullptr,
         "terminal.buffer_mb: expected an integer from 0 to 4294967295, found an empty value"},
        {"optional numbers take null, tilde and empty",
         "memory:\n  max_entries: null\n  max_bytes: ~\n  retention_days:\nretention:\n  "
         "evidence_days: 0\n  runs_days: 365\n",
         [](const Config& c) {
             EXPECT_EQ(c.memory, MemoryConfig{});
             // The read keeps the zero as given. Turning it into the default of 30 is left to
             // effective(), so the record still shows what the file said.
             EXPECT_EQ(c.retention.evidence_days, 0u);
             EXPECT_EQ(c.retention.runs_days, 365u);
         }},
        {"optional texts take null, tilde and empty",
         "server:\n  relay_url: null\n  relay_token: ~\n  device_token:\nplatform:\n  "
         "console_url: \"null\"\n  download_url: ''\n",
         [](const Config& c) {
             EXPECT_FALSE(c.server.relay_url || c.server.relay_token || c.server.device_token);
             // Quotes make this the four-letter text null, whereas the plain null of relay_url
             // above leaves its field unset.
             EXPECT_EQ(c.platform.console_url, "null");
             EXPECT_EQ(c.platform.download_url, "");
         }},
        {"optional text as a list", "platform:\n  console_url: [a]\n", nullptr,
         "platform.console_url: expected a text or null, found a list"},
        {"host and name take any scalar", "server:\n  host: 10\n  name: null\n",
         [](const Config& c) {
             // For these two required texts a plain scalar is taken by its characters, so 10
             // becomes "10" and null becomes "null" rather than a missing value.
             EXPECT_EQ(c.server.host, "10");
             EXPECT_EQ(c.server.name, "null");
         }},
        {"host as a mapping", "server:\n  host: {a: 1}\n", nullptr,
         "server.host: expected a text, found a mapping"},
        {"keys are case-sensitive", "Server:\n  port: 1\nserver:\n  Port: 2\n",
         [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        {"all keys",
         "server:\n  host: 0.0.0.0\n  port: 1\n  name: n\n  device_token: t\n  relay_url: r\n"
         "  relay_token: rt\n  proxy_secret: s\nserial:\n  default_baud_rate: 9600\n"
         "  default_timeout_ms: 5\nterminal:\n  buffer_mb: 2\nplatform:\n  console_url: c\n"
         "  download_url: d\nmemory:\n  max_entries: 1\n  max_bytes: 2\n  retention_days: 3\n"
         "retention:\n  evidence_days: 4\n  runs_days: 5\n",
         [](const Config& c) {
             // The brace lists fill members in declaration order, so reordering a struct's members
             // means reordering the values here. For server that order is host, port, name,
             // device_token, relay_url, relay_token, proxy_secret.
             Config want;
             want.server = {"0.0.0.0", 1, "n", "t", "r", "rt", "s"};
             want.serial = {9600, 5};
             want.terminal = {2};
             want.platform = {"c", "d"};
             want.memory = {1, 2, 3};
             want.retention = {4, 5};
             EXPECT_EQ(c, want);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = parse_config(c.yaml);
        if (c.error_part) {
            // The ASSERT ends the whole test at the first row with the wrong outcome, because
            // *config and config.error() further down may only be used in their own case. The
            // EXPECT on the text lets later rows run.
            ASSERT_FALSE(config) << "expected an error";
            EXPECT_NE(config.error().text().find(c.error_part), std::string::npos)
                << config.error().text();
        } else {
            ASSERT_TRUE(config) << config.error().text();
            c.check(*config);
        }
    }
}

// Reading has two stages. Zero lies within the 0 to 65535 range of the typed read, so only the
// load step on top of it refuses the port. Code that calls parse_config alone does not get that
// rule.
TEST(ConfigRead, PortZeroIsRejectedAtLoad) {
    const char* text = "server:\n  port: 0\n";
    ASSERT_TRUE(parse_config(text));  // the typed read itself accepts it
    auto loaded = load_config_text(text);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(),
              "server.port must not be 0 (binds an ephemeral port — the tunnel ingress 18080 "
              "would 502)");
}

TEST(ConfigRead, LoadFileReportsIoErrorsAsIs) {
    TempDir dir;
    auto missing = load_config_file(dir.path() / "absent.yaml");
    ASSERT_FALSE(missing);
    // The kind of the file error comes through unchanged, so a caller can tell an absent file from
    // one with bad content.
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

    const fs::path file = dir.path() / "config.yaml";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the load reads it.
    std::ofstream(file) << "server:\n  port: 9001\n";
    auto loaded = load_config_file(file);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->server.port, 9001);
}

// Compares the complete text, so section order, indentation, quoted texts and the final line break
// are all fixed. Unset optional values are written as null outside the server section, while the
// server's own unset keys get no line at all.
TEST(ConfigSave, SavedFormOfTheDefaults) {
    auto text = serialize_config(Config{});
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text,
              "server:\n"
              "  host: \"127.0.0.1\"\n"
              "  port: 18080\n"
              "  name: \"tarnwick-agent\"\n"
              "serial:\n"
              "  default_baud_rate: 115200\n"
              "  default_timeout_ms: 1000\n"
              "terminal:\n"
              "  buffer_mb: 8\n"
              "platform:\n"
              "  console_url: null\n"
              "  download_url: null\n"
              "memory:\n"
              "  max_entries: null\n"
              "  max_bytes: null\n"
              "  retention_days: null\n"
              "retention:\n"
              "  evidence_days: null\n"
              "  runs_days: null\n");
}

TEST(ConfigSave, ServerKeysInOrderOnlyWhenSet) {
    Config c;
    // The fields are set in a different order from the one expected below, to show that the output
    // order does not depend on it.
    c.server.proxy_secret = "s";
    c.server.device_token = "t";
    c.server.relay_token = "rt";
    auto text = serialize_config(c);
    ASSERT_TRUE(text);
    // The searched part runs from the name line to the start of the serial section, so it also
    // proves that no other server key is written in between.
    EXPECT_NE(text->find("  name: \"tarnwick-agent\"\n  device_token: \"t\"\n  relay_token: "
                         "\"rt\"\n  proxy_secret: \"s\"\nserial:"),
              std::string::npos)
        << *text;
    EXPECT_EQ(text->find("relay_url"), std::string::npos);
    // auth_token is accepted only on reading; its value is saved under device_token.
    EXPECT_EQ(text->find("auth_token"), std::string::npos);
}

TEST(ConfigSave, WhatIsSavedReadsBackEqual) {
    std::vector<Config> configs(3);
    // These texts would change their type if written without quotes: "18080" and "0123" could come
    // back as numbers, "null" and "~" as no value. The port is the highest one allowed.
    configs[1].server = {"::1", 65535, "18080", "0123", "null", "", "~"};
    configs[1].platform = {"https://console.example/x?y=1#z", "true"};
    // Zero, the 64-bit maximum and an unset value side by side: zero must come back as zero and
    // not as unset.
    configs[1].memory = {0, 18446744073709551615ull, std::nullopt};
    configs[1].retention = {0, 365};
    // Unquoted, the colon could start a mapping, the # a comment, and the line break would end the
    // value.
    configs[2].server.name = "name: with # colon\nand a line break";
    configs[2].server.host = "";
    configs[2].serial = {4294967295u, 0};
    for (const auto& c : configs) {
        auto text = serialize_config(c);
        ASSERT_TRUE(text) << text.error().text();
        // Uses the load with the port check, not the bare typed read, so each record in this list
        // needs a port other than 0.
        auto back = load_config_text(*text);
        ASSERT_TRUE(back) << *text << "\n" << back.error().text();
        EXPECT_EQ(*back, c) << *text;
    }
}

TEST(ConfigSave, InvalidUtf8CannotBeSaved) {
    Config c;
    // The byte 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the text is cut
    // short. The save must return an error instead of writing it.
    c.server.name = "bad \xc3";
    EXPECT_FALSE(serialize_config(c));
}

class SharedConfigTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Built from dir, so it has to stay declared after it. No test creates the etc folder, so
    // saving has to do that.
    fs::path file = dir.path() / "etc" / "config.yaml";
};

TEST_F(SharedConfigTest, PersistWithoutPathReplacesOnly) {
    SharedConfig shared;
    EXPECT_FALSE(shared.config_path());
    Config next;
    next.terminal.buffer_mb = 32;
    // Without a path persisting still succeeds, but it only swaps the record in memory.
    ASSERT_TRUE(persist_config(shared, next));
    EXPECT_EQ(server_config_snapshot(shared), next);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SharedConfigTest, PersistSavesThenReplaces) {
    SharedConfig shared{Config{}};
    // Has to come before persist_config; without a path the record would be replaced and no file
    // written.
    shared.set_config_path(file);
    Config next;
    next.platform.console_url = "https://console.example";
    next.memory.max_entries = 500;
    ASSERT_TRUE(persist_config(shared, next));
    EXPECT_EQ(server_config_snapshot(shared), next);
    auto saved = load_config_file(file);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, next);
    // None of the saved values contains a #, so finding one would mean that the saved form carries
    // comments.
    EXPECT_EQ(test::read_file(file).find('#'), std::string::npos);

    // The save flag off: replaced, not written.
    Config later = next;
    later.terminal.buffer_mb = 1;
    ASSERT_TRUE(persist_config(shared, later, false));
    EXPECT_EQ(server_config_snapshot(shared), later);
    // Memory and file now differ on purpose: the record has a buffer_mb of 1, the file still the 8
    // it was saved with.
    EXPECT_EQ(*load_config_file(file), next);
}

TEST_F(SharedConfigTest, FailedWriteKeepsTheRecord) {
    // A regular file where the folder should be: the write cannot happen.
    std::ofstream(dir.path() / "blocker") << "x";
    const fs::path target = dir.path() / "blocker" / "config.yaml";
    Config before;
    before.server.name = "before";
    SharedConfig shared{before};
    shared.set_config_path(target);
    Config next;
    next.server.name = "after";
    auto r = persist_config(shared, next);
    ASSERT_FALSE(r);
    // Only the start is compared, since what follows the colon is the reason for the failed write
    // and depends on the system.
    EXPECT_TRUE(
        r.error().text().starts_with("failed to persist config to " + target.string() + ": "))
        << r.error().text();
    // The write comes before the swap, so a failed write leaves the earlier record in use.
    EXPECT_EQ(server_config_snapshot(shared), before);
}

TEST_F(SharedConfigTest, FailedSerialisationKeepsRecordAndFile) {
    SharedConfig shared{Config{}};
    shared.set_config_path(file);
    // A first good save gives the file known content, without which the comparison at the end
    // would have nothing to protect.
    ASSERT_TRUE(persist_config(shared, Config{}));
    const std::string on_disk = test::read_file(file);
    Config bad;
    // The byte 0xFF cannot occur in UTF-8, so serialising fails before there is any text to write.
    bad.server.name = "\xff";
    auto r = persist_config(shared, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("failed to serialize config: ")) << r.error().text();
    EXPECT_EQ(server_config_snapshot(shared), Config{});
    // Equal bytes show that the file is not opened or emptied until the new text is complete.
    EXPECT_EQ(test::read_file(file), on_disk);
}

// The two records differ in name and in buffer_mb, so a snapshot taken halfway through a
// replacement, such as name "a" with a buffer of 2, equals neither and is counted as torn.
TEST_F(SharedConfigTest, ReadersSeeWholeRecordsOnly) {
    Config a;
    a.server.name = "a";
    a.terminal.buffer_mb = 1;
    Config b;
    b.server.name = "b";
    b.terminal.buffer_mb = 2;
    SharedConfig shared{a};
    shared.set_config_path(file);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                // Takes one copy and compares that copy twice. Two separate snapshots could
                // straddle a replacement and give a false count.
                Config c = server_config_snapshot(shared);
                if (c != a && c != b) ++torn;
            }
        });
    }
    // Even rounds store b and odd ones a, so the last round, i = 9, leaves a in the record and in
    // the file. The final check relies on that.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(persist_config(shared, i % 2 ? a : b));
    done = true;
    // The readers use shared, done and torn by reference, so they must have ended before the count
    // is judged and these locals go away.
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(*load_config_file(file), a);
}

}  // namespace
}  // namespace tarnwick
