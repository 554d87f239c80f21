// The logging facility: console colour switch, agent.log sink and the level filter.
#include "files/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/details/os.h>
#include <spdlog/spdlog.h>

#include "support/env.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

struct ColourCase {
    // An empty optional stands for a variable that is not set, which is distinct from one set to
    // the empty string; both leave colours on.
    std::optional<std::string_view> no_color;
    bool colours;
};

class ConsoleColoursTest : public testing::TestWithParam<ColourCase> {};

TEST_P(ConsoleColoursTest, OnlyANonEmptyNoColorSwitchesColoursOff) {
    EXPECT_EQ(console_colours_wanted(GetParam().no_color), GetParam().colours);
}

INSTANTIATE_TEST_SUITE_P(Values, ConsoleColoursTest,
                         testing::Values(ColourCase{std::nullopt, true}, ColourCase{"", true},
                                         ColourCase{"1", false}));

// Sets the facility up with agent.log in a temporary folder and the given filter; restores a
// console-only facility afterwards.
class LoggingTest : public testing::Test {
  protected:
    // The order matters. The filter is unset first so that the new set-up does not pick it up, and
    // logging moves off agent.log before its folder is deleted, because Windows may refuse to
    // remove an open file.
    void TearDown() override {
        test::unset_env(LOG_FILTER_ENV);
        init_logging(std::optional<fs::path>{});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The variable must be set before init_logging, which takes the filter from it. A failed
    // ASSERT here leaves only this helper; the calling test runs on.
    void init_with_filter(const char* filter) {
        test::set_env(LOG_FILTER_ENV, filter);
        ASSERT_TRUE(init_logging(dir_ / "logs" / "agent.log"));
    }

    // Nothing is flushed first, so the tests depend on a logged line being in the file once the
    // log call returns. A file that cannot be opened gives an empty string.
    std::string agent_log() const {
        std::ifstream in(dir_ / "logs" / "agent.log", std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // The random suffix keeps test processes that run side by side out of each other's folders.
    fs::path dir_ =
        fs::temp_directory_path() / fmt::format("logging-test-{:x}", std::random_device{}());
};

TEST_F(LoggingTest, ComponentFilterAndPlainAgentLog) {
    // "info" is the level for all components and the second part lowers one of them to debug. So
    // the chatty debug line passes, the quiet debug line is dropped and the quiet warning passes.
    init_with_filter("info,logtest_chatty=debug");
    component_logger("logtest_chatty")->debug("chatty debug");
    component_logger("logtest_quiet")->debug("quiet debug");
    component_logger("logtest_quiet")->warn("quiet warning");

    const std::string text = agent_log();
    // Lines end the platform's way ("\r\n" on Windows).
    const std::string eol = spdlog::details::os::default_eol;
    EXPECT_NE(text.find("logtest_chatty: chatty debug" + eol), std::string::npos) << text;
    EXPECT_NE(text.find("logtest_quiet: quiet warning" + eol), std::string::npos) << text;
    EXPECT_EQ(text.find("quiet debug"), std::string::npos) << text;
    // Escape, 0x1b, starts a terminal colour sequence, so its absence shows that the file gets
    // plain text.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "colour codes in agent.log";
}

TEST_F(LoggingTest, UnusableFilterFallsBackToInfo) {
    // The word names no level. A hidden debug line together with a visible info line pins the
    // fallback to info exactly.
    init_with_filter("shouting");
    component_logger("logtest_default")->debug("hidden debug");
    spdlog::info("default info");

    const std::string text = agent_log();
    EXPECT_EQ(text.find("hidden debug"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("{}: default info", DEFAULT_LOG_COMPONENT)), std::string::npos)
        << text;
}

TEST_F(LoggingTest, UrlCredentialsStayOutOfAgentLog) {
    init_with_filter("info");
    // "token=kept" stands outside the URL and must survive. Inside the URL the user part and the
    // value of code are replaced, while host, path and retry=1 stay readable.
    component_logger("logtest_urls")
        ->warn(
            "self-register with token=kept to "
            "https://SECRETU1@console.example/api?code=SECRETC1&retry=1 failed");

    const std::string text = agent_log();
    EXPECT_NE(text.find("logtest_urls: self-register with token=kept to "
                        "https://<redacted>@console.example/api?code=<redacted>&retry=1 failed"),
              std::string::npos)
        << text;
    // Both secrets begin with "SECRET", so one search covers them wherever they might appear in
    // the file.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnwick
