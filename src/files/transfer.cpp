// The ".part" file transfer.
#include "files/transfer.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "async/blocking.h"

namespace tarnwick {

namespace {

// Io errors leave the limit at 0, since only TooLarge carries one.
std::unexpected<TransferError> io_error(std::string text) {
    return std::unexpected(TransferError{TransferError::Kind::Io, 0, std::move(text)});
}

}  // namespace

std::filesystem::path part_file_path(const std::filesystem::path& destination) {
    const auto name = destination.filename();
    // "out/a.bin" becomes "out/a.bin.part", while "out/" has an empty file name and becomes
    // "out/.part". After a trailing ".." the suffix would make an ordinary name out of the step
    // upwards, so it too goes in as a new component.
    if (name.empty() || name == "..") return destination / ".part";
    auto part = destination;
    part += ".part";
    return part;
}

std::expected<PartFileWriter, TransferError> PartFileWriter::open(std::filesystem::path destination,
                                                                  std::uint64_t limit) {
    const auto parent = destination.parent_path();
    // A bare name such as "a.bin" has no parent part, so there is no folder to create.
    if (!parent.empty()) {
        std::error_code ec;
        platform::create_user_folders(parent, ec);
        if (ec) return io_error(fmt::format("create parent {}: {}", parent.string(), ec.message()));
    }
    // Both this call and its error text read `destination`, so it is moved into the writer only
    // afterwards.
    auto replacement = platform::FileReplacement::begin(destination, PART_SUFFIX);
    if (!replacement)
        return io_error(
            fmt::format("open {}: {}", destination.string(), replacement.error().text()));
    PartFileWriter writer;
    writer.destination_ = std::move(destination);
    writer.replacement_.emplace(std::move(*replacement));
    writer.limit_ = limit;
    writer.buffer_.reserve(TRANSFER_CHUNK_BYTES);
    return writer;
}

// A moved-from optional stays engaged, so the exchange empties the source explicitly; its write()
// and commit() then report an ended transfer instead of using a moved-from replacement.
PartFileWriter::PartFileWriter(PartFileWriter&& other) noexcept
    : destination_(std::move(other.destination_)),
      replacement_(std::exchange(other.replacement_, std::nullopt)),
      buffer_(std::move(other.buffer_)),
      limit_(other.limit_),
      total_(other.total_),
      in_file_(other.in_file_),
      written_back_(other.written_back_) {}

// The replacement's own destructor deletes a staged file that was never put in place.
PartFileWriter::~PartFileWriter() = default;

// An empty replacement_ is what marks the writer as spent. Swapping with a temporary gives up the
// buffer's memory, which clear() would keep.
TransferError PartFileWriter::abandon(TransferError error) {
    replacement_.reset();
    std::string().swap(buffer_);
    return error;
}

// Needs an engaged replacement_; write() and commit() check that before they get here.
std::expected<void, TransferError> PartFileWriter::write_file(std::string_view bytes) {
    if (auto written = replacement_->write(bytes); !written)
        return std::unexpected(
            abandon(TransferError{TransferError::Kind::Io, 0, "write: " + written.error().text()}));
    in_file_ += bytes.size();
    // With whole buffers of 64 KiB the 32nd write reaches 2 MiB and hands over the range from 0 to
    // 2,097,152; the next range starts there. A shorter tail is left to the commit.
    if (in_file_ - written_back_ >= TRANSFER_WRITEBACK_BYTES) {
        replacement_->start_writeback(written_back_, in_file_ - written_back_);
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
    if (!replacement_) return io_error("write: transfer already ended");
    total_ += chunk.size();
    // A total equal to the limit passes. With a limit of 100, chunks of 60 and 50 bytes fail on
    // the second, and the first is discarded with the staged file.
    if (total_ > limit_)
        return std::unexpected(abandon(TransferError{TransferError::Kind::TooLarge, limit_, {}}));
    // Small chunks (an HTTP body arrives in pieces of a few KiB) are gathered so that the file
    // is written in whole buffers.
    while (!chunk.empty()) {
        // Never 0, because a buffer that fills up is flushed in the same pass; so every pass takes
        // at least one byte.
        const auto room = TRANSFER_CHUNK_BYTES - buffer_.size();
        const auto take = std::min(room, chunk.size());
        // With 10,000 bytes buffered, a chunk of 150,000 first gives 55,536 to fill the buffer,
        // then 65,536 written straight from the chunk without a copy, and the last 28,928 stay
        // buffered.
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
    if (!replacement_) return io_error("write: transfer already ended");
    // A failed flush has already abandoned the transfer, so its error is only passed on. With
    // nothing buffered this succeeds, so an empty source still commits and returns 0.
    if (auto flushed = flush_buffer(); !flushed) return std::unexpected(flushed.error());
    // On disk before it is put in place, so that a crash never leaves a destination that is
    // named complete but is not.
    if (auto placed = replacement_->commit(); !placed) {
        const auto& error = placed.error();
        // Built before abandon(), which destroys the replacement that staged() is read from.
        std::string text = error.code == platform::REPLACE_FAILED
                               ? fmt::format("rename {} -> {}: {}", replacement_->staged().string(),
                                             destination_.string(), error.text())
                               : "write: " + error.text();
        return std::unexpected(abandon(TransferError{TransferError::Kind::Io, 0, std::move(text)}));
    }
    replacement_.reset();
    return total_;
}

TransferError PartFileWriter::fail_read(std::string_view why) {
    return abandon(TransferError{TransferError::Kind::Io, 0, fmt::format("read chunk: {}", why)});
}

TransferError PartFileWriter::stop() {
    return abandon(
        TransferError{TransferError::Kind::Stopped, 0, "transfer stopped before its commit"});
}

TransferResult transfer_to_file(const std::filesystem::path& destination, const ByteSource& source,
                                std::uint64_t limit, const CommitGate& may_commit) {
    auto writer = PartFileWriter::open(destination, limit);
    if (!writer) return std::unexpected(writer.error());
    std::string chunk(TRANSFER_CHUNK_BYTES, '\0');
    for (;;) {
        auto got = source(std::span<char>(chunk.data(), chunk.size()));
        if (!got) return std::unexpected(writer->fail_read(got.error()));
        // Only 0 ends the loop; a read shorter than the buffer is ordinary and is gathered by the
        // writer.
        if (*got == 0) break;
        if (auto written = writer->write(std::string_view(chunk.data(), *got)); !written)
            return std::unexpected(written.error());
    }
    // Up to one buffer of bytes may still be unwritten here, as commit() does the last flush.
    // Without a gate the commit goes ahead.
    if (may_commit && !may_commit()) return std::unexpected(writer->stop());
    return writer->commit();
}

ByteSource memory_source(std::string_view bytes) {
    // The captured view is the read position, hence `mutable`: each call cuts off what it copied,
    // and once it is empty every call returns 0.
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
    // The references point at parameters taken by value, which live in the coroutine's frame
    // across the suspension. No gate is passed, so this path never ends as Stopped.
    auto work = [&] { return transfer_to_file(destination, source, limit); };
    co_return co_await run_blocking(work);
}

}  // namespace tarnwick
