// Atomic file replacement: content, failure clean-up and hardening modes.
#include "files/atomic.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The three writes go long, short, then empty, so content left over from an earlier write would
// show. Without truncation, "short" over the first text would read "shorth longer first content".
TEST(AtomicWrite, CreatesAndReplacesWholly) {
    TempDir dir;
    auto target = dir / "state.txt";
    ASSERT_TRUE(atomic_write(target, AclHardening::None, "a much longer first content"));
    EXPECT_EQ(read_file(target), "a much longer first content");
    // The leftover sits at the very path the next write uses for its temporary file. It is longer
    // than "short", so its tail would show in the target if the file were reused without being
    // emptied.
    write_file(atomic_temp_path(target), "stale temp from a crash");
    ASSERT_TRUE(atomic_write(target, AclHardening::None, "short"));
    EXPECT_EQ(read_file(target), "short");
    EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
    // Empty content is still a write: the target must exist with zero bytes, neither removed nor
    // left holding "short".
    ASSERT_TRUE(atomic_write(target, AclHardening::None, ""));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(AtomicWrite, FailedRenameKeepsTheOldTargetAndRemovesTheTemp) {
    TempDir dir;
    // A non-empty folder in the target's place makes the rename fail.
    auto target = dir / "busy";
    fs::create_directories(target / "inside");
    auto r = atomic_write(target, AclHardening::None, "new");
    ASSERT_FALSE(r);
    // rfind with position 0 matches only at the start, so this checks a prefix. The system's own
    // words after the colon differ between platforms and are not compared.
    EXPECT_EQ(r.error().message.rfind("rename to " + target.string() + ": ", 0), 0u)
        << r.error().message;
    EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(AtomicWrite, UnwritableTempNamesTheTempFile) {
    TempDir dir;
    // The parent folder is not created here, so the write stops at the temporary file, before any
    // rename, and the error names that file rather than the target.
    auto target = dir / "missing-folder" / "x.json";
    auto r = atomic_write(target, AclHardening::None, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(r.error().message.rfind("write " + atomic_temp_path(target).string() + ": ", 0), 0u);
}

TEST(AtomicWrite, WithDirsCreatesParents) {
    TempDir dir;
    auto target = dir / "a" / "b" / "config.yaml";
    ASSERT_TRUE(atomic_write_with_dirs(target, "server:\n"));
    EXPECT_EQ(read_file(target), "server:\n");
}

TEST(AtomicWrite, HardenedFilesAreOwnerOnly) {
    TempDir dir;
    // Both modes use the same target, so the second pass also shows that a file already hardened
    // can be replaced.
    for (auto mode : {AclHardening::BestEffort, AclHardening::Required}) {
        auto target = dir / "secret.json";
        ASSERT_TRUE(atomic_write(target, mode, "{}"));
        EXPECT_EQ(read_file(target), "{}");
        // Without an answer from the helper the access check is skipped, and the content check
        // above is all that remains.
        if (auto owner_only = test::owner_only_access(target)) {
            EXPECT_TRUE(*owner_only);
        }
    }
}

TEST(AtomicWrite, AHardenedWritesTemporaryFileIsPrivateFromItsCreation) {
    TempDir dir;
    for (auto mode : {AclHardening::BestEffort, AclHardening::Required}) {
        auto target = dir / "config.yaml";
        // What a crash left, or another account put, where the temporary file goes: the new
        // content never lands in it.
        write_file(atomic_temp_path(target), "left behind");
        // Mode 0644 lets others read the leftover, so a writer that kept this file and its
        // permissions would fail the check below.
        fs::permissions(atomic_temp_path(target), fs::perms(0644));
        auto writer = AtomicFileWriter::begin(target, mode);
        ASSERT_TRUE(writer) << writer.error().text();
        // Access is checked between begin and the first write, because hardening only at commit
        // would leave the secret readable in the meantime.
        if (auto owner_only = test::owner_only_access(atomic_temp_path(target))) {
            EXPECT_TRUE(*owner_only);
        }
        ASSERT_TRUE(writer->write("device_token: secret\n"));
        ASSERT_TRUE(writer->commit());
        EXPECT_EQ(read_file(target), "device_token: secret\n");
    }
}

TEST(AtomicWrite, SessionLogStreamsHeaderAndLines) {
    TempDir dir;
    auto target = dir / "term-1.jsonl";
    std::vector<std::string> lines;
    std::string expected = "{\"type\":\"session-log\"}\n";
    for (int i = 0; i < 2000; ++i) {
        lines.push_back("{\"i\":" + std::to_string(i) + "}\n");
        expected += lines.back();
    }
    // One piece larger than the buffer follows 2000 small ones, so its bytes must still come out
    // after those already buffered.
    lines.push_back(std::string(20000, 'x'));  // larger than the stream buffer
    expected += lines.back();
    ASSERT_TRUE(atomic_write_session_log(target, AclHardening::None, "{\"type\":\"session-log\"}\n",
                                         lines));
    EXPECT_EQ(read_file(target), expected);
}

TEST(AtomicWrite, KnownHostsAreCompactSortedJson) {
    TempDir dir;
    auto target = dir / "known.json";
    // The pairs go in with b first and must come out sorted by host, with no spaces and no final
    // line feed.
    ASSERT_TRUE(atomic_write_known_hosts(target, AclHardening::None,
                                         {{"b:22", "SHA256:b"}, {"a:22", "SHA256:a"}}));
    EXPECT_EQ(read_file(target), R"({"a:22":"SHA256:a","b:22":"SHA256:b"})");
}

TEST(AtomicWrite, AbandonedStreamingWriterLeavesNothing) {
    TempDir dir;
    auto target = dir / "memory.jsonl";
    write_file(target, "old\n");
    {
        // The inner scope ends without a commit, so destroying the writer is what has to remove
        // the temporary file. The target keeps its old content because only a commit replaces it.
        auto w = AtomicFileWriter::begin(target, AclHardening::None);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write("half of the new"));
    }
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
}

}  // namespace
}  // namespace tarnwick
