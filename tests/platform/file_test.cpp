// Plain file access: truncating and appending opens (an appending one cutting its file back),
// positional reads, sizes and the replacing rename, on every platform; the regular-file opens and
// the staged replacement of a user's file (ReplaceFileW on Windows).
#include "platform/file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(PlatformFile, CreateTruncateReplacesContent) {
    TempDir dir;
    auto path = dir / "a.txt";
    // Longer than what replaces it: if the old bytes were not cut off, the file would read "new
    // and long content".
    write_file(path, "old and long content");
    {
        auto f = File::create_truncate(path);
        ASSERT_TRUE(f) << f.error().message;
        ASSERT_TRUE(f->write_all("new"));
        ASSERT_TRUE(f->sync());
        EXPECT_EQ(f->size().value(), 3u);
    }
    EXPECT_EQ(read_file(path), "new");
}

TEST(PlatformFile, AppendCreatesThenAddsAtTheEnd) {
    TempDir dir;
    auto path = dir / "log.jsonl";
    // The first round has to create the file and the second has to find it and keep its line. Each
    // handle closes at the end of its round.
    for (const char* line : {"one\n", "two\n"}) {
        auto f = File::open_append(path);
        ASSERT_TRUE(f) << f.error().message;
        ASSERT_TRUE(f->write_all(line));
        ASSERT_TRUE(f->sync());
    }
    EXPECT_EQ(read_file(path), "one\ntwo\n");
}

TEST(PlatformFile, AppendsFromTwoHandlesInterleaveWithoutOverwriting) {
    TempDir dir;
    auto path = dir / "shared.log";
    auto a = File::open_append(path);
    // Both handles are opened while the file is empty. If b kept its own position, its write would
    // start at 0 and replace "a1"; each write has to go to the end as it is at that moment.
    auto b = File::open_append(path);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->write_all("a1"));
    ASSERT_TRUE(b->write_all("b1"));
    ASSERT_TRUE(a->write_all("a2"));
    a->close();
    b->close();
    EXPECT_EQ(read_file(path), "a1b1a2");
}

// An appending open cuts its file back (as a failed append does), and the next append goes
// on from the new end.
TEST(PlatformFile, AnAppendingOpenCutsItsFileBack) {
    TempDir dir;
    auto path = dir / "log.jsonl";
    write_file(path, "kept\n");
    auto f = File::open_regular_append(path, NewFileMode::OwnerWrites);
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_TRUE(f->write_all("a fragment"));
    // "kept\n" is five bytes and the fragment ten, so the file shrinks from 15 to 5. The next
    // write has to land at 5; a position remembered from before the cut would leave a gap of zero
    // bytes.
    auto cut = f->truncate(5);
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(f->size().value(), 5u);
    ASSERT_TRUE(f->write_all("next\n"));
    f->close();
    EXPECT_EQ(read_file(path), "kept\nnext\n");
}

TEST(PlatformFile, ReadAtReadsFromOffsetsAndStopsAtTheEnd) {
    TempDir dir;
    auto path = dir / "data.bin";
    write_file(path, "0123456789");
    auto f = File::open_read(path);
    ASSERT_TRUE(f) << f.error().message;
    char buf[16] = {};
    EXPECT_EQ(f->read_at(3, buf, 4).value(), 4u);
    EXPECT_EQ(std::string(buf, 4), "3456");
    // Asking for more than is left is not an error: 16 bytes are wanted from offset 7, three
    // exist, and the count says so. Callers have to use the count, as the rest of the buffer keeps
    // its old bytes.
    EXPECT_EQ(f->read_at(7, buf, 16).value(), 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
    // At the end and beyond it the read succeeds with 0, so a loop can stop on zero without
    // knowing the size.
    EXPECT_EQ(f->read_at(10, buf, 4).value(), 0u);
    EXPECT_EQ(f->read_at(100, buf, 4).value(), 0u);
    EXPECT_EQ(f->size().value(), 10u);
}

TEST(PlatformFile, OpenErrorsCarryTheirKind) {
    TempDir dir;
    auto missing = File::open_read(dir / "missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_FALSE(missing.error().message.empty());

    // Creating a file does not create its folder, and the missing folder is reported with the same
    // kind as a missing file.
    auto no_folder = File::create_truncate(dir / "no-such-folder" / "x.txt");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind, ErrorKind::NotFound);
}

TEST(PlatformFile, MovedFromFileIsClosedAndMoveAssignClosesTheOld) {
    TempDir dir;
    auto f = File::create_truncate(dir / "a.txt");
    ASSERT_TRUE(f);
    File g = std::move(*f);
    EXPECT_FALSE(f->is_open());
    EXPECT_TRUE(g.is_open());
    auto h = File::create_truncate(dir / "b.txt");
    ASSERT_TRUE(h);
    // g still holds a.txt here. The assignment has to close that handle before taking over b.txt,
    // or a.txt would stay open with nothing left to close it, and removing it below could fail on
    // Windows.
    g = std::move(*h);
    EXPECT_TRUE(g.is_open());
    g.close();
    EXPECT_FALSE(g.is_open());
    // Both files are closed now: they can be removed everywhere.
    fs::remove(dir / "a.txt");
    fs::remove(dir / "b.txt");
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

TEST(PlatformFile, RenameReplaceCreatesAndReplaces) {
    TempDir dir;
    auto target = dir / "config.yaml";
    write_file(dir / "first.tmp", "first");
    ASSERT_TRUE(rename_replace(dir / "first.tmp", target));
    EXPECT_EQ(read_file(target), "first");
    write_file(dir / "second.tmp", "2");
    ASSERT_TRUE(rename_replace(dir / "second.tmp", target));
    EXPECT_EQ(read_file(target), "2");
    EXPECT_FALSE(fs::exists(dir / "second.tmp"));
}

TEST(PlatformFile, RenameReplaceOfAMissingSourceFails) {
    TempDir dir;
    auto r = rename_replace(dir / "nothing.tmp", dir / "target");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
}

TEST(StagedFilePath, NamesASiblingAndStaysWithinTheNameLimit) {
    EXPECT_EQ(staged_file_path(fs::path("dir") / "notes", ".tmp", "0123456789abcdef"),
              fs::path("dir") / "notes.tmp-0123456789abcdef");
    EXPECT_EQ(staged_file_path("fw.bin", ".part", "00"), fs::path("fw.bin.part-00"));
    // The tail ".part-0123456789abcdef" takes 22 of the 255 characters, so 233 of the 300 n's
    // remain. The original name is what gets shortened: cutting the tail would lose the part that
    // tells staged files apart.
    const fs::path staged =
        staged_file_path(fs::path("d") / std::string(300, 'n'), ".part", "0123456789abcdef");
    EXPECT_EQ(staged.parent_path(), fs::path("d"));
    EXPECT_EQ(staged.filename().native().size(), 255u);
    EXPECT_TRUE(staged.filename().string().ends_with(".part-0123456789abcdef"));

    auto one = fresh_staged_file_path("f", ".tmp");
    auto two = fresh_staged_file_path("f", ".tmp");
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    // The fresh part is 16 characters long, and two calls for the same target have to differ so
    // that two replacements do not share a staged file.
    EXPECT_EQ(one->string().size(), std::string("f.tmp-").size() + 16);
}

TEST(FileReplacement, StagesBesideTheTargetUntilCommit) {
    TempDir dir;
    const auto target = dir / "report.txt";
    write_file(target, "old content");
    {
        // Goes out of scope without a commit, which has to remove the staged file and leave the
        // target alone. The count of one entry afterwards proves that nothing stays behind.
        auto dropped = FileReplacement::begin(target, ".tmp");
        ASSERT_TRUE(dropped) << dropped.error().message;
        ASSERT_TRUE(dropped->write("never placed"));
        EXPECT_EQ(dropped->staged().parent_path(), target.parent_path());
        EXPECT_TRUE(fs::exists(dropped->staged()));
    }
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // Covers a target that exists and one that does not, since placing a file over another and
    // placing it under a free name can take different system calls.
    for (const auto& path : {target, dir / "new.txt"}) {
        auto replacement = FileReplacement::begin(path, ".tmp");
        ASSERT_TRUE(replacement) << replacement.error().message;
        ASSERT_TRUE(replacement->write("new "));
        ASSERT_TRUE(replacement->write("content"));
        // Both writes are done by now, yet the target still shows its old content, or reads as
        // empty where it does not exist: readers see nothing of the new text before the commit.
        EXPECT_EQ(read_file(path), path == target ? "old content" : "");
        ASSERT_TRUE(replacement->commit());
        EXPECT_EQ(read_file(path), "new content");
        EXPECT_FALSE(fs::exists(replacement->staged()));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(RegularFileOpens, FolderAndLinksAreRefusedWhereAsked) {
    TempDir dir;
    write_file(dir / "plain", "bytes");
    for (const bool append : {false, true}) {
        auto opened =
            append ? File::open_regular_append(dir.path()) : File::open_regular_read(dir.path());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, NOT_REGULAR_FILE);
        EXPECT_EQ(opened.error().message, "not a regular file: a directory");
    }
    auto folder = FileReplacement::begin(dir.path(), ".tmp");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, NOT_REGULAR_FILE);

    std::error_code ec;
    fs::create_symlink(dir / "plain", dir / "link", ec);
    // Creating symbolic links can need a special right on Windows. The folder checks above have
    // already run by then, so only the link part is skipped.
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    auto followed = File::open_regular_read(dir / "link");
    ASSERT_TRUE(followed) << followed.error().message;
    // Five bytes is the size of "plain", which shows that by default the link was followed to its
    // target.
    EXPECT_EQ(followed->size().value_or(0), 5u);
    auto refused = File::open_regular_read(dir / "link", LinkPolicy::Refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, NOT_REGULAR_FILE);
    EXPECT_EQ(refused.error().message, "not a regular file: a symbolic link");

    // Appending and creating never go through a link, not even one that leads nowhere yet.
    fs::create_symlink(dir / "absent", dir / "dangling");
    for (const char* link : {"link", "dangling"}) {
        SCOPED_TRACE(link);
        EXPECT_FALSE(
            File::open_regular_append(dir / link, NewFileMode::OwnerWrites, LinkPolicy::Refuse));
        EXPECT_FALSE(File::create_new(dir / link));
    }
    EXPECT_EQ(read_file(dir / "plain"), "bytes");
    // Failing is not enough: a call that followed the dangling link could create "absent" and only
    // then report an error, so the side effects are checked as well.
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

}  // namespace
}  // namespace tarnwick::platform
