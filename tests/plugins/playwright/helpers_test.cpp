// The Playwright manager's and the browser scripts' text helpers, and the runtime info.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "plugins/mcp_client/browser_child.h"
#include "plugins/playwright/gate.h"
#include "plugins/playwright/manager.h"
#include "plugins/playwright/scripts.h"
#include "plugins/playwright/tools.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

TEST(PlaywrightHealth, NeedsBothMarkersInTenBytesOrMore) {
    EXPECT_TRUE(initialize_reply_healthy(R"({"jsonrpc":"2.0","result":{"serverInfo":{}}})"));
    EXPECT_TRUE(initialize_reply_healthy("serverInfojsonrpc"));
    EXPECT_FALSE(initialize_reply_healthy("serverInfo"));
    EXPECT_FALSE(initialize_reply_healthy("jsonrpc"));
    EXPECT_FALSE(initialize_reply_healthy("jsonrpc!!"));
}

TEST(PlaywrightTail, CountsCharactersNotBytes) {
    EXPECT_EQ(tail_chars("abc", 500), "abc");
    EXPECT_EQ(tail_chars("abcdef", 3), "def");
    EXPECT_EQ(tail_chars("xé€😀", 3), "é€😀");
    EXPECT_EQ(tail_chars("", 5), "");
}

TEST(PlaywrightGateListening, TheFirstListeningLineOfTheServersOutputWhateverItsPieces) {
    struct Case {
        std::vector<std::string> pieces;
        // The piece that completes the line, when one does.
        std::optional<std::size_t> at;
    };
    const std::vector<Case> cases = {
        {{"tarnwick-gate-listening\n"}, 0},
        {{"tarn", "wick-gate-list", "ening", "\n"}, 3},
        {{"tarnwick-gate-listening\r\n"}, 0},
        {{"Listening on http://127.0.0.1:9229\n", "tarnwick-gate-listening\nmore\n"}, 1},
        // Only the first listening line counts.
        {{"tarnwick-gate-listening\n", "tarnwick-gate-listening\n"}, 0},
        // Not ended, or not the line itself.
        {{"tarnwick-gate-listening"}, std::nullopt},
        {{" tarnwick-gate-listening\n", "tarnwick-gate-listening x\n"}, std::nullopt},
        // A line too long to be the listening line is skipped whole, its end included.
        {{std::string(100, 'x') + "tarnwick-gate-listening\n"}, std::nullopt},
        {{std::string(100, 'x'), "tarnwick-gate-listening\n", "tarnwick-gate-listening\n"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pieces));
        PlaywrightGateListeningReader reader;
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < c.pieces.size(); ++i)
            if (reader.feed(c.pieces[i])) found.push_back(i);
        EXPECT_LE(found.size(), 1u);
        EXPECT_EQ(found.empty() ? std::nullopt : std::optional(found[0]), c.at);
    }
}

TEST(ScriptTexts, TailsCapsAndSummaries) {
    EXPECT_EQ(utf8_tail("abc", 300), "abc");
    // Byte 300 from the end inside "é": the tail starts at the next character.
    const std::string text = "é" + std::string(299, 'x');
    EXPECT_EQ(utf8_tail(text, 300), std::string(299, 'x'));

    EXPECT_EQ(cap_stream(std::string(SCRIPT_STREAM_MAX_BYTES, 'a')),
              std::string(SCRIPT_STREAM_MAX_BYTES, 'a'));
    EXPECT_EQ(cap_stream(std::string(200'000, 'a')),
              std::string(SCRIPT_STREAM_MAX_BYTES, 'a') + "…[truncated]");

    EXPECT_EQ(script_summary("  a\r\nb\n  "), "a\r b");
    EXPECT_EQ(script_summary(std::string(200, 's')), std::string(200, 's'));
    const std::string long_script = std::string(199, 's') + "é" + std::string(99, 't');
    EXPECT_EQ(script_summary(long_script), std::string(199, 's') + "…");
}

TEST(ScriptScreenshots, AnOverlappedRunKeepsOnlyWhatItsStemNames) {
    using Names = std::vector<std::string>;
    const std::string stem = "1700000000000_42_1";
    const Names added = {stem + "-a.png", stem + ".png", "1700000000000_42_10-b.png",
                         "1700000000000_42_2-c.png", "plain.png"};
    const struct {
        const char* name;
        bool overlapped;
        Names kept;
    } cases[] = {
        {"alone: every new file is the run's", false, added},
        // "…_10" is another run's stem, not this one's followed by a 0.
        {"with others: only the files its stem names", true, {stem + "-a.png", stem + ".png"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screenshots_of_run(added, stem, c.overlapped), c.kept) << c.name;
    }
}

TEST(BrowserHelper, RestoresAnEditedCopyAndLeavesAnEqualOne) {
    test::TempDir dir;
    ensure_browser_helper(dir.path());
    const fs::path file = dir.path() / BROWSER_HELPER_FILE;
    EXPECT_EQ(test::read_file(file), browser_helper_source());
    test::write_file(file, "edited");
    ensure_browser_helper(dir.path());
    EXPECT_EQ(test::read_file(file), browser_helper_source());
}

TEST(BrowserPwInfo, ReportsPathsAndVersionForms) {
    test::TempDir dir;
    const fs::path components = dir.path() / "components";
    const fs::path pw = components / "playwright";
    const fs::path evidence = dir.path() / "pwout";
    auto version = [&] { return browser_pw_info(components, evidence)["playwright_core_version"]; };
    auto info = browser_pw_info(components, evidence);
    EXPECT_EQ(info["pw_dir"], pw.string());
    EXPECT_EQ(info["env_vars"]["TARNWICK_PW_OUT"], evidence.string());
    EXPECT_EQ(info["chromium_bundled"], false);
    EXPECT_EQ(version(), "");
    const std::string templ = info["script_template"];
    EXPECT_EQ(std::count(templ.begin(), templ.end(), '\n'), 13);

    const fs::path core = pw / "node_modules" / "playwright-core";
    fs::create_directories(core);
    EXPECT_EQ(version(), "?");
    test::write_file(core / "package.json", R"({"version":3})");
    EXPECT_EQ(version(), "?");
    test::write_file(core / "package.json", R"({"version":"1.2.3"})");
    EXPECT_EQ(version(), "1.2.3");
    fs::create_directories(pw / "chromium");
    EXPECT_EQ(browser_pw_info(components, evidence)["chromium_bundled"], true);
}

TEST(BrowserRunScript, RefusesWithoutNodeOrScript) {
    test::TempDir dir;
    const ScriptFolders folders{dir.path() / "components", dir.path() / "pwout"};
    auto run = [&](nlohmann::json args) {
        boost::asio::io_context io;
        nlohmann::json out;
        boost::asio::co_spawn(io, browser_run_script(folders, std::move(args), {}),
                              [&](std::exception_ptr, nlohmann::json value) { out = value; });
        io.run();
        return out;
    };
    const auto missing = run({{"script", "1"}});
    EXPECT_EQ(missing["error"].get<std::string>().rfind("bundled node not found at ", 0), 0u);
    EXPECT_FALSE(fs::exists(folders.evidence)) << "nothing is written before the node check";

    fs::create_directories(folders.components / "playwright");
    test::write_file(playwright_node_path(folders.components / "playwright"), "");
    EXPECT_EQ(run({{"script", " \n "}}), nlohmann::json({{"error", "script is required"}}));
    EXPECT_TRUE(fs::exists(folders.evidence / BROWSER_HELPER_FILE));
    EXPECT_FALSE(fs::exists(folders.evidence / "actions.jsonl"));
}

}  // namespace
}  // namespace tarnwick
