// POSIX private folders: mode 0700 for a new or an opened-up folder of the agent's own; a
// symbolic link or another account's folder is refused and left as it is, and no spill file
// goes through it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/temp_folder.h"
#include "plugins/terminal/output.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

/// Someone else: the traditional "nobody" account.
constexpr uid_t OTHER_UID = 65534;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(EnsurePrivateFolder, OwnerOnlyForNewAndOpenedUpFolders) {
    test::TempDir dir;
    const mode_t old_mask = ::umask(0);
    auto made = ensure_private_folder(dir.path() / "new");
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(mode_of(dir.path() / "new"), 0700u);

    fs::create_directory(dir.path() / "open");
    ::chmod((dir.path() / "open").c_str(), 0777);
    ASSERT_TRUE(ensure_private_folder(dir.path() / "open"));
    EXPECT_EQ(mode_of(dir.path() / "open"), 0700u);
}

TEST(EnsurePrivateFolder, RefusesSymbolicLinkAndForeignFolder) {
    test::TempDir dir;
    const fs::path target = dir.path() / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    fs::create_directory_symlink(target, dir.path() / "link");
    auto linked = ensure_private_folder(dir.path() / "link");
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().text().find("link"), std::string::npos) << linked.error().text();
    EXPECT_EQ(mode_of(target), 0755u) << "the link's target was changed";

    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
    const fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0777);
    ASSERT_EQ(::chown(foreign.c_str(), OTHER_UID, OTHER_UID), 0);
    auto refused = ensure_private_folder(foreign);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("another account"), std::string::npos);
    EXPECT_EQ(mode_of(foreign), 0777u);
}

TEST(SpillFolder, LinkedFolderGetsNoSpillFile) {
    test::TempDir dir;
    const fs::path target = dir.path() / "elsewhere";
    fs::create_directory(target);
    fs::create_directory_symlink(target, dir.path() / "tarnwick");
    terminal::OutputState state;
    state.spill_folder = dir.path() / "tarnwick";
    terminal::append_output_chunk(state, "term-1-0", std::string(5000, 'x'), 1000);
    const auto& b = state.live.at("term-1-0");
    EXPECT_EQ(b.mem_start, 4500u) << "offsets still advance";
    EXPECT_EQ(b.spill_start, b.mem_start);
    EXPECT_TRUE(fs::is_empty(target));

    test::write_file(target / "old.spill", "x");
    terminal::sweep_spill_files(state.spill_folder);
    EXPECT_TRUE(fs::exists(target / "old.spill")) << "swept through a link";
}

}  // namespace
}  // namespace tarnwick::platform
