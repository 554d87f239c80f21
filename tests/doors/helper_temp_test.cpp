// The helpers' private temporary folder: what earlier helpers left there is removed at start,
// links removed as links and never followed, within a bound; a helper child is pointed at the
// folder only once it is private; and a folder too deep for sockets gets a stand-in made fresh
// for the run, while the one of an earlier run goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "doors/fresh_temp_folder.h"
#include "doors/helper_temp.h"
#include "platform/temp_folder.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(HelperTempClearing, RemovesWhatEarlierHelpersLeftButNothingALinkLeadsTo) {
    test::TempDir dir;
    const fs::path folder = dir / "helper-tmp";
    const fs::path profile = folder / "profile-1" / "Default" / "Cache";
    fs::create_directories(profile);
    fs::create_directories(folder / "pw-0123abcd" / "browser");
    test::write_file(profile / "data", "cached");
    test::write_file(folder / "pw-0123abcd" / "browser" / "0123.sock", "stale");
    test::write_file(folder / "loose.txt", "left");
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "kept.txt", "not the helpers'");
    std::error_code no_links;
    fs::create_directory_symlink(outside, folder / "to-outside", no_links);
    if (!no_links) fs::create_symlink(dir / "missing", folder / "dangling", no_links);

    const HelperTempClearing done = clear_helper_temp_folder(folder);
    EXPECT_FALSE(done.refused) << *done.refused;
    EXPECT_FALSE(done.limit_reached);
    // profile-1, Default, Cache, data, pw-0123abcd, browser, 0123.sock, loose.txt and the links.
    EXPECT_EQ(done.removed, no_links ? 8u : 10u);
    EXPECT_EQ(names_in(folder), std::set<std::string>{});
    EXPECT_EQ(test::read_file(outside / "kept.txt"), "not the helpers'");

    // A folder that is not there is made, empty.
    const HelperTempClearing fresh = clear_helper_temp_folder(dir / "fresh");
    EXPECT_FALSE(fresh.refused);
    EXPECT_EQ(fresh.removed, 0u);
    EXPECT_TRUE(fs::is_directory(dir / "fresh"));
}

TEST(HelperTempClearing, LooksAtNoMoreEntriesThanItsBound) {
    test::TempDir dir;
    const fs::path folder = dir / "helper-tmp";
    fs::create_directories(folder);
    for (int i = 0; i < 5; ++i) test::write_file(folder / ("f" + std::to_string(i)), "x");
    const HelperTempClearing done = clear_helper_temp_folder(folder, 3);
    EXPECT_EQ(done.removed, 3u);
    EXPECT_TRUE(done.limit_reached);
    EXPECT_EQ(names_in(folder).size(), 2u);
    const HelperTempClearing rest = clear_helper_temp_folder(folder, 3);
    EXPECT_EQ(rest.removed, 2u);
    EXPECT_FALSE(rest.limit_reached);
}

TEST(HelperTempClearing, AFolderThatIsALinkIsRefusedAndNothingIsRemoved) {
    test::TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "kept.txt", "not the helpers'");
    std::error_code no_links;
    fs::create_directory_symlink(outside, dir / "helper-tmp", no_links);
    if (no_links) GTEST_SKIP() << "no links here: " << no_links.message();

    const HelperTempClearing done = clear_helper_temp_folder(dir / "helper-tmp");
    EXPECT_TRUE(done.refused);
    EXPECT_EQ(done.removed, 0u);
    EXPECT_EQ(test::read_file(outside / "kept.txt"), "not the helpers'");

    platform::SpawnOptions options;
    const auto made = make_helper_child_private(options, dir / "helper-tmp");
    EXPECT_FALSE(made);
    EXPECT_FALSE(options.private_mask);
    EXPECT_TRUE(options.env.empty());
}

TEST(HelperTempFolder, AFolderTooDeepForSocketsHasAShortPrivateStandIn) {
    test::TempDir dir;
    const fs::path shallow = dir / "helper-tmp";
    EXPECT_EQ(usable_helper_temp(shallow), shallow);
    const fs::path deep = dir / std::string(80, 'd') / "helper-tmp";
    const fs::path used = usable_helper_temp(deep);
    if (!platform::LOCAL_SOCKETS_IN_TEMP_FOLDER) {
        EXPECT_EQ(used, deep) << "named pipes have no such limit";
        return;
    }
    // Short enough for a browser's socket below it, the same for the whole run, distinct per
    // folder.
    EXPECT_LE(used.native().size(), HELPER_TEMP_SOCKET_FOLDER_MAX);
    EXPECT_EQ(usable_helper_temp(deep), used);
    const fs::path other = usable_helper_temp(dir / std::string(80, 'e') / "helper-tmp");
    EXPECT_NE(other, used);

    platform::SpawnOptions options;
    ASSERT_TRUE(make_helper_child_private(options, deep));
    EXPECT_TRUE(fs::is_directory(used));
    EXPECT_EQ(fs::status(used).permissions() & fs::perms::all, fs::perms::owner_all);
    bool pointed = false;
    for (const auto& [name, value] : options.env)
        if (name == "TMPDIR") pointed = value == used.string();
    EXPECT_TRUE(pointed);
    EXPECT_FALSE(fs::exists(deep)) << "the deep folder is not used";
    fs::remove_all(used);
    fs::remove_all(other);
}

TEST(HelperTempFolder, ATemporaryFolderTooDeepItselfGivesAStandInInTheSystemsOwn) {
    if (!platform::LOCAL_SOCKETS_IN_TEMP_FOLDER) GTEST_SKIP() << "named pipes have no such limit";
    test::TempDir dir;
    const char* set_before = std::getenv("TMPDIR");
    const std::optional<std::string> before =
        set_before ? std::optional<std::string>(set_before) : std::nullopt;
    for (const fs::path& temp : {dir.path(), dir / std::string(60, 't')}) {
        fs::create_directories(temp);
        test::set_env("TMPDIR", temp.string());
        // A folder of its own for each, as the stand-in stays the same for the whole run.
        const fs::path deep = dir / std::string(80, 'd') / temp.filename() / "helper-tmp";
        const fs::path used = usable_helper_temp(deep);
        EXPECT_LE(used.native().size(), HELPER_TEMP_SOCKET_FOLDER_MAX) << temp;
        const bool fits = temp.native().size() + 34 <= HELPER_TEMP_SOCKET_FOLDER_MAX;
        EXPECT_EQ(used.parent_path(), fits ? temp : platform::system_temp_folder()) << temp;
        fs::remove_all(used);
    }
    if (before)
        test::set_env("TMPDIR", *before);
    else
        test::unset_env("TMPDIR");
}

TEST(HelperTempFolder, TheStandInOfAnEarlierRunGoesAndTheNewOneHasAnotherName) {
    if (!platform::LOCAL_SOCKETS_IN_TEMP_FOLDER) GTEST_SKIP() << "named pipes have no such limit";
    test::TempDir dir;
    const fs::path data = dir / std::string(80, 'd');
    fs::create_directories(data);
    const fs::path deep = data / "helper-tmp";
    // What an earlier run made and recorded beside the folder, and its helpers left in it.
    auto earlier =
        platform::make_fresh_private_folder(platform::system_temp_folder(), "tarnwick-helpers-");
    ASSERT_TRUE(earlier) << earlier.error().text();
    fs::create_directories(earlier->path / "pw-0123abcd" / "browser");
    test::write_file(earlier->path / "pw-0123abcd" / "browser" / "0123.sock", "stale");
    test::write_file(data / "helper-tmp.stand-in.json",
                     fresh_temp_record_text({{earlier->path, earlier->id}}));

    const fs::path used = usable_helper_temp(deep);
    EXPECT_NE(used, earlier->path);
    EXPECT_FALSE(fs::exists(earlier->path));
    EXPECT_TRUE(fs::is_directory(used));
    const auto recorded =
        parse_fresh_temp_record(test::read_file(data / "helper-tmp.stand-in.json"));
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].path, used);
    fs::remove_all(used);
}

TEST(HelperTempFolder, AStandInGoneAtRunTimeIsMadeAnewUnderANewNameAndGoesAtTheStop) {
    if (!platform::LOCAL_SOCKETS_IN_TEMP_FOLDER) GTEST_SKIP() << "named pipes have no such limit";
    test::TempDir dir;
    const fs::path data = dir / std::string(80, 'g');
    fs::create_directories(data);
    const fs::path deep = data / "helper-tmp";
    const fs::path first = usable_helper_temp(deep);
    ASSERT_NE(first, deep);

    // A temporary-files cleaner removes it; something else then takes its name (a folder that
    // is not the one made: anyone's, as far as the agent can tell).
    fs::remove_all(first);
    fs::create_directory(first);
    fs::permissions(first, fs::perms::all);
    platform::SpawnOptions options;
    ASSERT_TRUE(make_helper_child_private(options, deep));
    const fs::path second = usable_helper_temp(deep);
    EXPECT_NE(second, first);
    EXPECT_EQ(fs::status(second).permissions() & fs::perms::all, fs::perms::owner_all);
    bool pointed = false;
    for (const auto& [name, value] : options.env)
        if (name == "TMPDIR") pointed = value == second.string();
    EXPECT_TRUE(pointed);
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::all)
        << "what took its name is left as it is";
    auto recorded = parse_fresh_temp_record(test::read_file(data / "helper-tmp.stand-in.json"));
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].path, second);

    // Simply gone, with nothing in its place: its name is not taken back either.
    fs::remove_all(second);
    const fs::path third = usable_helper_temp(deep);
    EXPECT_NE(third, second);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::is_directory(third));

    // The graceful stop removes it, and its record names nothing left.
    EXPECT_EQ(remove_helper_stand_ins(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(third));
    recorded = parse_fresh_temp_record(test::read_file(data / "helper-tmp.stand-in.json"));
    EXPECT_TRUE(recorded.empty());
    fs::remove_all(first);
}

}  // namespace
}  // namespace tarnwick
