// The ".part" file transfer: what lands at the destination, the limit, and what is left after
// each kind of failure or a commit held back (never a staged file, never a change to the
// user's own files).
#include "files/transfer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <vector>

#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The first read hands out `first` whole and each later one fails with `why`. `first` is held as a
// view, so its characters must outlive the source; the test below passes a literal.
ByteSource failing_after(std::string_view first, std::string why) {
    // Held by a shared pointer so that a lambda that is not mutable can still change the flag, and
    // so that copies of the source share one state.
    auto served = std::make_shared<bool>(false);
    return [first, why, served](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        if (*served) return std::unexpected(why);
        *served = true;
        // No sizes are compared here: the buffer must be at least as long as `first`.
        std::copy(first.begin(), first.end(), buffer.begin());
        return first.size();
    };
}

TEST(PartFilePath, AppendsToTheLastComponentOrAddsOne) {
    struct Case {
        fs::path destination;
        fs::path part;
    };
    // A path without a file name to extend (one that ends in a slash, in `..`, or is the root)
    // gets a component named `.part` instead of a suffix.
    const Case cases[] = {
        {"in/fw.bin", "in/fw.bin.part"}, {"fw", "fw.part"}, {"a/b/", "a/b/.part"},
        {"a/..", "a/../.part"},          {"/", "/.part"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(part_file_path(c.destination).generic_string(), c.part.generic_string())
            << c.destination;
}

// The staged files of transfers to `destination` that are still there.
std::vector<fs::path> staged_files(const fs::path& destination) {
    std::vector<fs::path> found;
    // For `out/file.bin` the prefix is `file.bin.part-`. The dash keeps the user's own
    // `file.bin.part` out of the count.
    const std::string prefix = part_file_path(destination).filename().string() + "-";
    // With an error code, a parent folder that cannot be opened yields no entries instead of an
    // exception, so the result is then empty as well.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(destination.parent_path(), ec))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

class TransferTest : public ::testing::Test {
  protected:
    // The default lies in a folder `out` that the fixture does not create; tests that put a file
    // there beforehand have to make it first.
    fs::path dest(const std::string& name = "out/file.bin") const { return dir_ / name; }
    test::TempDir dir_;
};

TEST_F(TransferTest, TheLimitItselfPassesAndOneByteMoreIsRefused) {
    // Three full chunks and 17 bytes more, so the limit falls inside a chunk and not on the edge
    // of one.
    const std::string exact(3 * TRANSFER_CHUNK_BYTES + 17, 'x');
    auto written = transfer_to_file(dest(), memory_source(exact), exact.size());
    // gtest evaluates the streamed text only when the assertion fails. That matters here, because
    // `error()` may be read only when the result holds no value.
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(*written, exact.size());
    EXPECT_EQ(test::read_file(dest()), exact);
    EXPECT_TRUE(staged_files(dest()).empty());

    const std::string over = exact + "y";
    // A separate name is needed: the first transfer has already made `out/file.bin`, so a check
    // that nothing landed could not pass there.
    auto refused = transfer_to_file(dest("other.bin"), memory_source(over), exact.size());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TransferError::Kind::TooLarge);
    EXPECT_EQ(refused.error().limit, exact.size());
    EXPECT_FALSE(fs::exists(dest("other.bin")));
    EXPECT_TRUE(staged_files(dest("other.bin")).empty());
}

TEST_F(TransferTest, AnEmptySourceMakesAnEmptyFile) {
    auto written = transfer_to_file(dest(), memory_source(""), 10);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 0u);
    EXPECT_TRUE(fs::exists(dest()));
    EXPECT_EQ(fs::file_size(dest()), 0u);
}

TEST_F(TransferTest, AFailedReadKeepsTheOldFileAndTheUsersOwnPartFile) {
    fs::create_directories(dest().parent_path());
    test::write_file(dest(), "old");
    // A file that only looks like a transfer's leftover is the user's: never touched.
    test::write_file(part_file_path(dest()), "the user's own .part file");
    // The nine bytes served are well under the limit of 100, so the failure can only come from the
    // second read.
    auto failed = transfer_to_file(dest(), failing_after("new bytes", "connection reset"), 100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, TransferError::Kind::Io);
    EXPECT_EQ(failed.error().text, "read chunk: connection reset");
    EXPECT_EQ(test::read_file(dest()), "old");
    EXPECT_TRUE(staged_files(dest()).empty());

    // The same destination again: the failed attempt must leave nothing behind that blocks a later
    // one.
    ASSERT_TRUE(transfer_to_file(dest(), memory_source("new"), 100));
    EXPECT_EQ(test::read_file(dest()), "new");
    EXPECT_TRUE(staged_files(dest()).empty());
    EXPECT_EQ(test::read_file(part_file_path(dest())), "the user's own .part file");
}

// The caller's word right before the commit: held back, the transfer ends as Stopped with the
// old file kept and nothing staged left; let through, the new content lands.
TEST_F(TransferTest, ACommitTheCallerHoldsBackKeepsTheOldFile) {
    fs::create_directories(dest().parent_path());
    test::write_file(dest(), "old");
    const std::string content(2 * TRANSFER_CHUNK_BYTES + 5, 'n');
    // The refused run has to come first, while the file still holds "old"; the allowed run then
    // replaces it.
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        int asked = 0;
        auto result = transfer_to_file(dest(), memory_source(content), content.size(), [&] {
            ++asked;
            return allowed;
        });
        // The content takes three chunks, two full ones and five bytes, yet the question is put
        // once per transfer and not once per chunk.
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(staged_files(dest()).empty());
        if (!allowed) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, TransferError::Kind::Stopped);
            EXPECT_EQ(test::read_file(dest()), "old");
        } else {
            ASSERT_TRUE(result) << result.error().text;
            EXPECT_EQ(test::read_file(dest()), content);
        }
    }
}

TEST_F(TransferTest, FoldersAreCreatedAndStayWhenTheTransferFails) {
    const auto deep = dest("a/b/c/file.bin");
    // Five bytes against a limit of four: the refusal comes from the size, after the parent
    // folders were made.
    auto refused = transfer_to_file(deep, memory_source("12345"), 4);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(fs::is_directory(deep.parent_path()));
    EXPECT_FALSE(fs::exists(deep));
}

TEST_F(TransferTest, AParentThatIsAFileOrADestinationThatIsAFolderFailsCleanly) {
    test::write_file(dir_ / "plain", "x");
    auto no_parent = transfer_to_file(dir_ / "plain" / "file.bin", memory_source("abc"), 10);
    ASSERT_FALSE(no_parent);
    // Only the start of the message is compared, since the reason after it is left open.
    EXPECT_TRUE(
        no_parent.error().text.starts_with("create parent " + (dir_ / "plain").string() + ": "))
        << no_parent.error().text;

    fs::create_directories(dir_ / "folder");
    auto onto_folder = transfer_to_file(dir_ / "folder", memory_source("abc"), 10);
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().text,
              "open " + (dir_ / "folder").string() + ": not a regular file: a directory");
    // Staged files would sit beside the folder, as `folder.part-...`, while the checks below look
    // at the folder itself.
    EXPECT_TRUE(staged_files(dir_ / "folder").empty());
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

TEST_F(TransferTest, ChunksOfAnySizeLandInOrderThroughTheWriter) {
    auto writer = PartFileWriter::open(dest(), 1 << 20);
    ASSERT_TRUE(writer);
    std::string expected;
    for (std::size_t size : {std::size_t{1}, std::size_t{16384}, TRANSFER_CHUNK_BYTES,
                             TRANSFER_CHUNK_BYTES + 3, std::size_t{7}}) {
        // The letter follows from the bytes written so far: `a` at 0, `b` at 1, `f` at 16385
        // (16385 % 26 is 5). Chunks swapped or lost would therefore show up in the comparison, not
        // just in the length.
        const std::string chunk(size, static_cast<char>('a' + expected.size() % 26));
        ASSERT_TRUE(writer->write(chunk));
        expected += chunk;
    }
    auto committed = writer->commit();
    ASSERT_TRUE(committed);
    EXPECT_EQ(*committed, expected.size());
    EXPECT_EQ(test::read_file(dest()), expected);

    {
        auto dropped = PartFileWriter::open(dest("dropped.bin"), 10);
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->write("abc"));
        // The staged file exists while the writer is alive. Leaving this scope without a commit
        // destroys the writer, which must remove it.
        EXPECT_EQ(staged_files(dest("dropped.bin")).size(), 1u);
    }
    EXPECT_TRUE(staged_files(dest("dropped.bin")).empty());
    EXPECT_FALSE(fs::exists(dest("dropped.bin")));
}

TEST_F(TransferTest, TheAsynchronousFormRunsTheSameTransfer) {
    boost::asio::io_context io;
    const std::string bytes(100000, 'z');
    auto future = boost::asio::co_spawn(io, stream_to_file(memory_source(bytes), dest(), 100000),
                                        boost::asio::use_future);
    // This thread is the only one that runs the context, so `run` has to come before `get`; the
    // other way round `get` would wait forever.
    io.run();
    auto written = future.get();
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, bytes.size());
    EXPECT_EQ(test::read_file(dest()), bytes);
}

}  // namespace
}  // namespace tarnwick
