// POSIX held folders: a folder on the way that others may write without the sticky bit, a link
// on the way or as the folder, and a folder others may use are refused, naming the folder; a
// link in the held folder is neither written nor read through.
#include "platform/held_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/temp_folder.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

TEST(HeldFolderPosix, RefusedWhereAnotherAccountCouldReplaceIt) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "open" / "held");
    ::chmod((dir.path() / "open" / "held").c_str(), 0700);
    ::chmod((dir.path() / "open").c_str(), 0777);
    auto open_way = HeldFolder::hold_private(dir.path() / "open" / "held");
    ASSERT_FALSE(open_way);
    EXPECT_EQ(open_way.error().text(),
              (dir.path() / "open").string() +
                  ": other accounts may write the folder and it is not sticky");

    fs::create_directories(dir.path() / "real" / "held");
    ::chmod((dir.path() / "real" / "held").c_str(), 0700);
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    auto linked_way = HeldFolder::hold_private(dir.path() / "link" / "held");
    ASSERT_FALSE(linked_way);
    EXPECT_EQ(linked_way.error().text(),
              (dir.path() / "link").string() + ": the folder is a symbolic link");
    EXPECT_FALSE(HeldFolder::hold_private(dir.path() / "link"));

    ::chmod((dir.path() / "real" / "held").c_str(), 0750);
    auto shared = HeldFolder::hold_private(dir.path() / "real" / "held");
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().text(),
              (dir.path() / "real" / "held").string() + ": other accounts may use the folder");
}

TEST(HeldFolderPosix, NoLinkInItIsFollowed) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "held";
    ASSERT_TRUE(ensure_private_folder(folder));
    test::write_file(dir.path() / "target", "kept");
    fs::create_symlink(dir.path() / "target", folder / "a.spill");
    auto held = HeldFolder::hold_private(folder);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_FALSE(held->open_append("a.spill"));
    EXPECT_FALSE(held->open_read("a.spill"));
    EXPECT_FALSE(held->create_new("a.spill"));
    ASSERT_TRUE(held->remove("a.spill"));
    EXPECT_EQ(test::read_file(dir.path() / "target"), "kept");
}

}  // namespace
}  // namespace tarnwick::platform
