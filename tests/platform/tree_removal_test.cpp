// Fresh private folders and their removal through handles, as every platform provides them:
// random names, the whole tree removed with the folder, another folder at the name refused,
// and the bounds on entries and depth.
#include "platform/tree_removal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PREFIX = "tarnwick-test-fresh-";

RemovalBudget plenty() {
    return {1000, 16};
}

// A few files and folders below `folder`; how many entries that makes.
std::size_t fill(const fs::path& folder) {
    fs::create_directories(folder / "profile" / "Default" / "Cache");
    test::write_file(folder / "profile" / "Default" / "Cache" / "data", "cached");
    test::write_file(folder / "profile" / "prefs", "{}");
    test::write_file(folder / "loose.txt", "left");
    return 6;
}

TEST(FreshFolderName, IsThePrefixAndSixteenHexDigits) {
    const unsigned char random[] = {0x00, 0x1f, 0xa0, 0xff, 0x12, 0x34, 0x56, 0x78, 0x9a};
    EXPECT_EQ(fresh_folder_name("p-", random), "p-001fa0ff12345678");
    EXPECT_EQ(fresh_folder_name("p-", std::span(random, 2)), "p-001f");
}

TEST(FreshPrivateFolder, EachHasANameOfItsOwnInTheParent) {
    test::TempDir dir;
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        auto made = make_fresh_private_folder(dir.path(), PREFIX);
        ASSERT_TRUE(made) << made.error().text();
        EXPECT_EQ(made->path.parent_path(), dir.path());
        const std::string name = made->path.filename().string();
        EXPECT_EQ(name.size(), PREFIX.size() + FRESH_NAME_RANDOM_CHARS) << name;
        EXPECT_TRUE(name.starts_with(PREFIX)) << name;
        EXPECT_TRUE(fs::is_directory(made->path));
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 20u);
    EXPECT_FALSE(make_fresh_private_folder(dir.path() / "missing", PREFIX));
}

TEST(RemoveFreshFolder, TheWholeTreeGoesWithTheFolder) {
    test::TempDir dir;
    auto made = make_fresh_private_folder(dir.path(), PREFIX);
    ASSERT_TRUE(made) << made.error().text();
    const std::size_t entries = fill(made->path);
    RemovalBudget budget = plenty();
    auto removal = remove_fresh_folder(made->path, made->id, budget);
    ASSERT_TRUE(removal) << removal.error().text();
    EXPECT_EQ(removal->removed, entries);
    EXPECT_FALSE(removal->limit_reached);
    EXPECT_TRUE(removal->gone);
    EXPECT_FALSE(fs::exists(made->path));
    EXPECT_EQ(budget.entries, 1000 - entries);

    auto again = remove_fresh_folder(made->path, made->id, budget);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
}

TEST(RemoveFreshFolder, AnotherFolderAtTheNameIsLeftAsItIs) {
    test::TempDir dir;
    auto made = make_fresh_private_folder(dir.path(), PREFIX);
    auto other = make_fresh_private_folder(dir.path(), PREFIX);
    ASSERT_TRUE(made && other);
    fill(made->path);
    RemovalBudget budget = plenty();
    auto removal = remove_fresh_folder(made->path, other->id, budget);
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error().code, REMOVAL_REFUSED) << removal.error().text();
    EXPECT_TRUE(fs::exists(made->path / "profile" / "Default" / "Cache" / "data"));

    // Nor is a plain file of the agent's own where the folder was.
    test::write_file(dir.path() / "plain", "x");
    auto file = remove_fresh_folder(dir.path() / "plain", made->id, budget);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code, REMOVAL_REFUSED) << file.error().text();
    EXPECT_EQ(test::read_file(dir.path() / "plain"), "x");
}

TEST(RemoveFreshFolder, TheBoundsLeaveTheRestForLater) {
    test::TempDir dir;
    auto made = make_fresh_private_folder(dir.path(), PREFIX);
    ASSERT_TRUE(made) << made.error().text();
    for (int i = 0; i < 5; ++i) test::write_file(made->path / ("f" + std::to_string(i)), "x");
    RemovalBudget small{3, 16};
    auto first = remove_fresh_folder(made->path, made->id, small);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->removed, 3u);
    EXPECT_TRUE(first->limit_reached);
    EXPECT_FALSE(first->gone);
    EXPECT_EQ(small.entries, 0u);

    // Below the depth bound nothing is gone into: that folder stays, and so does its parent.
    fs::create_directories(made->path / "a" / "b" / "c");
    test::write_file(made->path / "a" / "b" / "c" / "deep", "x");
    RemovalBudget shallow{1000, 1};
    auto second = remove_fresh_folder(made->path, made->id, shallow);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->gone);
    EXPECT_TRUE(fs::exists(made->path / "a" / "b" / "c" / "deep"));
    EXPECT_FALSE(fs::exists(made->path / "f4"));

    RemovalBudget budget = plenty();
    auto rest = remove_fresh_folder(made->path, made->id, budget);
    ASSERT_TRUE(rest) << rest.error().text();
    EXPECT_TRUE(rest->gone);
    EXPECT_FALSE(fs::exists(made->path));
}

TEST(ClearPrivateFolder, EmptiesTheFolderAndKeepsIt) {
    test::TempDir dir;
    auto made = make_fresh_private_folder(dir.path(), PREFIX);
    ASSERT_TRUE(made) << made.error().text();
    const std::size_t entries = fill(made->path);
    RemovalBudget budget = plenty();
    auto cleared = clear_private_folder(made->path, budget);
    ASSERT_TRUE(cleared) << cleared.error().text();
    EXPECT_EQ(cleared->removed, entries);
    EXPECT_TRUE(fs::is_directory(made->path));
    EXPECT_TRUE(fs::is_empty(made->path));

    auto missing = clear_private_folder(dir.path() / "missing", budget);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace tarnwick::platform
