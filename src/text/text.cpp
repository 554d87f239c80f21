// Text helpers: UTF-8 aware cuts and trims, label lists, ANSI stripping, simple commands and
// Unicode lower-casing.
#include "text/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>

namespace tarnwick {
namespace {

// Cuts, trims, splits, lower-cases and classifies UTF-8 text, and turns raw terminal bytes into
// plain text. Scans that must know characters rest on decode_at, whose length of at least one byte
// keeps each loop moving even over invalid input, while a validity flag lets the caller choose to
// copy, replace or stop at those bytes. Lower-casing takes non-ASCII characters through lookup
// tables and treats capital sigma apart, looking back through a flag and ahead through
// cased_follows. The command tests share trim_unicode and one notion of white space, so they agree
// on where the first word ends.
constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

struct Utf8Step {
    char32_t cp;
    std::size_t len;  // bytes of the character; for invalid input the maximal invalid subpart
    // Tells a U+FFFD that the text really holds from the one reported for invalid bytes, since cp
    // is U+FFFD in both cases.
    bool valid;
};

/// Decodes the character starting at `i`. Overlong forms, surrogates and values above
/// U+10FFFF are invalid; an invalid sequence reports how many bytes form its maximal
/// subpart (at least one), which is what lossy decoding replaces by one U+FFFD.
Utf8Step decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    // These bounds apply to the first continuation byte alone, where overlong forms, surrogates
    // and values beyond U+10FFFF show themselves; the later bytes take the full 80 to BF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    // C0 and C1 fall through to the invalid branch, as they could only encode values below 0x80,
    // which have a one-byte form.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // E0 80 to E0 9F would spell values below U+0800, which fit in two bytes, and ED A0
        // upwards would spell the surrogates from U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // F0 needs 90 or more to reach U+10000, and F4 8F BF BF is U+10FFFF, the last code point.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {REPLACEMENT, 1, false};
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        // Text cut off inside a character reports just the bytes present: E2 82 at the end gives
        // length 2.
        if (j >= s.size()) return {REPLACEMENT, j - i, false};
        const auto b = static_cast<unsigned char>(s[j]);
        // The offending byte is not counted, so the caller decodes it next as a start of its own:
        // E2 41 gives length 1, then the letter A.
        if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) {
            return {REPLACEMENT, j - i, false};
        }
        // Each continuation byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, j - i, true};
}

bool is_continuation(unsigned char b) {
    return b >= 0x80 && b <= 0xBF;
}

struct Range {
    char32_t lo;
    char32_t hi;
};

// Code points at or above U+0080 that are not letters or digits. Rather than carry the
// Unicode category tables, everything above ASCII counts as alphanumeric unless it is white
// space or falls in one of these punctuation, symbol, mark, control or private-use ranges.
// That is exact for Latin-1 and the common symbol blocks, and errs towards "letter" for the
// rest, which only matters for a first word made of nothing but exotic symbols.
constexpr Range NON_ALNUM[] = {
    {0x0080, 0x00A9}, {0x00AB, 0x00B1},   {0x00B4, 0x00B4},   {0x00B6, 0x00B8},    {0x00BB, 0x00BB},
    {0x00BF, 0x00BF}, {0x00D7, 0x00D7},   {0x00F7, 0x00F7},   {0x0300, 0x036F},    {0x2000, 0x206F},
    {0x20A0, 0x20FF}, {0x2190, 0x245F},   {0x2500, 0x2775},   {0x2794, 0x2BFF},    {0x2E00, 0x2E7F},
    {0x3000, 0x3004}, {0x3008, 0x3020},   {0xD800, 0xF8FF},   {0xFE00, 0xFE1F},    {0xFE30, 0xFE6F},
    {0xFEFF, 0xFEFF}, {0xFF00, 0xFF0F},   {0xFF1A, 0xFF20},   {0xFF3B, 0xFF40},    {0xFF5B, 0xFF65},
    {0xFFF0, 0xFFFF}, {0x1F000, 0x1FAFF}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    }
    // U+1680 is a space that none of the ranges covers, so without this test it would count as a
    // letter.
    if (is_unicode_space(cp)) return false;
    return std::none_of(std::begin(NON_ALNUM), std::end(NON_ALNUM),
                        [cp](const Range& r) { return cp >= r.lo && cp <= r.hi; });
}

struct LowerRun {
    char32_t first;
    char32_t last;
    std::uint8_t step;  // 2 for runs of alternating upper- and lower-case letters
    std::int32_t delta;
};

// For lower-case forms that a single code point offset cannot express, so the bytes are stored
// ready to append.
struct LowerMulti {
    char32_t cp;
    std::string_view utf8;
};

#include "text/unicode_lower_table.inc"

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr std::string_view CAPITAL_SIGMA_UTF8 = "\xCE\xA3";
constexpr std::string_view SMALL_SIGMA_UTF8 = "\xCF\x83";
constexpr std::string_view FINAL_SIGMA_UTF8 = "\xCF\x82";

// Needs ranges sorted by lo and free of overlap: the search finds the first range starting after
// cp, so only the one before it can hold cp. With 10-20 and 30-40, 25 lands on the first range and
// fails against its hi of 20.
bool in_ranges(std::span<const Range> ranges, char32_t cp) {
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                        [](char32_t c, const Range& r) { return c < r.lo; });
    return after != ranges.begin() && cp <= std::prev(after)->hi;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

/// Appends the full lower-case form of `cp`, sigma always as the non-final σ.
void append_lower(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(ascii_lower(static_cast<char>(cp)));
        return;
    }
    for (const auto& m : LOWER_MULTI) {
        if (m.cp == cp) {
            out.append(m.utf8);
            return;
        }
    }
    const auto after = std::upper_bound(std::begin(LOWER_RUNS), std::end(LOWER_RUNS), cp,
                                        [](char32_t c, const LowerRun& r) { return c < r.first; });
    if (after != std::begin(LOWER_RUNS)) {
        const auto& run = *std::prev(after);
        // A run of step 2 maps every other code point: from 0x100 with delta 1, 0x102 becomes
        // 0x103, while 0x103 sits at odd offset 3 and stays. A step of 0 in the table would divide
        // by zero.
        if (cp <= run.last && (cp - run.first) % run.step == 0) {
            cp = static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta);
        }
    }
    append_utf8(out, cp);
}

enum class CaseClass { other, cased, ignorable };

// Case-ignorable wins over cased: a character that is both (a modifier letter such as ʰ) is
// skipped when looking for the cased letter around a sigma.
CaseClass case_class(char32_t cp) {
    if (in_ranges(CASE_IGNORABLE, cp)) return CaseClass::ignorable;
    return in_ranges(CASED, cp) ? CaseClass::cased : CaseClass::other;
}

/// True when the first character from `i` that is not case-ignorable is a valid cased one.
bool cased_follows(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const auto step = decode_at(text, i);
        if (!step.valid) return false;
        const auto cls = case_class(step.cp);
        if (cls != CaseClass::ignorable) return cls == CaseClass::cased;
        i += step.len;
    }
    return false;
}

// The 24 characters that make a command line more than a plain program call.
bool is_shell_metachar(char32_t cp) {
    constexpr std::string_view META = "(){}[]\"'\\`*?;&|$<>!#^~\n\r";
    // The range check comes first because the cast to char would fold a larger code point onto an
    // ASCII one: U+0128 would pass for "(".
    return cp < 0x80 && META.find(static_cast<char>(cp)) != std::string_view::npos;
}

std::vector<std::string> collect_trimmed(const std::vector<std::string>& texts, std::size_t limit,
                                         std::size_t max_bytes) {
    std::vector<std::string> out;
    for (const auto& text : texts) {
        if (out.size() >= limit) break;
        const auto trimmed = trim_unicode(text);
        // Blank texts are skipped before they count, so limit bounds the kept entries and not the
        // ones looked at.
        if (trimmed.empty()) continue;
        out.push_back(clip_utf8(trimmed, max_bytes));
    }
    return out;
}

/// The first run of non-white-space characters of `command`.
std::string_view first_word(std::string_view command) {
    const auto t = trim_unicode(command);
    std::size_t i = 0;
    while (i < t.size()) {
        const auto step = decode_at(t, i);
        if (step.valid && is_unicode_space(step.cp)) break;
        i += step.len;
    }
    return t.substr(0, i);
}

}  // namespace

std::string clip_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // text[end] is the first byte cut off and exists because text is longer than limit. While it
    // is a continuation byte the cut lies inside a character and moves back: "aé" with limit 2 has
    // A9 at index 2, so end drops to 1 and "a" remains.
    std::size_t end = limit;
    while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
    return std::string(text.substr(0, end));
}

bool is_unicode_space(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The pieces are views into text, so they are valid only while its storage is.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto step = decode_at(text, i);
        if (step.valid && is_unicode_space(step.cp)) {
            // i equals start at a leading space or right after another one, so such gaps yield no
            // empty piece.
            if (i > start) pieces.push_back(text.substr(start, i - start));
            start = i + step.len;
        }
        i += step.len;
    }
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto step = decode_at(text, begin);
        if (!step.valid || !is_unicode_space(step.cp)) break;
        begin += step.len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over at most three continuation bytes to the likely start of the last
        // character, then decodes forwards from there.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               is_continuation(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        const auto step = decode_at(text, start);
        // The decoded character must stop exactly at end; otherwise a stray continuation byte
        // after a space, as in 20 80, would be trimmed with it.
        if (!step.valid || start + step.len != end || !is_unicode_space(step.cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
    return trim_unicode(text).empty();
}

bool contains_unicode_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto step = decode_at(text, i);
        if (step.valid && is_unicode_space(step.cp)) return true;
        i += step.len;
    }
    return false;
}

std::size_t utf8_char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += decode_at(text, i).len;
    return count;
}

std::optional<std::string> trim_clip_200(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return clip_utf8(trimmed, PLAN_STEP_MAX_BYTES);
}

std::vector<std::string> collect_plan_steps(const std::vector<std::string>& steps,
                                            std::size_t limit) {
    return collect_trimmed(steps, limit, PLAN_STEP_MAX_BYTES);
}

std::vector<std::string> collect_considered_labels(const std::vector<std::string>& labels,
                                                   std::size_t limit) {
    return collect_trimmed(labels, limit, CONSIDERED_LABEL_MAX_BYTES);
}

void retain_nonblank(std::vector<std::string>& items) {
    std::erase_if(items, [](const std::string& s) { return is_blank(s); });
}

std::string strip_ansi(std::string_view bytes) {
    constexpr char ESC = 0x1B;
    constexpr char BEL = 0x07;
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = bytes[i];
        if (c == ESC && i + 1 < n && bytes[i + 1] == ']') {
            std::size_t j = i + 2;
            // Zero stands for "no terminator found"; a real resume point is at least 3, past ESC,
            // "]" and the terminator.
            std::size_t resume = 0;
            for (; j < n; ++j) {
                if (bytes[j] == BEL) {
                    resume = j + 1;
                    break;
                }
                if (bytes[j] == ESC && j + 1 < n && bytes[j + 1] == '\\') {
                    resume = j + 2;
                    break;
                }
            }
            if (resume != 0) {
                i = resume;
                continue;
            }
            // Unterminated: keep the tail as text, decoded lossily.
            for (std::size_t k = i; k < n;) {
                const auto step = decode_at(bytes, k);
                if (step.valid) {
                    out.append(bytes.substr(k, step.len));
                } else {
                    out.append(REPLACEMENT_UTF8);
                }
                k += step.len;
            }
            break;
        }
        if (c == ESC && i + 1 < n && bytes[i + 1] == '[') {
            // Starts past the "[", which itself lies in the final-byte range 40 to 7E. In ESC [ 3
            // 1 m the digits are skipped and m, 6D, ends the sequence; with no final byte the rest
            // of the input is dropped.
            std::size_t j = i + 2;
            while (j < n) {
                const auto b = static_cast<unsigned char>(bytes[j++]);
                if (b >= 0x40 && b <= 0x7E) break;
            }
            i = j;
            continue;
        }
        if (c == '\r') {
            out.push_back('\n');
            i += (i + 1 < n && bytes[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
            // Plain ASCII is copied a run at a time.
            std::size_t j = i + 1;
            // The run begins one past i, so an ESC that opens neither form is copied as it is and
            // the scan still advances.
            while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80 && bytes[j] != ESC &&
                   bytes[j] != '\r') {
                ++j;
            }
            out.append(bytes.substr(i, j - i));
            i = j;
            continue;
        }
        const auto step = decode_at(bytes, i);
        if (step.valid) {
            out.append(bytes.substr(i, step.len));
            i += step.len;
        } else {
            out.append(REPLACEMENT_UTF8);
            i += 1;
        }
    }
    return out;
}

bool is_simple_command(std::string_view command) {
    // Trimming first lets a trailing newline pass, while one inside the command is a metacharacter
    // and rejects it.
    const auto t = trim_unicode(command);
    if (t.empty()) return false;
    bool in_first_word = true;
    bool has_alnum = false;
    for (std::size_t i = 0; i < t.size();) {
        const auto step = decode_at(t, i);
        i += step.len;
        if (is_shell_metachar(step.cp)) return false;
        // Past the first word only metacharacters matter: "make A=1" is simple, "A=1 make" is not.
        if (!in_first_word) continue;
        if (step.valid && is_unicode_space(step.cp)) {
            in_first_word = false;
        } else if (step.cp == '=' || step.cp == '%') {
            return false;
        } else if (step.valid && is_alphanumeric(step.cp)) {
            has_alnum = true;
        }
    }
    return has_alnum;
}

std::optional<std::string> program_word(std::string_view command) {
    if (!is_simple_command(command)) return std::nullopt;
    return std::string(first_word(command));
}

bool same_program_word(std::string_view a, std::string_view b) {
    return is_simple_command(a) && is_simple_command(b) && first_word(a) == first_word(b);
}

std::string to_lower_unicode(std::string_view text) {
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
        return out;
    }
    std::string out;
    out.reserve(text.size());
    // The final sigma rule needs the case class of every character, so only text with a
    // capital sigma pays for it.
    const bool has_sigma = text.find(CAPITAL_SIGMA_UTF8) != std::string_view::npos;
    bool after_cased = false;  // the last character that is not case-ignorable is cased
    for (std::size_t i = 0; i < text.size();) {
        const auto step = decode_at(text, i);
        if (!step.valid) {
            out.append(text.substr(i, step.len));
            after_cased = false;
        } else if (step.cp == CAPITAL_SIGMA) {
            // A sigma is final when a cased letter precedes it and none follows, ignorable
            // characters aside: in ΟΔΟΣ the last one becomes ς, while a lone Σ becomes σ.
            const bool is_final = after_cased && !cased_follows(text, i + step.len);
            out.append(is_final ? FINAL_SIGMA_UTF8 : SMALL_SIGMA_UTF8);
            after_cased = true;
        } else {
            append_lower(out, step.cp);
            if (has_sigma) {
                const auto cls = case_class(step.cp);
                // An ignorable character leaves the flag alone, so one that stands between a
                // letter and a sigma does not hide the letter.
                if (cls != CaseClass::ignorable) after_cased = cls == CaseClass::cased;
            }
        }
        i += step.len;
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 must be a valid index, so an escape cut short at the end, such as "%4", is copied
        // as it stands.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            // Decoded bytes are not scanned again: "%2541" gives "%41" and not "A".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace tarnwick
