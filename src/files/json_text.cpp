// Compact JSON text with U+FFFD replacement of invalid UTF-8.
#include "files/json_text.h"

#include <cstdint>
#include <cstring>

#include "files/text_file.h"

namespace tarnwick {
namespace {

/// True when one of the eight bytes at `at` may need an escape in a JSON string: a control
/// byte, a quote or a backslash (a byte above 0x7F can give a false alarm, never a miss).
bool word_needs_escape(const char* at) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    const auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
    return (below_space | has_zero(word ^ (ONES * '"')) | has_zero(word ^ (ONES * '\\'))) != 0;
}

}  // namespace

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
    // Text with bad sequences takes the JSON library's replacement; the rest, nearly all, is
    // escaped here in one pass over runs that need no escape.
    if (!is_valid_utf8(text)) {
        out += compact_json(nlohmann::json(std::string(text)));
        return;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Eight bytes at a time while none of them needs an escape.
        while (i + 8 <= text.size() && !word_needs_escape(text.data() + i)) i += 8;
        if (i >= text.size()) break;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b != '"' && b != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(HEX[b >> 4]);
                out.push_back(HEX[b & 0xF]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

}  // namespace tarnwick
