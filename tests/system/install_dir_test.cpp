// The install folder taken from the agent's registry key: an `InstallDir` value written with
// `reg add` is what the install-folder resolution finds, and the data folder follows it.
// Changes the machine's registry, so these tests run alone.
#include <gtest/gtest.h>

#include "files/paths.h"
#include "platform/registry.h"
#include "platform/win32/hidden_run.h"
#include "support/wine.h"

namespace tarnwick {
namespace {

bool reg(std::vector<std::string> args) {
    auto run = platform::win32::run_hidden(platform::win32::system_program(L"reg.exe"), args);
    return run && run->exit_code == 0;
}

TEST(InstallDirFromRegistry, RegAddValueIsTheInstallFolder) {
    // Writing HKLM needs an elevated process on Windows; wine's prefix is the tests' own.
    if (!test::running_under_wine()) GTEST_SKIP() << "writes HKLM: runs under wine only";
    const std::string key(platform::AGENT_REGISTRY_KEY);
    reg({"delete", key, "/v", "DataDir", "/f"});
    ASSERT_TRUE(reg(
        {"add", key, "/v", "InstallDir", "/t", "REG_SZ", "/d", "C:\\Tarnwick Test\\Agent", "/f"}));
    const auto install = resolve_install_dir(registry_value, "C:\\elsewhere");
    const auto data = resolve_data_dir(registry_value, install);
    reg({"delete", key, "/v", "InstallDir", "/f"});
    EXPECT_EQ(install, std::filesystem::path("C:\\Tarnwick Test\\Agent"));
    EXPECT_EQ(data, install);
    EXPECT_EQ(resolve_install_dir(registry_value, "C:\\elsewhere"),
              std::filesystem::path("C:\\elsewhere"));
}

}  // namespace
}  // namespace tarnwick
