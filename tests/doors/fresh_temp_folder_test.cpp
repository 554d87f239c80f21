// Fresh private folders in shared temporary folders: each making removes what earlier ones made
// (as the record names it) and makes a folder of its own under another name; an earlier folder
// that is not wholly gone stays named until it is; another folder found at a recorded name is
// left as it is; a parent that will not do is passed over for the next.
#include "doors/fresh_temp_folder.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory with an existing parent folder and, beside it, the path of
// the record file that carries the names of made folders from one making to the next. A test calls
// the making function several times with the same record, as successive runs would, then compares
// the folders on disk with the paths the record lists. State passes between those calls through
// that file and the disk, so the order of the calls is what each test is about.
class FreshTempFolderTest : public ::testing::Test {
  protected:
    FreshTempFolderTest() { fs::create_directories(temp()); }

    fs::path temp() const { return dir_ / "temp"; }
    fs::path record() const { return dir_ / "data-record.json"; }

    FreshTempRequest request() const {
        return {.record = record(), .parents = {temp()}, .prefix = "fresh-", .what = "test"};
    }

    std::vector<fs::path> recorded() const {
        std::vector<fs::path> paths;
        for (const auto& folder : parse_fresh_temp_record(test::read_file(record())))
            paths.push_back(folder.path);
        return paths;
    }

    test::TempDir dir_;
};

TEST(FreshTempRecord, ReadsBackWhatItWroteAndNothingOfOtherTexts) {
    const std::vector<RecordedFolder> folders = {
        {"/tmp/tarnwick-spill-0123456789abcdef", {64769, 1234567}},
        {fs::path(u8"/tmp/d\u00e9j\u00e0/tarnwick-helpers-fedcba9876543210"), {UINT64_MAX, 0}},
    };
    // The whole entries are compared, so the identity pair must survive along with the path:
    // UINT64_MAX would be lost in a signed or floating-point number, and the accented path must
    // come back unchanged from the JSON text.
    EXPECT_EQ(parse_fresh_temp_record(fresh_temp_record_text(folders)), folders);
    EXPECT_TRUE(parse_fresh_temp_record(fresh_temp_record_text({})).empty());
    // Malformed input yields an empty list, not an error. The last three texts are well-formed
    // JSON whose single entry is unusable: a negative device, an empty path, a missing device.
    for (const char* text : {"", "not json", "[]", R"({"folders":{}})", R"({"folders":[1,"x"]})",
                             R"({"folders":[{"path":"/a","device":-1,"file":2}]})",
                             R"({"folders":[{"path":"","device":1,"file":2}]})",
                             R"({"folders":[{"path":"/a","file":2}]})"})
        EXPECT_TRUE(parse_fresh_temp_record(text).empty()) << text;
}

TEST_F(FreshTempFolderTest, EachMakingRemovesTheEarlierFolderAndMakesAnother) {
    const FreshTempFolder first = make_fresh_temp_folder(request());
    ASSERT_FALSE(first.folder.empty());
    EXPECT_EQ(first.folder.parent_path(), fs::canonical(temp()));
    EXPECT_TRUE(first.folder.filename().string().starts_with("fresh-"));
    // The streamed notes[0] is evaluated only when the check fails, and then there is at least one
    // note, so the empty list is never indexed.
    EXPECT_TRUE(first.notes.empty()) << first.notes[0];
    EXPECT_EQ(recorded(), std::vector<fs::path>{first.folder});
    fs::create_directories(first.folder / "left" / "behind");
    test::write_file(first.folder / "left" / "file", "x");

    const FreshTempFolder second = make_fresh_temp_folder(request());
    ASSERT_FALSE(second.folder.empty());
    EXPECT_NE(second.folder, first.folder);
    EXPECT_FALSE(fs::exists(first.folder));
    EXPECT_TRUE(fs::is_directory(second.folder));
    EXPECT_EQ(recorded(), std::vector<fs::path>{second.folder});
    ASSERT_EQ(second.notes.size(), 1u);
    // The three are left, left/behind and left/file; the recorded folder itself is not in the
    // count.
    EXPECT_NE(second.notes[0].find("removed 3 entries"), std::string::npos) << second.notes[0];
}

TEST_F(FreshTempFolderTest, AParentThatWillNotDoIsPassedOverForTheNext) {
    FreshTempRequest asked = request();
    const fs::path deep = dir_ / std::string(60, 'd');
    fs::create_directories(deep);
    asked.parents = {dir_ / "missing", deep, temp()};
    // Exactly the length of a folder made in temp(): one separator, six characters for "fresh-",
    // then the random part. The name of deep is 60 characters against the 4 of "temp", so a folder
    // there would be 56 over.
    asked.max_path = temp().native().size() + 1 + 6 + platform::FRESH_NAME_RANDOM_CHARS;
    const FreshTempFolder made = make_fresh_temp_folder(asked);
    EXPECT_EQ(made.folder.parent_path(), fs::canonical(temp()));
    EXPECT_TRUE(fs::is_empty(deep)) << "a path longer than allowed";
    ASSERT_EQ(made.notes.size(), 1u);
    EXPECT_NE(made.notes[0].find((dir_ / "missing").string()), std::string::npos);

    // None will do: nothing is made, and the earlier folder goes all the same.
    asked.parents = {dir_ / "missing"};
    const FreshTempFolder none = make_fresh_temp_folder(asked);
    EXPECT_TRUE(none.folder.empty());
    // Removal of the earlier folder does not depend on a new one being made, so the record ends up
    // empty.
    EXPECT_FALSE(fs::exists(made.folder));
    EXPECT_NE(none.notes.back().find("none was made"), std::string::npos);
    EXPECT_TRUE(recorded().empty());
}

TEST_F(FreshTempFolderTest, AnEarlierFolderNotWhollyGoneStaysNamedUntilItIs) {
    const FreshTempFolder first = make_fresh_temp_folder(request());
    ASSERT_FALSE(first.folder.empty());
    fs::path deep = first.folder;
    // Runs two times more than the bound: were it 2, levels 0 to 3 would give four nested folders,
    // with the file below the last.
    for (unsigned level = 0; level <= FRESH_TEMP_REMOVAL_MAX_DEPTH + 1; ++level) deep /= "d";
    fs::create_directories(deep);
    test::write_file(deep / "file", "x");

    const FreshTempFolder second = make_fresh_temp_folder(request());
    EXPECT_TRUE(fs::exists(deep / "file")) << "below the depth bound";
    // The unfinished folder keeps its place ahead of the new one, so the next making tries it
    // again.
    EXPECT_EQ(recorded(), (std::vector<fs::path>{first.folder, second.folder}));

    fs::remove_all(first.folder / "d");
    const FreshTempFolder third = make_fresh_temp_folder(request());
    EXPECT_FALSE(fs::exists(first.folder));
    EXPECT_FALSE(fs::exists(second.folder));
    EXPECT_EQ(recorded(), std::vector<fs::path>{third.folder});
}

TEST_F(FreshTempFolderTest, AnotherFolderFoundAtARecordedNameIsLeftAsItIs) {
    const FreshTempFolder first = make_fresh_temp_folder(request());
    ASSERT_FALSE(first.folder.empty());
    // Moved away (so it keeps its identity) and another put in its place.
    fs::rename(first.folder, dir_ / "moved");
    // While the moved folder still exists, its file number cannot be reused, so this one surely
    // differs in identity from the recorded one.
    fs::create_directory(first.folder);
    test::write_file(first.folder / "kept", "not the agent's to remove");

    const FreshTempFolder second = make_fresh_temp_folder(request());
    EXPECT_EQ(test::read_file(first.folder / "kept"), "not the agent's to remove");
    // Unlike a folder only partly removed, a name now held by another folder is dropped from the
    // record.
    EXPECT_EQ(recorded(), std::vector<fs::path>{second.folder});
    ASSERT_EQ(second.notes.size(), 1u);
    EXPECT_NE(second.notes[0].find("left as it is"), std::string::npos) << second.notes[0];
}

}  // namespace
}  // namespace tarnwick
