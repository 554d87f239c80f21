// Layout v2 migration: the move list, the rule every move passes (entries looked at as
// themselves, only the agent's own moved, never into another account's folder or through a
// link, and no file with a second name where the agent writes), single moves, folder merges
// that name what they moved and what stayed, cross-volume copies and the marker that ends the
// migration once nothing is left at an old place.
#include "agent/layout_migration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>

#include "platform/process_info.h"
#include "support/files.h"
#include "support/wine.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Expected as the closing line of a report whenever an entry had to stay at its old place; it
// takes the place of the line about the marker.
const std::string INCOMPLETE =
    "layout v2 migration INCOMPLETE — some paths are still at their old home; a move either "
    "could not be written (permissions/space) or its target already exists. Retrying next boot.";

// Only builds a name and creates nothing, so the result can also serve as a target that must not
// exist yet. The parent is a parameter because some tests need a folder on another volume.
fs::path unique_dir(const fs::path& parent, std::string_view tag) {
    std::random_device rd;
    return parent / fmt::format("layout-test-{}-{:x}{:x}", tag, rd(), rd());
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file is there.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates the parent folders too, so a test can plant a nested file in one call. An existing file
// is replaced.
void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Answers the one name that marks an installation. The value is not a path: the tests pass the
// folders separately, so only the presence of an answer matters here.
std::optional<std::string> installed(std::string_view name) {
    if (name == "InstallDir") return "registered";
    return std::nullopt;
}

std::optional<std::string> not_installed(std::string_view) {
    return std::nullopt;
}

class LayoutMigrationTest : public testing::Test {
  protected:
    // root_ is set in the initialiser list, and install_ and data_ are then derived from it by
    // their own initialisers, so all three are ready when the body creates the folders.
    LayoutMigrationTest() : root_(unique_dir(fs::temp_directory_path(), "root")) {
        fs::create_directories(install_);
        fs::create_directories(data_);
    }
    ~LayoutMigrationTest() override {
        // The error code is ignored so that a folder that cannot be removed does not throw from
        // the destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::vector<std::string> migrate() { return migrate_layout_v2(installed, install_, data_); }

    // Builds the expected report line from the same paths the test planted. Reports are compared
    // as whole lists, so this wording must match the migration's exactly.
    std::string migrated(const fs::path& from, const fs::path& to) const {
        return fmt::format("migrated {} -> {}", from.string(), to.string());
    }
    fs::path marker() const { return install_ / "etc" / ".layout-v2"; }
    std::string marker_written() const {
        return fmt::format("layout v2 marker written: {}", marker().string());
    }
    // The reason stands between the old path and the fixed ending, so the owner can see from one
    // line what stayed and why.
    std::string left(const fs::path& old_path, const std::string& why) const {
        return fmt::format("{}: {}; left where it is", old_path.string(), why);
    }

    // Must stay the first member: install_ and data_ are initialised from it, in order of
    // declaration.
    fs::path root_;
    fs::path install_ = root_ / "install";
    fs::path data_ = root_ / "data";
};

TEST(LegacyLayoutMoves, ListsTheTwentyFourMovesInOrder) {
    const auto moves = legacy_layout_moves("/i", "/d");
    // A fatal check, since the lines below index up to the last entry, 23.
    ASSERT_EQ(moves.size(), 24u);
    EXPECT_EQ(moves[0].old_path, fs::path("/i/config.yaml"));
    EXPECT_EQ(moves[0].new_path, fs::path("/i/etc/config.yaml"));
    EXPECT_EQ(moves[8].old_path, fs::path("/i/playwright"));
    EXPECT_EQ(moves[8].new_path, fs::path("/i/components/playwright"));
    // This entry lies inside the folder that move 8 takes whole. When that move succeeds, nothing
    // is left here for the later one, so the order of the list decides where the script ends up.
    EXPECT_EQ(moves[15].old_path, fs::path("/i/playwright/run-hidden.vbs"));
    EXPECT_EQ(moves[17].new_path, fs::path("/i/scripts/shell-integration"));
    EXPECT_EQ(moves[21].old_path, fs::path("/i/agent.log"));
    // The log and pwout go to the data folder, not to a new place below the install folder.
    EXPECT_EQ(moves[21].new_path, fs::path("/d/logs/agent.log"));
    EXPECT_EQ(moves[23].old_path, fs::path("/i/pwout"));
    EXPECT_EQ(moves[23].new_path, fs::path("/d/pwout"));
}

TEST_F(LayoutMigrationTest, NotInstalledChangesNothing) {
    write_file(install_ / "config.yaml", "server: {}\n");
    EXPECT_TRUE(migrate_layout_v2(not_installed, install_, data_).empty());
    EXPECT_TRUE(fs::exists(install_ / "config.yaml"));
    // No marker either, so a later installation still gets its migration.
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(LayoutMigrationTest, MovesConfigOnceThenOnlyReportsTheMarker) {
    write_file(install_ / "config.yaml", "server: {}\n");

    // The marker line comes after the moves, because the marker is written once nothing is left at
    // an old place.
    EXPECT_EQ(migrate(), (std::vector<std::string>{
                             migrated(install_ / "config.yaml", install_ / "etc" / "config.yaml"),
                             marker_written()}));
    EXPECT_EQ(read_file(install_ / "etc" / "config.yaml"), "server: {}\n");
    EXPECT_FALSE(fs::exists(install_ / "config.yaml"));
    EXPECT_EQ(read_file(marker()), LAYOUT_V2_MARKER_TEXT);

    // From now on the marker alone decides: the old places are not looked at again, and the report
    // shrinks to this line.
    EXPECT_EQ(migrate(), std::vector<std::string>{"layout v2 marker present (migration done)"});
}

TEST_F(LayoutMigrationTest, FileAtBothPlacesIsLeftAloneNamedAndHoldsTheMarkerBack) {
    // Different contents at the two places show afterwards that neither file was overwritten by
    // the other.
    write_file(install_ / "agent.log", "old\n");
    write_file(data_ / "logs" / "agent.log", "new\n");
    const std::vector<std::string> report = {
        left(install_ / "agent.log", (data_ / "logs" / "agent.log").string() + " exists already"),
        INCOMPLETE};

    EXPECT_EQ(migrate(), report);
    EXPECT_EQ(read_file(install_ / "agent.log"), "old\n");
    EXPECT_EQ(read_file(data_ / "logs" / "agent.log"), "new\n");
    EXPECT_FALSE(fs::exists(marker()));
    // Without a marker the next start goes through the moves again and reaches the same result, so
    // a conflict is repeated until the owner settles it.
    EXPECT_EQ(migrate(), report) << "named again at the next start";
}

TEST_F(LayoutMigrationTest, PlaywrightFolderMovesWholeWithItsScripts) {
    write_file(install_ / "playwright" / "run-hidden.vbs", "vbs");
    write_file(install_ / "playwright" / "playwright-probe.ps1", "probe");

    // One line for the folder and none for the scripts in it, although the move list also names
    // them one by one.
    EXPECT_EQ(migrate(), (std::vector<std::string>{migrated(install_ / "playwright",
                                                            install_ / "components" / "playwright"),
                                                   marker_written()}));
    EXPECT_EQ(read_file(install_ / "components" / "playwright" / "run-hidden.vbs"), "vbs");
    // The script stays with its folder; the separate move into scripts found nothing at the old
    // place.
    EXPECT_FALSE(fs::exists(install_ / "scripts" / "run-hidden.vbs"));
}

struct MergeCase {
    const char* name;
    bool clash;  // the new folder already holds one of the old folder's entries
};

// Uses WithParamInterface and not TestWithParam, which would bring in testing::Test a second time
// beside the fixture.
class ShellIntegrationMergeTest : public LayoutMigrationTest,
                                  public testing::WithParamInterface<MergeCase> {};

TEST_P(ShellIntegrationMergeTest, MovesMissingEntriesIntoTheExistingFolder) {
    const fs::path old_dir = install_ / "shell-integration";
    const fs::path new_dir = install_ / "scripts" / "shell-integration";
    write_file(old_dir / "a.ps1", "old a");
    // Makes the new folder exist beforehand, which forces a merge entry by entry in place of a
    // move of the whole folder. It must also survive the merge.
    write_file(new_dir / "keep.ps1", "new keep");
    if (GetParam().clash) {
        write_file(old_dir / "b.ps1", "old b");
        write_file(new_dir / "b.ps1", "new b");
    }

    if (GetParam().clash) {
        // What moved and what stayed, each by name; the marker waits for the owner.
        EXPECT_EQ(migrate(),
                  (std::vector<std::string>{
                      migrated(old_dir / "a.ps1", new_dir / "a.ps1"),
                      left(old_dir / "b.ps1", (new_dir / "b.ps1").string() + " exists already"),
                      INCOMPLETE}));
        EXPECT_EQ(read_file(new_dir / "b.ps1"), "new b");
        EXPECT_EQ(read_file(old_dir / "b.ps1"), "old b");
        EXPECT_FALSE(fs::exists(marker()));
    } else {
        // When every entry went across, the merge is reported as one move of the folder, and the
        // single entries are not named.
        EXPECT_EQ(migrate(),
                  (std::vector<std::string>{migrated(old_dir, new_dir), marker_written()}));
        EXPECT_FALSE(fs::exists(old_dir)) << "emptied old folder is removed";
    }
    EXPECT_EQ(read_file(new_dir / "a.ps1"), "old a");
    EXPECT_EQ(read_file(new_dir / "keep.ps1"), "new keep");
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellIntegrationMergeTest,
                         testing::Values(MergeCase{"OldFolderEmptied", false},
                                         MergeCase{"ClashingEntryStays", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutMigrationTest, DataDirEqualToInstallDirLeavesPwoutInPlace) {
    write_file(install_ / "pwout" / "shot.png", "png");

    // Old and new path of pwout are the same here. That must count neither as a move nor as
    // something left behind, or the marker would be held back for good.
    EXPECT_EQ(migrate_layout_v2(installed, install_, install_),
              std::vector<std::string>{marker_written()});
    EXPECT_EQ(read_file(install_ / "pwout" / "shot.png"), "png");
}

TEST_F(LayoutMigrationTest, UncreatableNewFolderReportsIncompleteWithoutMarker) {
    // A file where the scripts folder belongs: nothing can be created under it (permissions
    // do not stop root).
    write_file(install_ / "scripts", "not a folder");
    write_file(install_ / "fix-tunnel.ps1", "fix");
    // This entry comes earlier in the move list and its target is free, so it shows that one
    // blocked move does not stop the others.
    write_file(install_ / "config.yaml", "cfg");

    const auto report = migrate();
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0], migrated(install_ / "config.yaml", install_ / "etc" / "config.yaml"));
    // The line names the file to be moved first and then the obstacle, the plain file standing
    // where the scripts folder belongs.
    EXPECT_THAT(report[1], StartsWith((install_ / "fix-tunnel.ps1").string() + ": " +
                                      (install_ / "scripts").string() + ": not a folder"));
    EXPECT_THAT(report[1], EndsWith("; left where it is"));
    EXPECT_EQ(report[2], INCOMPLETE);
    EXPECT_EQ(read_file(install_ / "fix-tunnel.ps1"), "fix");
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(LayoutMigrationTest, MarkerWriteFailureIsReportedAndRetried) {
    // A file where the etc folder belongs: the marker cannot be written.
    write_file(install_ / "etc", "not a folder");

    const auto report = migrate();
    // Nothing had to be moved, so the one line is about the marker.
    ASSERT_EQ(report.size(), 1u);
    EXPECT_TRUE(report[0].starts_with("layout v2 marker write failed: ")) << report[0];
    EXPECT_TRUE(report[0].ends_with(" (retries next boot)")) << report[0];
    // A marker that could not be written leaves the state unchanged, so a second run has to give
    // the identical report.
    EXPECT_EQ(migrate(), report) << "no marker, so the next start runs again";
}

// The rule of every move: the old entry is looked at as itself, and only one of the agent's
// own (or the system's) that no other account may change is moved, into a folder of the same
// kind and never through a link; what fails stays where it is and is named.
TEST(LayoutMigrationRule, MovesOnlyWhatPassesAndNamesWhatIsLeft) {
    // The executable's name differs by platform, and the planted file must carry the name in the
    // move list or the migration would not look at it.
    const std::string CLOUDFLARED = "cloudflared" + std::string(platform::EXE_SUFFIX);
    struct Case {
        const char* name;
        // Plants the case below `root` (install/, data/, elsewhere/ with its victim file);
        // false where this system cannot make it (links under wine).
        std::function<bool(const fs::path&)> plant;
        fs::path old_path;  // below root
        fs::path new_path;  // below root
        bool moved;
        std::string why;  // in the line naming what was left
    };
    // Always returns true so that it can be chained with further steps in a plant function.
    const auto own_file = [](const fs::path& path) {
        write_file(path, "own\n");
        return true;
    };
    // The file is written before it is given away, since afterwards the test may have no right to
    // write to it. False means that the owner could not be changed.
    const auto their_file = [](const fs::path& path) {
        write_file(path, "theirs\n");
        return static_cast<bool>(test::own_by_another_account(path));
    };
    // Each row plants one obstacle, or none, and states whether the move goes through. The two
    // rows with a second name differ only in the target: config.yaml is written by the agent, and
    // a write would reach the other name too, so it stays. Cloudflared is only run, so it moves.
    const std::vector<Case> cases = {
        {"a link at the old place is left, never followed",
         [](const fs::path& root) {
             return test::make_folder_link(root / "install" / "playwright", root / "elsewhere");
         },
         "install/playwright", "install/components/playwright", false, "a link"},
        {"another account's file is left",
         [&](const fs::path& root) { return their_file(root / "install" / "config.yaml"); },
         "install/config.yaml", "install/etc/config.yaml", false,
         "the file belongs to another account"},
        {"another account's folder is left",
         [&](const fs::path& root) {
             return own_file(root / "install" / "shell-integration" / "a.ps1") &&
                    static_cast<bool>(
                        test::own_by_another_account(root / "install" / "shell-integration"));
         },
         "install/shell-integration", "install/scripts/shell-integration", false,
         "the folder belongs to another account"},
        {"an own file is moved",
         [&](const fs::path& root) { return own_file(root / "install" / "config.yaml"); },
         "install/config.yaml", "install/etc/config.yaml", true, ""},
        {"an own folder is moved",
         [&](const fs::path& root) {
             // The file lies several levels down, so the whole tools/node tree has to go across,
             // not just its top level.
             return own_file(root / "install" / "tools" / "node" / "bin" / "node");
         },
         "install/tools/node", "install/components/node", true, ""},
        {"nothing is moved through a link in the new folder's place",
         [&](const fs::path& root) {
             // The own file is fine here; the obstacle is the target. The etc folder is a link to
             // elsewhere, and moving through it would put the file there.
             return own_file(root / "install" / "config.yaml") &&
                    test::make_folder_link(root / "install" / "etc", root / "elsewhere");
         },
         "install/config.yaml", "install/etc/config.yaml", false, "a link"},
        {"a file with a second name is not moved where the agent writes",
         [](const fs::path& root) {
             // Makes the old entry a second name of the victim file, so any write through it would
             // show up in the victim's contents.
             fs::create_hard_link(root / "elsewhere" / "victim", root / "install" / "config.yaml");
             return true;
         },
         "install/config.yaml", "install/etc/config.yaml", false,
         "the file has another name elsewhere (a hard link, 2 names)"},
        {"a file with a second name is moved where the agent only runs it",
         [&](const fs::path& root) {
             fs::create_directories(root / "install" / "tools");
             fs::create_hard_link(root / "elsewhere" / "victim",
                                  root / "install" / "tools" / CLOUDFLARED);
             return true;
         },
         fs::path("install") / "tools" / CLOUDFLARED,
         fs::path("install") / "components" / CLOUDFLARED, true, ""},
        {"nothing is moved into a folder of another account",
         [&](const fs::path& root) {
             fs::create_directories(root / "data" / "logs");
             // The old file passes the rule; the move fails on the owner of the existing target
             // folder.
             return own_file(root / "install" / "agent.log") &&
                    static_cast<bool>(test::own_by_another_account(root / "data" / "logs"));
         },
         "install/agent.log", "data/logs/agent.log", false,
         "the folder belongs to another account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built and removed by hand for each row, because a plain TEST has no fixture and one
        // row's links and owners must not leak into the next.
        const fs::path root = unique_dir(fs::temp_directory_path(), "rule");
        for (const char* folder : {"install", "data", "elsewhere"})
            fs::create_directories(root / folder);
        write_file(root / "elsewhere" / "victim", "untouched");
        if (!c.plant(root)) {
            // A case may be skipped only under wine. Anywhere else a failed set-up is a test
            // failure, so a row cannot drop out unnoticed.
            EXPECT_TRUE(test::running_under_wine()) << "could not plant the case";
            fs::remove_all(root);
            continue;
        }
        // The table uses forward slashes; the preferred form matches the separators in the report
        // on Windows.
        const fs::path old_path = (root / c.old_path).make_preferred();
        const fs::path new_path = (root / c.new_path).make_preferred();

        const auto report = migrate_layout_v2(installed, root / "install", root / "data");
        const std::string text = fmt::format("{}", fmt::join(report, "\n"));
        const std::string migrated =
            fmt::format("migrated {} -> {}", old_path.string(), new_path.string());
        const fs::path marker = root / "install" / "etc" / ".layout-v2";
        if (c.moved) {
            EXPECT_THAT(report, Contains(migrated));
            // symlink_status looks at the entry itself. A plain exists would follow a link and
            // call a dangling one absent.
            EXPECT_FALSE(fs::exists(fs::symlink_status(old_path)));
            EXPECT_TRUE(fs::exists(new_path));
            // The marker must be open to its owner alone. An empty optional, when access could not
            // be determined, fails the check too.
            EXPECT_EQ(test::owner_only_access(marker), std::optional(true));
        } else {
            EXPECT_THAT(report, Not(Contains(migrated))) << text;
            // Path and reason must stand in the same line, so a matching reason given for some
            // other entry does not count.
            EXPECT_THAT(report, Contains(AllOf(HasSubstr(old_path.string()), HasSubstr(c.why))))
                << text;
            EXPECT_THAT(report, Contains(INCOMPLETE)) << text;
            EXPECT_TRUE(fs::exists(fs::symlink_status(old_path)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(new_path)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
        }
        // Checked for moved rows as well: contents reachable through a link or a second name must
        // be the same as before.
        EXPECT_EQ(read_file(root / "elsewhere" / "victim"), "untouched");
        // The victim is the only entry planted there, so a count other than one means that the
        // migration created something in the linked folder or took the victim away.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(root / "elsewhere"), fs::directory_iterator()), 1)
            << "something was made through a link";
        fs::remove_all(root);
    }
}

TEST_F(LayoutMigrationTest, AMergeLeavesAFileWithASecondNameNamed) {
    const fs::path old_dir = install_ / "pwout";
    const fs::path new_dir = data_ / "pwout";
    write_file(root_ / "elsewhere" / "victim", "untouched");
    write_file(old_dir / "b.png", "b");
    fs::create_hard_link(root_ / "elsewhere" / "victim", old_dir / "a.png");
    // The existing target folder forces a merge, so each entry has to pass the rule by itself.
    fs::create_directories(new_dir);

    // The path of a.png appears twice: once as the entry that was left, and once at the start of
    // the reason, which names the file it speaks of. The own file b.png is still moved.
    EXPECT_EQ(
        migrate(),
        (std::vector<std::string>{
            left(old_dir / "a.png", (old_dir / "a.png").string() +
                                        ": the file has another name elsewhere (a hard link, 2 "
                                        "names)"),
            migrated(old_dir / "b.png", new_dir / "b.png"), INCOMPLETE}));
    EXPECT_FALSE(fs::exists(new_dir / "a.png"));
    EXPECT_EQ(read_file(old_dir / "a.png"), "untouched");
    EXPECT_EQ(read_file(new_dir / "b.png"), "b");
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(LayoutMigrationTest, TheMarkerIsNeverMadeThroughALink) {
    const fs::path sealed = root_ / "sealed";
    fs::create_directories(sealed);
    fs::create_directories(install_ / "etc");
    // The link points at a name that does not exist inside a real folder, so a write through the
    // marker's path would create a file there.
    if (!test::make_folder_link(marker(), sealed / "marker")) {
        ASSERT_TRUE(test::running_under_wine());
        GTEST_SKIP() << "wine makes no links";
    }
    write_file(install_ / "config.yaml", "cfg");

    // The link itself counts as a marker. The migration therefore ends at once, writes nothing
    // through it and leaves the configuration where it is.
    EXPECT_EQ(migrate(), std::vector<std::string>{"layout v2 marker present (migration done)"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(sealed / "marker")));
    EXPECT_EQ(read_file(install_ / "config.yaml"), "cfg");
}

TEST_F(LayoutMigrationTest, ACopyToAnotherVolumeIsMigratedOnlyWhenWholeAndTheOldEntryGone) {
    // A rename does not work between volumes, so the migration has to copy and then remove, which
    // is the path tested here.
    auto other = test::second_volume(root_);
    if (!other) GTEST_SKIP() << "no second volume";
    const fs::path data = unique_dir(*other, "data");
    fs::create_directories(data);
    write_file(install_ / "agent.log", "log\n");
    // Evidence holding a link, which no copy takes.
    write_file(install_ / "pwout" / "shot.png", "png");
    fs::create_directories(root_ / "elsewhere");
    // One link inside makes the folder impossible to copy whole, so all of it has to stay,
    // including the ordinary file beside the link.
    ASSERT_TRUE(test::make_folder_link(install_ / "pwout" / "away", root_ / "elsewhere"));

    const auto report = migrate_layout_v2(installed, install_, data);
    EXPECT_THAT(report, Contains(migrated(install_ / "agent.log", data / "logs" / "agent.log")));
    EXPECT_EQ(read_file(data / "logs" / "agent.log"), "log\n");
    EXPECT_FALSE(fs::exists(install_ / "agent.log"));
    EXPECT_THAT(report, Not(Contains(migrated(install_ / "pwout", data / "pwout"))));
    EXPECT_THAT(report,
                Contains(AllOf(HasSubstr((install_ / "pwout").string()), HasSubstr("a link"))));
    EXPECT_EQ(read_file(install_ / "pwout" / "shot.png"), "png");
    std::vector<std::string> left_on_the_other_volume;
    for (const auto& entry : fs::directory_iterator(data))
        left_on_the_other_volume.push_back(entry.path().filename().string());
    // The list holds only the logs folder, which shows that the abandoned copy of pwout left
    // neither a partial folder nor a temporary one.
    EXPECT_EQ(left_on_the_other_volume, std::vector<std::string>{"logs"});
    // This folder lies outside root_, so the fixture's destructor does not remove it.
    fs::remove_all(data);
}

// ---- Helpers ----

struct EmptyCase {
    const char* name;
    // The values select the steps below: everything but 2 creates the folder, and 1 also puts a
    // file in it.
    int setup;  // 0: empty folder, 1: folder with a file, 2: missing folder
    bool empty;
};

class DirIsEmptyTest : public testing::TestWithParam<EmptyCase> {};

TEST_P(DirIsEmptyTest, ListingDecides) {
    const fs::path dir = unique_dir(fs::temp_directory_path(), "empty");
    if (GetParam().setup != 2) fs::create_directories(dir);
    if (GetParam().setup == 1) write_file(dir / "f", "x");
    // A missing folder counts as not empty, so true always means a folder that exists and was
    // listed.
    EXPECT_EQ(dir_is_empty(dir), GetParam().empty);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, DirIsEmptyTest,
                         testing::Values(EmptyCase{"Empty", 0, true},
                                         EmptyCase{"HoldsAFile", 1, false},
                                         EmptyCase{"MissingCountsAsNotEmpty", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutMigrationTest, CopyIntoPlaceCopiesATreeAndLeavesNoTemporary) {
    const fs::path from = root_ / "tree";
    write_file(from / "top.txt", "top");
    write_file(from / "sub" / "deep" / "leaf.txt", "leaf");
    // An empty folder has no file that would create it along the way, so it shows that folders
    // themselves are copied.
    fs::create_directories(from / "empty");
    const fs::path to = root_ / "copy";

    ASSERT_TRUE(copy_into_place(from, to));
    EXPECT_EQ(read_file(to / "top.txt"), "top");
    EXPECT_EQ(read_file(to / "sub" / "deep" / "leaf.txt"), "leaf");
    EXPECT_TRUE(fs::is_directory(to / "empty"));
    // The fixture's two folders, the source and the copy make four. A temporary left next to the
    // target would make five.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 4)
        << "install, data, tree, copy and nothing else";
}

TEST_F(LayoutMigrationTest, FailedCopyLeavesNothingAtTheNewPlace) {
    TARNWICK_SKIP_UNDER_WINE("wine cannot create symbolic links");
    const fs::path from = root_ / "tree";
    write_file(from / "a.txt", "a");
    // The link's target does not exist. The copy must refuse the link as such, neither following
    // it nor leaving it out.
    fs::create_symlink(root_ / "nowhere", from / "dangling");
    const fs::path to = root_ / "copy";

    const auto copied = copy_into_place(from, to);
    ASSERT_FALSE(copied);
    EXPECT_THAT(copied.error().text(), HasSubstr("a link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    // One fewer than after a successful copy: the failed one has to clean up whatever it had
    // already made.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 3)
        << "install, data, tree and no partial copy";
    EXPECT_EQ(read_file(from / "a.txt"), "a");
}

TEST_F(LayoutMigrationTest, MovePathAcrossVolumesCopiesThenRemoves) {
    auto other = test::second_volume(root_);
    if (!other) GTEST_SKIP() << "no second volume";
    const fs::path from = root_ / "node";
    write_file(from / "bin" / "node", "elf");
    // The name is new and not created, so the move finds its target free.
    const fs::path to = unique_dir(*other, "move");

    const auto moved = move_path(from, to);
    ASSERT_TRUE(moved) << moved.error().text();
    // An empty text means that nothing stayed behind at the old place; success alone does not say
    // so.
    EXPECT_EQ(moved->left, "");
    EXPECT_EQ(read_file(to / "bin" / "node"), "elf");
    EXPECT_FALSE(fs::exists(from));
    fs::remove_all(to);
}

TEST_F(LayoutMigrationTest, FailedMoveAcrossVolumesKeepsTheOriginal) {
    auto other = test::second_volume(root_);
    if (!other) GTEST_SKIP() << "no second volume";
    const fs::path from = root_ / "node";
    write_file(from / "bin" / "node", "elf");
    // Makes the copy fail although bin/node can be copied, so there may be partial work to undo.
    fs::create_symlink(root_ / "nowhere", from / "zz-dangling");
    const fs::path to = unique_dir(*other, "move");

    EXPECT_FALSE(move_path(from, to));
    EXPECT_FALSE(fs::exists(to));
    // A temporary copy could carry the target's name with something added, so the whole volume
    // folder is searched by prefix and not just for the exact name.
    for (const auto& entry : fs::directory_iterator(*other))
        EXPECT_FALSE(entry.path().filename().string().starts_with(to.filename().string()))
            << entry.path();
    // The original is removed only after a complete copy, so after a failure it must still be
    // readable at its old place.
    EXPECT_EQ(read_file(from / "bin" / "node"), "elf");
}

}  // namespace
}  // namespace tarnwick
