// Facts about the running test program.
#include "platform/process_info.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::platform {
namespace {

TEST(ProcessInfo, ExecutablePathNamesThisProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute()) << path->string();
    EXPECT_TRUE(std::filesystem::exists(*path)) << path->string();
    // Ties the test to the name of the built program: renaming that program means changing this
    // text. EXE_SUFFIX adds the platform's ending.
    EXPECT_EQ(path->filename().string(), "unit_tests" + std::string(EXE_SUFFIX));
}

// Only the form of the path is checked; the folder need not exist.
TEST(ProcessInfo, FallbackInstallDirIsAbsolute) {
    EXPECT_TRUE(fallback_install_dir().is_absolute()) << fallback_install_dir().string();
}

}  // namespace
}  // namespace tarnwick::platform
