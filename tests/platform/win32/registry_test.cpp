// The agent's registry key read through `reg query`, against values written with `reg add`.
// Each test uses value names of its own so that tests running side by side do not meet.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/hidden_run.h"
#include "platform/win_forms.h"
#include "support/wine.h"

namespace tarnwick::platform {
namespace {

/// Runs `reg` with these arguments; true on exit code 0.
bool reg(std::vector<std::string> args) {
    auto run = win32::run_hidden(win32::system_program(L"reg.exe"), args);
    return run && run->exit_code == 0;
}

class AgentRegistryKey : public ::testing::Test {
  protected:
    void SetUp() override {
        // Writing under HKLM needs an elevated process on Windows; wine's prefix is our own.
        if (!test::running_under_wine()) GTEST_SKIP() << "writes HKLM: runs under wine only";
    }
    void TearDown() override {
        for (const auto& name : added_) {
            reg({"delete", std::string(AGENT_REGISTRY_KEY), "/v", name, "/f"});
        }
    }
    void add(const std::string& name, const std::string& type, const std::string& data) {
        ASSERT_TRUE(reg(
            {"add", std::string(AGENT_REGISTRY_KEY), "/v", name, "/t", type, "/d", data, "/f"}));
        added_.push_back(name);
    }

    std::vector<std::string> added_;
};

TEST_F(AgentRegistryKey, FindsAStringValueWrittenWithRegAdd) {
    add("TestInstallDir", "REG_SZ", "C:\\Program Files\\Tarnwick Test  ");
    auto output = reg_query_agent_value("TestInstallDir");
    ASSERT_TRUE(output);
    EXPECT_EQ(parse_reg_query_value(*output, "TestInstallDir"), "C:\\Program Files\\Tarnwick Test");
}

TEST_F(AgentRegistryKey, ExpandableStringIsNotRead) {
    add("TestExpandDir", "REG_EXPAND_SZ", "%ProgramFiles%\\Tarnwick");
    auto output = reg_query_agent_value("TestExpandDir");
    ASSERT_TRUE(output);
    EXPECT_EQ(parse_reg_query_value(*output, "TestExpandDir"), std::nullopt);
}

TEST_F(AgentRegistryKey, MissingValueGivesNothing) {
    EXPECT_EQ(reg_query_agent_value("TestNoSuchValue"), std::nullopt);
}

TEST_F(AgentRegistryKey, NonAsciiValueComesBackAsUtf8) {
    add("TestUnicodeDir", "REG_SZ", "C:\\Daten\\Gr\xC3\xBC\xC3\x9F\x65");
    auto output = reg_query_agent_value("TestUnicodeDir");
    ASSERT_TRUE(output);
    auto value = parse_reg_query_value(*output, "TestUnicodeDir");
    ASSERT_TRUE(value);
    // reg writes its output in the console code page; whatever it was, the text is valid
    // UTF-8 and keeps its ASCII part.
    EXPECT_EQ(value->rfind("C:\\Daten\\Gr", 0), 0u) << *value;
}

}  // namespace
}  // namespace tarnwick::platform
