// Small files read whole as UTF-8 text: strictly (invalid UTF-8 is an error) or lossily
// (invalid sequences replaced by U+FFFD), and the UTF-8 test and repair behind both.
#pragma once

#include <filesystem>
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

}  // namespace tarnwick
