// Landing a stream of bytes in a local file: the bytes go to a fresh ".part" sibling of the
// destination ("<name>.part-<random>", platform::FileReplacement) under a byte limit, the
// sibling is flushed to disk and put in place only when the source is exhausted (keeping the
// replaced file's owner, mode and links), and on every failure the sibling is deleted and the
// destination is left as it was. A destination that is neither a regular file nor absent (a
// folder, FIFO, device, link loop) is refused before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/file.h"

namespace tarnwick {

/// Size of the buffer one transfer writes through.
inline constexpr std::size_t TRANSFER_CHUNK_BYTES = 64 * 1024;
/// Bytes after which the written part of the file is handed to the disk without waiting, so
/// that the flush before the rename finds little left to write.
inline constexpr std::uint64_t TRANSFER_WRITEBACK_BYTES = 2ull * 1024 * 1024;
/// The limit the file-transfer tools give a transfer: 100 MiB.
inline constexpr std::uint64_t TRANSFER_LIMIT_BYTES = 100ull * 1024 * 1024;

/// Why a transfer failed: more bytes than the limit, an I/O failure whose text names the
/// failing step ("create parent {}: {}", "open {}: {}", "read chunk: {}", "write: {}",
/// "rename {} -> {}: {}"), or a commit its caller held back (Stopped).
struct TransferError {
    enum class Kind { TooLarge, Io, Stopped };
    Kind kind = Kind::Io;
    /// The limit that was passed (TooLarge).
    std::uint64_t limit = 0;
    /// What failed (Io).
    std::string text;
};

using TransferResult = std::expected<std::uint64_t, TransferError>;

/// Suffix of the staged file's name: "<name>.part-<16 hex digits>".
inline constexpr std::string_view PART_SUFFIX = ".part";

/// The destination with ".part" appended to its last component, which is how the names of a
/// transfer's staged files begin; a destination without a file name (a root, a trailing "..")
/// gets ".part" as a new last component. Touches no file.
std::filesystem::path part_file_path(const std::filesystem::path& destination);

/// One transfer in progress, fed chunk by chunk: the parent folders exist and the staged
/// ".part" file is open. The destination changes only in commit(); a writer dropped before a
/// successful commit deletes its staged file. Blocking: use it on the blocking pool.
class PartFileWriter {
  public:
    /// Creates the destination's missing parent folders, checks the destination (a regular
    /// file or absent) and creates a fresh staged file beside it.
    static std::expected<PartFileWriter, TransferError> open(std::filesystem::path destination,
                                                             std::uint64_t limit);

    PartFileWriter(PartFileWriter&& other) noexcept;
    PartFileWriter& operator=(PartFileWriter&&) = delete;
    PartFileWriter(const PartFileWriter&) = delete;
    PartFileWriter& operator=(const PartFileWriter&) = delete;
    ~PartFileWriter();

    /// Adds `chunk`: TooLarge once the running total passes the limit (the crossing chunk is
    /// not written). After a failure the writer is spent and its staged file is gone.
    std::expected<void, TransferError> write(std::string_view chunk);
    /// Writes what is buffered, flushes the staged file to disk and puts it in place; the
    /// running total on success.
    TransferResult commit();
    /// Ends the transfer because the source failed: deletes the staged file and returns the
    /// Io error "read chunk: {why}".
    TransferError fail_read(std::string_view why);
    /// Ends the transfer before its commit, on its caller's word: deletes the staged file and
    /// returns the Stopped error.
    TransferError stop();

    /// Bytes accepted so far.
    std::uint64_t total() const { return total_; }

  private:
    PartFileWriter() = default;
    /// Closes and deletes the staged file, returning `error`.
    TransferError abandon(TransferError error);
    std::expected<void, TransferError> flush_buffer();
    std::expected<void, TransferError> write_file(std::string_view bytes);

    std::filesystem::path destination_;
    std::optional<platform::FileReplacement> replacement_;
    std::string buffer_;
    std::uint64_t limit_ = 0;
    std::uint64_t total_ = 0;
    /// Bytes in the file, and how many of them were handed to the disk.
    std::uint64_t in_file_ = 0;
    std::uint64_t written_back_ = 0;
};

/// A source of bytes read on the calling thread: fills the front of the buffer and returns how
/// many bytes it placed there, 0 at the end, or the text of a read failure.
using ByteSource = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

/// Asked once the source is exhausted, right before the staged file is put in place: true lets
/// the commit go ahead, false ends the transfer with the destination as it was.
using CommitGate = std::function<bool()>;

/// Copies `source` into `destination` through a staged ".part" file with reads of at most
/// TRANSFER_CHUNK_BYTES, refusing more than `limit` bytes. With `may_commit` given, a commit
/// it holds back deletes the staged file and fails as Stopped. Blocking.
TransferResult transfer_to_file(const std::filesystem::path& destination, const ByteSource& source,
                                std::uint64_t limit, const CommitGate& may_commit = {});

/// `bytes` held in memory as a ByteSource; `bytes` must outlive the source.
ByteSource memory_source(std::string_view bytes);

/// transfer_to_file on the blocking pool, so that the source's reads and the file work never
/// hold a worker thread.
boost::asio::awaitable<TransferResult> stream_to_file(ByteSource source,
                                                      std::filesystem::path destination,
                                                      std::uint64_t limit);

}  // namespace tarnwick
