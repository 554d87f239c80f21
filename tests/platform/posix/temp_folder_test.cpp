// POSIX private folders: mode 0700 for a new or an opened-up folder of the agent's own; a
// symbolic link or another account's folder is refused and left as it is, and no spill file
// goes through it, nor through a link planted where a spill file goes; a temporary folder is
// taken only where every folder on the way keeps out other accounts or is sticky, and fresh
// folders there are owner-only whatever the mask.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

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

TEST(EnsurePrivateFolder, KeepingLeavesAnExistingFolderAsItIs) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "shared");
    ::chmod((dir.path() / "shared").c_str(), 0777);
    ASSERT_TRUE(ensure_private_folder(dir.path() / "shared", ExistingFolder::Keep));
    EXPECT_EQ(mode_of(dir.path() / "shared"), 0777u);
    // One it makes itself is private all the same.
    const mode_t old_mask = ::umask(0);
    auto made = ensure_private_folder(dir.path() / "new", ExistingFolder::Keep);
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(mode_of(dir.path() / "new"), 0700u);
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

TEST(SafeTempParent, OnlyWhereNoOtherAccountCanRenameWhatIsInIt) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        // A link to the folder is asked about instead of the folder itself.
        bool through_link;
        // What the refusal says; none: accepted.
        const char* refusal;
    };
    const Case cases[] = {
        {"the agent's own, closed", 0755, 0, false, nullptr},
        {"open to all and sticky, as /tmp", 01777, 0, false, nullptr},
        {"group-writable and sticky", 01775, 0, false, nullptr},
        {"open to all, not sticky", 0777, 0, false, "not sticky"},
        {"group-writable, not sticky", 0775, 0, false, "not sticky"},
        {"another account's, sticky", 01777, OTHER_UID, false, "another account"},
        {"through a link to one open to all", 0777, 0, true, "not sticky"},
        {"through a link to a closed one", 0755, 0, true, nullptr},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path folder = dir.path() / "temp";
        fs::create_directory(folder);
        ::chmod(folder.c_str(), c.mode);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        fs::path asked = folder;
        if (c.through_link) {
            asked = dir.path() / "link";
            fs::create_directory_symlink(folder, asked);
        }
        auto safe = safe_temp_parent(asked);
        if (!c.refusal) {
            ASSERT_TRUE(safe) << safe.error().text();
            EXPECT_EQ(*safe, folder) << "the real path, no link on the way";
            continue;
        }
        ASSERT_FALSE(safe);
        EXPECT_NE(safe.error().text().find(c.refusal), std::string::npos) << safe.error().text();
        EXPECT_NE(safe.error().text().find(folder.string()), std::string::npos);
    }
    // A folder on the way counts as much as the last one.
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    fs::create_directory(dir.path() / "inner");
    EXPECT_FALSE(safe_temp_parent(dir.path() / "inner"));
    test::write_file(dir.path() / "file", "x");
    EXPECT_FALSE(safe_temp_parent(dir.path() / "file"));
    EXPECT_FALSE(safe_temp_parent(dir.path() / "missing"));
    ::chmod(dir.path().c_str(), 0755);
}

TEST(FreshPrivateFolder, OwnerOnlyWhateverTheMask) {
    test::TempDir dir;
    const mode_t old_mask = ::umask(0);
    auto made = make_fresh_private_folder(dir.path(), "fresh-");
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(mode_of(made->path), 0700u);
    struct stat st {};
    ASSERT_EQ(::stat(made->path.c_str(), &st), 0);
    EXPECT_EQ(made->id, (FolderId{st.st_dev, st.st_ino}));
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

TEST(SpillFolder, TheFolderAboveIsCheckedButNeverChanged) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    terminal::OutputState state;
    state.spill_folder = dir.path() / "spill";
    terminal::append_output_chunk(state, "term-1-0", std::string(5000, 'x'), 1000);
    const auto& b = state.live.at("term-1-0");
    EXPECT_EQ(b.spill_start, 0u) << "nothing was spilled";
    EXPECT_EQ(mode_of(state.spill_folder), 0700u);
    EXPECT_EQ(mode_of(dir.path()), 0755u);
}

TEST(SpillFolder, PlantedFolderAboveTheSpillFolderIsNotUsed) {
    struct Case {
        const char* name;
        bool needs_root;
        // Plants "tarnwick" in `dir`; the folder whose content must stay untouched.
        std::function<fs::path(const fs::path& dir)> plant;
    };
    const Case cases[] = {
        {"a link to another folder", false,
         [](const fs::path& dir) {
             fs::create_directory(dir / "elsewhere");
             ::chmod((dir / "elsewhere").c_str(), 0777);
             fs::create_directory_symlink(dir / "elsewhere", dir / "tarnwick");
             return dir / "elsewhere";
         }},
        {"another account's folder", true,
         [](const fs::path& dir) {
             fs::create_directory(dir / "tarnwick");
             ::chmod((dir / "tarnwick").c_str(), 0777);
             EXPECT_EQ(::chown((dir / "tarnwick").c_str(), OTHER_UID, OTHER_UID), 0);
             return dir / "tarnwick";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        test::TempDir dir;
        const fs::path planted = c.plant(dir.path());
        terminal::OutputState state;
        state.spill_folder = dir.path() / "tarnwick" / "agent";
        terminal::append_output_chunk(state, "term-1-0", std::string(5000, 'x'), 1000);
        const auto& b = state.live.at("term-1-0");
        EXPECT_EQ(b.spill_start, b.mem_start);
        EXPECT_TRUE(fs::is_empty(planted));

        // A spill file of the same name found there is not the agent's to delete.
        fs::create_directory(planted / "agent");
        test::write_file(planted / "agent" / "old.spill", "x");
        terminal::sweep_spill_files(state.spill_folder);
        EXPECT_TRUE(fs::exists(planted / "agent" / "old.spill"));
    }
}

TEST(SpillFolder, LinksWhereSpillFilesGoAreNeverFollowed) {
    const std::string id = "term-1-0";
    // What the links lead to: as long as a spill file once held, so that a size check alone
    // would take it for the spill file.
    const std::string victim_bytes(1000, 'v');
    struct Case {
        const char* name;
        // Output before the link is planted (1000 bytes of it spilled when 1500).
        std::uint64_t before;
        const char* link_name;
        // Output after it.
        std::uint64_t after;
        // Past this the spill file is cut at the front, down to 700 bytes.
        std::uint64_t cut_threshold = terminal::SPILL_CUT_THRESHOLD;
    };
    const Case cases[] = {
        {"before the first spill", 0, "term-1-0.spill", 1500},
        {"in place of a spill file", 1500, "term-1-0.spill", 600},
        // 1000 spilled and 600 more would make 1600.
        {"where a front cut's new file goes", 1500, "term-1-0.cut.spill", 600, 1500},
        {"in place of a spill file that is then read", 1500, "term-1-0.spill", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path victim = dir.path() / "victim";
        test::write_file(victim, victim_bytes);
        terminal::OutputState state;
        state.spill_folder = dir.path() / "spill";
        state.spill_cut_threshold = c.cut_threshold;
        state.spill_keep_bytes = 700;
        const auto feed = [&](std::uint64_t n) {
            if (n > 0) terminal::append_output_chunk(state, id, std::string(n, 'o'), 1000);
        };
        feed(c.before);
        fs::create_directories(state.spill_folder);
        fs::remove(state.spill_folder / c.link_name);
        fs::create_symlink(victim, state.spill_folder / c.link_name);
        feed(c.after);

        EXPECT_EQ(test::read_file(victim), victim_bytes) << "written through the link";
        const auto& b = state.live.at(id);
        const auto back =
            terminal::read_session_spill(state.spill_folder, id, 0, b.mem_start, b.spill_start);
        EXPECT_EQ(back.bytes.find('v'), std::string::npos) << "read through the link";
    }
}

}  // namespace
}  // namespace tarnwick::platform
