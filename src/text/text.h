// text/: text routines with no state, no input and no output, that every other folder may
// use: cuts and lower-casing of UTF-8 text (this header), Base64, the secret sanitizer, and the
// credential redaction of the agent's logs. It includes nothing of the agent's own but
// command-core/.
//
// Small text routines shared by the tools and the web API: byte-limited cuts on UTF-8
// character boundaries, tidying of short label lists, raw terminal output to plain text, and
// the test for a plain program call used to match commands against granted approvals, full
// Unicode lower-casing, and percent-decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

/// Byte limit of `trim_clip_200` and of each plan step.
inline constexpr std::size_t PLAN_STEP_MAX_BYTES = 200;
/// Byte limit of each considered-alternative label.
inline constexpr std::size_t CONSIDERED_LABEL_MAX_BYTES = 160;

/// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary;
/// the whole text when it is not longer than `limit`.
std::string clip_utf8(std::string_view text, std::size_t limit);

/// True for a Unicode White_Space code point.
bool is_unicode_space(char32_t cp);

/// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

/// The non-empty runs of `text` between Unicode white space, in order.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

/// True when `text` is empty or only Unicode white space.
bool is_blank(std::string_view text);

/// True when `text` holds a Unicode white-space character anywhere.
bool contains_unicode_space(std::string_view text);

/// The number of characters (Unicode scalar values) in `text`; each invalid subpart counts as
/// one, as lossy decoding would turn it into one U+FFFD.
std::size_t utf8_char_count(std::string_view text);

/// None when `text` is absent or blank; else the trimmed text cut to 200 bytes.
std::optional<std::string> trim_clip_200(const std::optional<std::string>& text);

/// Each text trimmed and cut to 200 bytes, blank ones skipped, at most `limit` kept.
std::vector<std::string> collect_plan_steps(const std::vector<std::string>& steps,
                                            std::size_t limit);

/// Each text trimmed and cut to 160 bytes, blank ones skipped, at most `limit` kept.
std::vector<std::string> collect_considered_labels(const std::vector<std::string>& labels,
                                                   std::size_t limit);

/// Removes the blank entries of `items`, keeping the order of the others.
void retain_nonblank(std::vector<std::string>& items);

/// Raw terminal output as plain text: OSC and CSI sequences removed, CR LF and lone CR turned
/// into LF, invalid UTF-8 replaced by U+FFFD.
std::string strip_ansi(std::string_view bytes);

/// True when `command` is a plain program call: not blank, free of shell metacharacters, with
/// a first word that holds no "=" or "%" and at least one letter or digit.
bool is_simple_command(std::string_view command);

/// The first word of `command` when it is a simple command, else none.
std::optional<std::string> program_word(std::string_view command);

/// True when both commands are simple and their first words are equal byte for byte.
bool same_program_word(std::string_view a, std::string_view b);

/// The full Unicode lower-case form of UTF-8 text (context-dependent final sigma included).
/// Invalid UTF-8 sequences are copied through unchanged.
std::string to_lower_unicode(std::string_view text);

/// `text` with its %XX escapes decoded (as bytes); a "%" that does not start one stays as it is.
std::string percent_decoded(std::string_view text);

}  // namespace tarnwick
