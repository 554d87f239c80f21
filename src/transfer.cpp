// The ".part" file transfer.
#include "transfer.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "async/blocking.h"

namespace tarnwick {

namespace {

std::unexpected<TransferError> io_error(std::string text) {
    return std::unexpected(TransferError{TransferError::Kind::Io, 0, std::move(text)});
}

}  // namespace

// The suffix is appended to the whole name, extension included: "out/a.txt" gives
// "out/a.txt.part". A path that ends in a separator or ".." has no name to extend, so "out/" gives
// "out/.part" inside that directory.
std::filesystem::path part_file_path(const std::filesystem::path& destination) {
    const auto name = destination.filename();
    if (name.empty() || name == "..") return destination / ".part";
    auto part = destination;
    part += ".part";
    return part;
}

std::expected<PartFileWriter, TransferError> PartFileWriter::open(std::filesystem::path destination,
                                                                  std::uint64_t limit) {
    const auto parent = destination.parent_path();
    // A bare file name has an empty parent, which leaves no directory to create.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return io_error(fmt::format("create parent {}: {}", parent.string(), ec.message()));
    }
    PartFileWriter writer;
    // Must come before the next line, which moves the destination away.
    writer.part_ = part_file_path(destination);
    writer.destination_ = std::move(destination);
    writer.limit_ = limit;
    auto file = platform::File::create_truncate(writer.part_);
    if (!file) {
        // Marks the writer as ended, so its destructor does not remove a file this writer never
        // opened.
        writer.done_ = true;
        return io_error(fmt::format("open {}: {}", writer.part_.string(), file.error().text()));
    }
    writer.file_ = std::move(*file);
    writer.buffer_.reserve(TRANSFER_CHUNK_BYTES);
    return writer;
}

// The source is left marked done; otherwise its destructor could delete the partial file that the
// new writer is still filling.
PartFileWriter::PartFileWriter(PartFileWriter&& other) noexcept
    : destination_(std::move(other.destination_)),
      part_(std::move(other.part_)),
      file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      limit_(other.limit_),
      total_(other.total_),
      in_file_(other.in_file_),
      written_back_(other.written_back_),
      done_(std::exchange(other.done_, true)) {}

// Removes the partial file of a transfer that was neither committed nor abandoned. The file is
// closed first because Windows may refuse to delete an open one.
PartFileWriter::~PartFileWriter() {
    if (done_ || part_.empty()) return;
    file_.close();
    std::error_code ignored;
    std::filesystem::remove(part_, ignored);
}

// Common end of every failure after opening: closes and deletes the partial file, frees the
// buffer's memory and marks the writer done, so later writes and commits are refused. The error is
// handed back so that callers can return it in one expression.
TransferError PartFileWriter::abandon(TransferError error) {
    file_.close();
    std::string().swap(buffer_);
    std::error_code ignored;
    // Recomputed from the destination, as every clean-up does.
    std::filesystem::remove(part_file_path(destination_), ignored);
    done_ = true;
    return error;
}

std::expected<void, TransferError> PartFileWriter::write_file(std::string_view bytes) {
    if (auto written = file_.write_all(bytes); !written)
        return std::unexpected(
            abandon(TransferError{TransferError::Kind::Io, 0, "write: " + written.error().text()}));
    in_file_ += bytes.size();
    // Each request covers just the bytes added since the previous one, so the ranges follow one
    // another without overlap. A tail below the threshold is left to the sync in commit().
    if (in_file_ - written_back_ >= TRANSFER_WRITEBACK_BYTES) {
        file_.start_writeback(written_back_, in_file_ - written_back_);
        written_back_ = in_file_;
    }
    return {};
}

std::expected<void, TransferError> PartFileWriter::flush_buffer() {
    if (buffer_.empty()) return {};
    auto written = write_file(buffer_);
    buffer_.clear();
    return written;
}

std::expected<void, TransferError> PartFileWriter::write(std::string_view chunk) {
    if (done_) return io_error("write: transfer already ended");
    // The whole chunk is counted before any of it is buffered or written. With a limit of 10,
    // chunks of 6 and 4 bytes pass, and one more byte makes 11 and abandons the transfer.
    total_ += chunk.size();
    if (total_ > limit_)
        return std::unexpected(abandon(TransferError{TransferError::Kind::TooLarge, limit_, {}}));
    // Small chunks (an HTTP body arrives in pieces of a few KiB) are gathered so that the file
    // is written in whole buffers.
    while (!chunk.empty()) {
        // Never zero, because a buffer that fills up is flushed below before the loop goes on;
        // each round therefore consumes at least one byte.
        const auto room = TRANSFER_CHUNK_BYTES - buffer_.size();
        const auto take = std::min(room, chunk.size());
        // A full-size piece that meets an empty buffer goes straight to the file, which saves a
        // copy. The buffer must be empty, or these bytes would overtake the ones still waiting in
        // it.
        if (buffer_.empty() && take == TRANSFER_CHUNK_BYTES) {
            if (auto written = write_file(chunk.substr(0, take)); !written) return written;
        } else {
            buffer_.append(chunk.substr(0, take));
            if (buffer_.size() == TRANSFER_CHUNK_BYTES) {
                if (auto flushed = flush_buffer(); !flushed) return flushed;
            }
        }
        chunk.remove_prefix(take);
    }
    return {};
}

TransferResult PartFileWriter::commit() {
    if (done_) return io_error("write: transfer already ended");
    // Writes the last, partly filled buffer. A failure here has already gone through abandon(), so
    // only the error is passed on.
    if (auto flushed = flush_buffer(); !flushed) return std::unexpected(flushed.error());
    // On disk before the rename, so that a crash never leaves a destination that is named
    // complete but is not.
    if (auto synced = file_.sync(); !synced)
        return std::unexpected(
            abandon(TransferError{TransferError::Kind::Io, 0, "write: " + synced.error().text()}));
    // Closed before the rename, since Windows may refuse to rename a file that is still open.
    file_.close();
    if (auto renamed = platform::rename_replace(part_, destination_); !renamed)
        return std::unexpected(
            abandon(TransferError{TransferError::Kind::Io, 0,
                                  fmt::format("rename {} -> {}: {}", part_.string(),
                                              destination_.string(), renamed.error().text())}));
    // Set only once the rename has succeeded; from then on the destructor has nothing to remove.
    done_ = true;
    return total_;
}

TransferError PartFileWriter::fail_read(std::string_view why) {
    return abandon(TransferError{TransferError::Kind::Io, 0, fmt::format("read chunk: {}", why)});
}

TransferResult transfer_to_file(const std::filesystem::path& destination, const ByteSource& source,
                                std::uint64_t limit) {
    auto writer = PartFileWriter::open(destination, limit);
    if (!writer) return std::unexpected(writer.error());
    std::string chunk(TRANSFER_CHUNK_BYTES, '\0');
    for (;;) {
        auto got = source(std::span<char>(chunk.data(), chunk.size()));
        if (!got) return std::unexpected(writer->fail_read(got.error()));
        // Zero bytes mean the end of the source. A source that is empty from the start still
        // commits, giving an empty destination and a total of 0.
        if (*got == 0) break;
        if (auto written = writer->write(std::string_view(chunk.data(), *got)); !written)
            return std::unexpected(written.error());
    }
    return writer->commit();
}

// The source keeps only a view, so the bytes must outlive it. Each call consumes the front of the
// view: 5 bytes read through a 3-byte buffer arrive as 3, then 2, then 0, which ends the transfer.
ByteSource memory_source(std::string_view bytes) {
    return [bytes](std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
        const auto n = std::min(buffer.size(), bytes.size());
        std::copy_n(bytes.data(), n, buffer.data());
        bytes.remove_prefix(n);
        return n;
    };
}

boost::asio::awaitable<TransferResult> stream_to_file(ByteSource source,
                                                      std::filesystem::path destination,
                                                      std::uint64_t limit) {
    // Capturing by reference works because the parameters are taken by value and live in the
    // coroutine's frame, which stays suspended while the work is awaited.
    auto work = [&] { return transfer_to_file(destination, source, limit); };
    co_return co_await run_blocking(work);
}

}  // namespace tarnwick
