// Small files read whole as UTF-8 text: strictly (invalid UTF-8 is an error) or lossily
// (invalid sequences replaced by U+FFFD), the UTF-8 test and repair behind both, and a lossy
// line reader that walks a file from its end for readers that want only the newest lines.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"

namespace tarnwick {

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

}  // namespace tarnwick
