// A private folder held open: its files are made, appended, read, renamed, listed and removed
// by name through the held handle, and they stay in the very folder that was held when a folder
// on the way is renamed and another put in its place; and its path is told from what is put in
// its own place (nothing, another folder, a link) by the number read through the handle.
#include "platform/held_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "platform/temp_folder.h"
#include "platform/tree_removal.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

/// The private folder `folder`, made with the folders above it, held.
HeldFolder held_private(const fs::path& folder) {
    fs::create_directories(folder.parent_path());
    EXPECT_TRUE(ensure_private_folder(folder));
    auto held = HeldFolder::hold_private(folder);
    EXPECT_TRUE(held) << held.error().text();
    return held ? std::move(*held) : HeldFolder();
}

TEST(HeldFolder, FilesGoByNameThroughTheHeldFolder) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "way" / "held";
    const HeldFolder held = held_private(folder);

    auto made = held.create_new("a.spill");
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->write_all("first "));
    made->close();
    EXPECT_FALSE(held.create_new("a.spill")) << "an existing entry was written through";
    auto appended = held.open_append("a.spill");
    ASSERT_TRUE(appended) << appended.error().text();
    ASSERT_TRUE(appended->write_all("second"));
    appended->close();
    auto read = held.open_read("a.spill");
    ASSERT_TRUE(read) << read.error().text();
    std::string text(32, '\0');
    auto n = read->read_at(0, text.data(), text.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(text.substr(0, *n), "first second");
    read->close();

    ASSERT_TRUE(held.rename_replace("a.spill", "b.spill"));
    EXPECT_EQ(test::read_file(folder / "b.spill"), "first second");
    fs::create_directory(folder / "inner");
    EXPECT_FALSE(held.open_read("inner")) << "a folder was opened as a file";
    EXPECT_FALSE(held.open_append("inner")) << "a folder was opened as a file";
    auto names = held.names();
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"b.spill", "inner"}));
    ASSERT_TRUE(held.remove("b.spill"));
    EXPECT_FALSE(fs::exists(folder / "b.spill"));
    EXPECT_FALSE(held.remove("b.spill"));
}

TEST(HeldFolder, StaysTheFolderHeldWhenAFolderOnTheWayIsReplaced) {
    test::TempDir dir;
    const HeldFolder held = held_private(dir.path() / "way" / "held");
    std::error_code ec;
    fs::rename(dir.path() / "way", dir.path() / "moved", ec);
    // Windows itself refuses to rename a folder that holds an open one.
    if (ec) GTEST_SKIP() << "the folder on the way cannot be renamed: " << ec.message();
    ASSERT_TRUE(ensure_private_folder(dir.path() / "way"));
    ASSERT_TRUE(ensure_private_folder(dir.path() / "way" / "held"));

    // Wine loses the held folder with its name (the file is not made); Windows keeps it.
    if (auto made = held.create_new("a.spill")) {
        ASSERT_TRUE(made->write_all("held"));
        made->close();
        EXPECT_EQ(test::read_file(dir.path() / "moved" / "held" / "a.spill"), "held");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "way" / "held" / "a.spill"))
        << "the file went to the folder put in the held one's place";
}

TEST(HeldFolder, ItsPathIsToldFromWhatIsPutInItsPlace) {
    // What happens to the held folder's name; the folder itself goes to `away` where it is
    // moved.
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& away)> change;
        bool still_there;
    };
    const Case cases[] = {
        {"left as it is", [](const fs::path&, const fs::path&) {}, true},
        {"moved away",
         [](const fs::path& folder, const fs::path& away) { fs::rename(folder, away); }, false},
        {"another private folder of the agent's own put in its place",
         [](const fs::path& folder, const fs::path& away) {
             fs::rename(folder, away);
             ASSERT_TRUE(ensure_private_folder(folder));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path folder = dir.path() / "held";
        const HeldFolder held = held_private(folder);
        const auto id = held.id();
        ASSERT_TRUE(id) << id.error().text();
        ASSERT_TRUE(check_fresh_folder(folder, *id));
        c.change(folder, dir.path() / "away");
        const auto there = check_fresh_folder(folder, *id);
        EXPECT_EQ(there.has_value(), c.still_there) << (there ? "" : there.error().text());
    }
}

TEST(HeldFolder, ARemovedOneIsNotFoundAtItsPathOrKeepsItsNameFromAnyOther) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "held";
    const HeldFolder held = held_private(folder);
    const auto id = held.id();
    ASSERT_TRUE(id) << id.error().text();
    fs::remove_all(folder);
    // Where the system keeps a removed folder's name until the last handle lets go (Windows),
    // the name still leads to the held folder and to nothing else.
    if (check_fresh_folder(folder, *id)) {
        std::error_code ec;
        EXPECT_FALSE(fs::create_directory(folder, ec)) << "another folder took its name";
        return;
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST(HeldFolder, ALinkToItPutInItsPlaceIsNotIt) {
    TARNWICK_SKIP_UNDER_WINE("wine cannot make junctions");
    test::TempDir dir;
    const fs::path folder = dir.path() / "held";
    const HeldFolder held = held_private(folder);
    const auto id = held.id();
    ASSERT_TRUE(id) << id.error().text();
    fs::rename(folder, dir.path() / "away");
    ASSERT_TRUE(test::make_folder_link(folder, dir.path() / "away"));
    const auto there = check_fresh_folder(folder, *id);
    ASSERT_FALSE(there);
    EXPECT_EQ(there.error().code, REMOVAL_REFUSED) << there.error().text();
}

TEST(HeldFolder, OnlyAnExistingFolder) {
    test::TempDir dir;
    EXPECT_FALSE(HeldFolder::hold_private(dir.path() / "missing"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    test::write_file(dir.path() / "file", "x");
    EXPECT_FALSE(HeldFolder::hold_private(dir.path() / "file"));
}

}  // namespace
}  // namespace tarnwick::platform
