// The temporary folder and private folders, as every platform provides them.
#include "platform/temp_folder.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, Exists) {
    EXPECT_TRUE(fs::is_directory(temp_folder()));
}

TEST(EnsurePrivateFolder, CreatesOnceThenAcceptsItsOwn) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "private";
    auto made = ensure_private_folder(folder);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(fs::is_directory(folder));
    test::write_file(folder / "kept", "x");
    auto again = ensure_private_folder(folder);
    EXPECT_TRUE(again) << again.error().text();
    EXPECT_EQ(test::read_file(folder / "kept"), "x");
}

TEST(EnsurePrivateFolder, RefusesWhatIsNotAFolder) {
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    EXPECT_FALSE(ensure_private_folder(dir.path() / "file"));
    EXPECT_FALSE(ensure_private_folder(dir.path() / "missing" / "inner"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace tarnwick::platform
