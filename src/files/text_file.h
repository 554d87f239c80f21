// Small files read whole as UTF-8 text: strictly (invalid UTF-8 is an error) or lossily
// (invalid sequences replaced by U+FFFD), the UTF-8 test and repair behind both, a lossy line
// reader that walks a file from its end for readers that want only the newest lines, and a
// forward line scan in bounded memory for files that can be large. Every file is opened only
// when it is a regular file, without waiting (platform::File::open_regular_read).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"

namespace tarnwick {

namespace platform {
class File;
}

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above
/// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` with every maximal invalid UTF-8 subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// How many bytes at the end of `bytes` (0 to 3) begin a character that more bytes could
/// still complete: for text arriving in pieces, what to keep for the next piece.
std::size_t utf8_incomplete_tail(std::string_view bytes);

/// The whole file; an error when it cannot be read or is not valid UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

/// The whole file with invalid UTF-8 replaced; an error only when it cannot be read.
Result<std::string> read_utf8_file_lossy(const std::filesystem::path& path);

/// The lines of `text` split at line feeds, one carriage return before each dropped.
std::vector<std::string_view> split_lines(std::string_view text);

/// Visits the lines of a file from the last to the first: exactly the lines split_lines gives
/// for the file's read_utf8_file_lossy text, in reverse, read from the end in blocks. Stops
/// when `visit` returns false. An error only when the file cannot be opened or read.
Result<void> for_each_line_from_end(const std::filesystem::path& path,
                                    const std::function<bool(std::string_view)>& visit);

/// What a forward line scan found besides its lines.
struct LineScan {
    /// Whether the bytes scanned are valid UTF-8 as a whole; only looked at when asked for.
    bool valid_utf8 = true;
};

/// One line of a LineScanner and the file offset of its first byte.
struct ScannedLine {
    std::string_view text;
    std::uint64_t offset = 0;
};

/// The lines of an open file taken one at a time from the first: the lines split_lines gives
/// for its first `length` bytes (fewer when it was cut short meanwhile), read through a fixed
/// buffer, so that memory stays bounded whatever the file holds. A line longer than `max_line`
/// bytes is passed over. A line's text stays valid until the next call.
class LineScanner {
  public:
    /// With `check_utf8` every byte read is checked, overlong lines' too.
    LineScanner(platform::File& file, std::uint64_t length, std::size_t max_line,
                bool check_utf8 = false);
    ~LineScanner();
    LineScanner(LineScanner&&) noexcept;

    /// The next line; none at the end; an error only when a read fails.
    Result<std::optional<ScannedLine>> next();
    /// Goes on from `offset`, which must be where a line starts.
    void seek(std::uint64_t offset);
    /// Whether the bytes read so far are valid UTF-8 as a whole (with `check_utf8`).
    bool valid_utf8() const;

  private:
    class Utf8Check;
    bool fits(std::size_t more);

    platform::File* file_;
    std::uint64_t length_;
    std::size_t max_line_;
    std::unique_ptr<Utf8Check> utf8_;
    std::string block_;
    /// The file offset of block_'s first byte, and how much of it is read and taken.
    std::uint64_t block_start_ = 0;
    std::size_t filled_ = 0;
    std::size_t pos_ = 0;
    bool at_end_ = false;
    bool final_taken_ = false;
    /// The start of the line under way when a block ended; dropped once the line outgrows
    /// max_line, and the line passed over up to its line feed.
    std::string partial_;
    std::uint64_t partial_start_ = 0;
    bool overlong_ = false;
    bool clear_partial_ = false;
};

/// Visits the lines of the open file from the first: the lines split_lines gives for its first
/// `length` bytes (fewer when it was cut short meanwhile), read through a fixed buffer, so that
/// memory stays bounded whatever the file holds. A line longer than `max_line` bytes is passed
/// over unvisited. With `check_utf8` every byte is checked, overlong lines' too. Stops when
/// `visit` returns false. An error only when a read fails.
Result<LineScan> scan_lines(platform::File& file, std::uint64_t length, std::size_t max_line,
                            bool check_utf8, const std::function<bool(std::string_view)>& visit);

}  // namespace tarnwick
