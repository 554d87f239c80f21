// POSIX private data: a data folder and the agent's own files in it lose group and other
// access (a file others could open by a private copy in its place, which a descriptor opened
// before never sees; anything else never opened), links are never followed, another account's
// entries are left as they are; once the agent's mask is private, what it makes is its own
// while the users' side (children, files and folders at users' paths) keeps the users' mask.
#include "platform/private_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "platform/file.h"
#include "platform/process.h"
#include "support/node_stat.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::TempDir;
constexpr auto make = test::make_with_mode;

/// Someone else, whose entries the agent leaves alone.
constexpr uid_t OTHER_UID = 12345;

TEST(MakeDataFolderPrivate, EveryEntryOfTheAgentsOwnLosesGroupAndOtherAccess) {
    TempDir dir;
    const fs::path data = dir / "sessions";
    make(data / "", 0755);
    make(data / "log.jsonl", 0644);
    make(data / "run.sh", 0755);
    make(data / "read-only", 0444);
    make(data / "closed", 0600);
    make(data / "deeper" / "", 0775);
    make(data / "deeper" / "deepest" / "", 0777);
    make(data / "deeper" / "deepest" / "file", 0666);
    ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0644), 0);

    auto closed = make_data_folder_private(data, MissingFolder::Skip);
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_EQ(*closed, 8u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "log.jsonl"), 0600u);
    EXPECT_EQ(mode_of(data / "run.sh"), 0700u) << "the owner's own bits stay";
    EXPECT_EQ(mode_of(data / "read-only"), 0400u);
    EXPECT_EQ(mode_of(data / "closed"), 0600u);
    EXPECT_EQ(mode_of(data / "deeper"), 0700u);
    EXPECT_EQ(mode_of(data / "deeper" / "deepest"), 0700u);
    EXPECT_EQ(mode_of(data / "deeper" / "deepest" / "file"), 0600u);
    EXPECT_TRUE(S_ISFIFO(test::lstat_of(data / "pipe").st_mode));
    EXPECT_EQ(mode_of(data / "pipe"), 0600u) << "closed without being opened";

    auto again = make_data_folder_private(data, MissingFolder::Skip);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

TEST(MakeDataFolderPrivate, LinksAreNeverFollowed) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    make(outside / "", 0755);
    make(outside / "file", 0644);
    const fs::path data = dir / "runs";
    make(data / "", 0755);
    fs::create_symlink(outside / "file", data / "link-to-file");
    fs::create_directory_symlink(outside, data / "link-to-folder");

    ASSERT_TRUE(make_data_folder_private(data, MissingFolder::Skip));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_EQ(mode_of(outside / "file"), 0644u);

    // A link in the folder's own place is refused, and what it leads to kept.
    fs::create_directory_symlink(outside, dir / "memory");
    auto refused = make_data_folder_private(dir / "memory", MissingFolder::Create);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the folder is a symbolic link");
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_EQ(mode_of(outside / "file"), 0644u);
}

TEST(MakeDataFolderPrivate, AnotherAccountsEntriesAreLeftAsTheyAre) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving entries to another account needs root";
    TempDir dir;
    const fs::path data = dir / "pwout";
    make(data / "", 0755);
    make(data / "theirs.png", 0644);
    make(data / "their-folder" / "", 0755);
    make(data / "their-folder" / "mine", 0644);
    ASSERT_EQ(::chown((data / "theirs.png").c_str(), OTHER_UID, OTHER_UID), 0);
    ASSERT_EQ(::chown((data / "their-folder").c_str(), OTHER_UID, OTHER_UID), 0);

    ASSERT_TRUE(make_data_folder_private(data, MissingFolder::Skip));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "theirs.png"), 0644u);
    EXPECT_EQ(test::lstat_of(data / "theirs.png").st_uid, OTHER_UID);
    EXPECT_EQ(mode_of(data / "their-folder"), 0755u);
    EXPECT_EQ(mode_of(data / "their-folder" / "mine"), 0644u) << "their folder was gone into";

    // A whole folder of another account is refused.
    ASSERT_EQ(::chown(data.c_str(), OTHER_UID, OTHER_UID), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    auto refused = make_data_folder_private(data, MissingFolder::Skip);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the folder belongs to another account");
    EXPECT_EQ(mode_of(data), 0755u);
}

TEST(MakeDataFolderPrivate, AMissingFolderIsMadePrivateOrSkipped) {
    TempDir dir;
    const mode_t old_mask = ::umask(0);
    auto made = make_data_folder_private(dir / "logs", MissingFolder::Create);
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, 0u);
    EXPECT_EQ(mode_of(dir / "logs"), 0700u);

    auto skipped = make_data_folder_private(dir / "downloads", MissingFolder::Skip);
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_EQ(*skipped, 0u);
    EXPECT_FALSE(fs::exists(dir / "downloads"));
}

TEST(MakeDataFilePrivate, OnlyTheAgentsOwnRegularFileIsClosed) {
    TempDir dir;
    make(dir / "monitors.json", 0644);
    auto closed = make_data_file_private(dir / "monitors.json");
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_EQ(*closed, 1u);
    EXPECT_EQ(mode_of(dir / "monitors.json"), 0600u);
    EXPECT_EQ(make_data_file_private(dir / "monitors.json").value_or(9), 0u);
    EXPECT_EQ(make_data_file_private(dir / "missing.json").value_or(9), 0u);

    make(dir / "outside", 0644);
    fs::create_symlink(dir / "outside", dir / "linked.json");
    make(dir / "a-folder" / "", 0755);
    for (const char* name : {"linked.json", "a-folder"})
        EXPECT_EQ(make_data_file_private(dir / name).value_or(9), 0u) << name;
    EXPECT_EQ(mode_of(dir / "outside"), 0644u);
    EXPECT_EQ(mode_of(dir / "a-folder"), 0755u);

    if (::geteuid() != 0) return;
    make(dir / "theirs.json", 0644);
    ASSERT_EQ(::chown((dir / "theirs.json").c_str(), OTHER_UID, OTHER_UID), 0);
    EXPECT_EQ(make_data_file_private(dir / "theirs.json").value_or(9), 0u);
    EXPECT_EQ(mode_of(dir / "theirs.json"), 0644u);
}

/// Everything the descriptor `fd` reads from the start of its file.
std::string read_through(int fd) {
    std::string read;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) return read;
        read.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

TEST(PrivateCopy, AFileOthersCouldOpenGetsANewOneThatAnEarlierDescriptorNeverSees) {
    struct Case {
        const char* name;
        // Where the file lies below the test's folder.
        const char* file;
        // Makes the data at `dir` private; how many entries it closed.
        std::function<Result<std::size_t>(const fs::path& dir)> close;
        // The file, and the folder when it is closed too.
        std::size_t closed;
    };
    const Case cases[] = {
        {"in a data folder", "memory/memory.jsonl",
         [](const fs::path& dir) {
             return make_data_folder_private(dir / "memory", MissingFolder::Skip);
         },
         2},
        {"a store in the data folder", "monitors.json",
         [](const fs::path& dir) { return make_data_file_private(dir / "monitors.json"); }, 1},
        {"the configuration", "etc/config.yaml",
         [](const fs::path& dir) -> Result<std::size_t> {
             auto replaced = replace_if_open_to_others(dir / "etc" / "config.yaml");
             if (!replaced) return fail(replaced.error());
             return std::size_t{*replaced ? 1u : 0u};
         },
         1},
    };
    // Larger than one block of the copy, and not a multiple of it.
    std::string content;
    for (int i = 0; content.size() < 200'000; ++i) content += "line " + std::to_string(i) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / c.file;
        make(file.parent_path() / "", 0755);
        test::write_file(file, content);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        const struct timespec written[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), written, 0), 0);
        const ino_t before = test::lstat_of(file).st_ino;
        const int earlier = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(earlier, 0);

        auto closed = c.close(dir.path());
        ASSERT_TRUE(closed) << closed.error().text();
        EXPECT_EQ(*closed, c.closed);
        const struct stat now = test::lstat_of(file);
        EXPECT_NE(now.st_ino, before) << "closed in place";
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        EXPECT_EQ(now.st_mtim.tv_sec, 1'000'000'000) << "the last write is kept";
        EXPECT_EQ(test::read_file(file), content);
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            EXPECT_EQ(entry.path(), file) << "left behind";

        std::ofstream(file, std::ios::binary | std::ios::app) << "written after\n";
        EXPECT_EQ(read_through(earlier), content);
        ::close(earlier);
        EXPECT_EQ(c.close(dir.path()).value_or(9), 0u) << "private already";
        EXPECT_EQ(test::lstat_of(file).st_ino, now.st_ino);
    }
}

TEST(PrivateCopy, OnlyARegularFileIsCopiedNeverWhatALinkLeadsTo) {
    TempDir dir;
    make(dir / "outside", 0644);
    fs::create_symlink(dir / "outside", dir / "linked.yaml");
    ASSERT_EQ(::mkfifo((dir / "pipe.yaml").c_str(), 0644), 0);
    make(dir / "folder.yaml" / "", 0755);
    const ino_t outside = test::lstat_of(dir / "outside").st_ino;

    // Never opened: a FIFO's open would wait for a writer.
    const std::pair<const char*, const char*> refused[] = {
        {"linked.yaml", "the file is a symbolic link"},
        {"pipe.yaml", "not a regular file"},
        {"folder.yaml", "not a regular file"},
    };
    for (const auto& [name, why] : refused) {
        auto replaced = replace_if_open_to_others(dir / name);
        ASSERT_FALSE(replaced) << name;
        EXPECT_EQ(replaced.error().text(), why);
    }
    EXPECT_EQ(make_data_file_private(dir / "linked.yaml").value_or(9), 0u);
    EXPECT_EQ(test::lstat_of(dir / "outside").st_ino, outside);
    EXPECT_EQ(mode_of(dir / "outside"), 0644u);
    EXPECT_EQ(mode_of(dir / "pipe.yaml"), 0644u);
}

/// A failed check of the death test's own process: told on standard error, its number the
/// process's exit code.
#define CHECK_OR_RETURN(condition, code)                            \
    do {                                                            \
        if (!(condition)) {                                         \
            std::fprintf(stderr, "check failed: %s\n", #condition); \
            return code;                                            \
        }                                                           \
    } while (0)

// Run in a process of its own, after make_new_files_private: 0 when the agent's folders and
// files are private, and so is what its helper children make, while the users' are made with
// the users' mask.
int check_masks(const fs::path& dir) {
    // The agent's own.
    fs::create_directory(dir / "agents");
    CHECK_OR_RETURN(mode_of(dir / "agents") == 0700u, 2);
    CHECK_OR_RETURN(File::open_regular_append(dir / "agents" / "log", NewFileMode::OwnerWrites), 3);
    CHECK_OR_RETURN(mode_of(dir / "agents" / "log") == 0600u, 4);
    // The users'.
    std::error_code ec;
    create_user_folders(dir / "user" / "a" / "b", ec);
    CHECK_OR_RETURN(!ec, 5);
    for (const fs::path& folder : {dir / "user", dir / "user" / "a", dir / "user" / "a" / "b"})
        CHECK_OR_RETURN(mode_of(folder) == 0755u, 6);
    CHECK_OR_RETURN(File::open_regular_append(dir / "user" / "appended"), 7);
    CHECK_OR_RETURN(mode_of(dir / "user" / "appended") == 0644u, 8);
    auto replacement = FileReplacement::begin(dir / "user" / "replaced", ".part");
    CHECK_OR_RETURN(replacement && replacement->write("x") && replacement->commit(), 9);
    CHECK_OR_RETURN(mode_of(dir / "user" / "replaced") == 0644u, 10);
    auto shell = run_capture("/bin/sh", {"-c", "umask"}, std::chrono::seconds(10));
    CHECK_OR_RETURN(shell && shell->output.find("0022") != std::string::npos, 11);
    // The agent's own helpers keep the private one.
    SpawnOptions helper;
    helper.program = "/bin/sh";
    helper.args = {"-c", "umask"};
    helper.private_mask = true;
    helper.stdout_mode = StdioMode::Pipe;
    auto helper_run = run_capture(helper, std::chrono::seconds(10));
    CHECK_OR_RETURN(helper_run && helper_run->output.find("0077") != std::string::npos, 12);
    return 0;
}

TEST(UserMaskDeathTest, ThePrivateMaskIsTheAgentsAloneNotItsUsers) {
    // A process of its own, started afresh: the mask is the whole process's, and it starts a
    // child.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::umask(022);
            make_new_files_private();
            const fs::path dir =
                fs::temp_directory_path() / ("tarnwick-user-mask-" + std::to_string(::getpid()));
            fs::create_directory(dir);
            const int code = check_masks(dir);
            fs::remove_all(dir);
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace tarnwick::platform
