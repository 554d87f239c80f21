// The secret sanitizer. The secret-form scan visits the text position by position; runs that
// several positions share (token characters, JWT characters, hexadecimal digits, scheme
// characters, a URL's authority) are measured once and reused while the scan moves through
// them, so no byte is examined more than a bounded number of times.
#include "text/sanitize.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/text.h"

namespace tarnwick {

namespace {

using nlohmann::json;

constexpr std::string_view REDACTED = "<redacted>";
constexpr std::string_view REDACTED_JWT = "<redacted jwt>";
constexpr std::string_view REDACTED_KEY_BLOCK = "<redacted private key block>";
constexpr std::string_view REDACTED_URL_PASSWORD = ":<redacted>@";
constexpr std::string_view REDACTED_BEARER = "Bearer <redacted>";

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
constexpr std::string_view PEM_END = "-----END ";
constexpr std::string_view PRIVATE_KEY_LABEL_END = "PRIVATE KEY-----";

/// Shortest hexadecimal run taken for a secret.
constexpr std::size_t MIN_HEX_RUN = 32;
/// Shortest JSON Web Token taken for one.
constexpr std::size_t MIN_JWT_RUN = 40;
/// Longest URL scheme.
constexpr std::size_t MAX_SCHEME = 12;
/// Shortest trimmed line that a "Bearer " line must be.
constexpr std::size_t MIN_BEARER_LINE = 13;

constexpr std::array<std::string_view, 13> SENSITIVE_WORDS = {"token",
                                                              "auth_token",
                                                              "device_token",
                                                              "access_token",
                                                              "secret",
                                                              "api_key",
                                                              "apikey",
                                                              "password",
                                                              "passwd",
                                                              "authorization",
                                                              "x-api-key",
                                                              "client_secret",
                                                              "cf-access-client-secret"};

struct VendorForm {
    std::string_view prefix;
    std::size_t min_run;
};

constexpr std::array<VendorForm, 10> VENDOR_FORMS = {{
    {"AKIA", 20},
    {"ghp_", 24},
    {"gho_", 24},
    {"ghs_", 24},
    {"ghr_", 24},
    {"xoxb-", 20},
    {"xoxp-", 20},
    {"xoxa-", 20},
    {"AIza", 35},
    {"sk-", 20},
}};

// Character classes of the scan, ASCII only.
enum : std::uint8_t {
    LETTER = 1,
    DIGIT = 2,
    HEX = 4,
    TOKEN = 8,
    JWT = 16,
    SCHEME = 32,
    // A byte at which some rule can fire.
    ACTIVE = 64,
    // The first byte of a vendor token prefix.
    VENDOR = 128,
};

constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t f = 0;
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        const bool digit = c >= '0' && c <= '9';
        if (upper || lower) f |= LETTER | TOKEN | JWT | SCHEME | ACTIVE;
        if (digit) f |= DIGIT | TOKEN | JWT | SCHEME | ACTIVE;
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) f |= HEX;
        if (c == '_') f |= TOKEN | JWT;
        if (c == '-') f |= TOKEN | JWT | SCHEME | ACTIVE;
        if (c == '.') f |= JWT | SCHEME;
        if (c == '+') f |= SCHEME;
        if (c == 'A' || c == 'g' || c == 'x' || c == 's') f |= VENDOR;
        t[static_cast<std::size_t>(c)] = f;
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> CLASSES = make_classes();

inline std::uint8_t class_of(char c) {
    return CLASSES[static_cast<unsigned char>(c)];
}

// The position-by-position scan of redact_secrets_in_text.
class SecretScan {
  public:
    explicit SecretScan(std::string_view s) : s_(s), n_(s.size()) {}

    std::optional<std::string> run() {
        std::size_t p = 0;
        while (p < n_) {
            const char c = s_[p];
            const std::uint8_t cls = class_of(c);
            if (!(cls & ACTIVE)) {
                ++p;
                continue;
            }
            if (c == '-') {
                if (pem_begin_at(p)) return std::string(REDACTED_KEY_BLOCK);
                ++p;
                continue;
            }
            if (cls & VENDOR) {
                if (const std::size_t end = vendor_token_end(p)) {
                    emit(p, REDACTED, end);
                    p = end;
                    continue;
                }
            }
            if (c == 'e') {
                if (const std::size_t end = jwt_end(p)) {
                    emit(p, REDACTED_JWT, end);
                    p = end;
                    continue;
                }
            }
            if (cls & HEX) {
                if (const std::size_t end = hex_secret_end(p)) {
                    emit(p, REDACTED, end);
                    p = end;
                    continue;
                }
            }
            if ((cls & LETTER) && url_password_at(p)) {
                // The scheme, "://" and the user name stay; the password goes.
                emit(auth_colon_, REDACTED_URL_PASSWORD, auth_at_ + 1);
                p = auth_at_ + 1;
                continue;
            }
            ++p;
        }
        if (!fired_) return std::nullopt;
        out_.append(s_.substr(copied_));
        return std::move(out_);
    }

  private:
    void emit(std::size_t at, std::string_view replacement, std::size_t resume) {
        out_.append(s_.substr(copied_, at - copied_));
        out_.append(replacement);
        copied_ = resume;
        fired_ = true;
    }

    bool starts_with_at(std::size_t p, std::string_view prefix) const {
        if (n_ - p < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (s_[p + i] != prefix[i]) return false;
        return true;
    }

    bool pem_begin_at(std::size_t p) {
        if (!starts_with_at(p, PEM_BEGIN)) return false;
        if (!label_known_) {
            label_last_ = s_.rfind(PRIVATE_KEY_LABEL_END);
            label_known_ = true;
        }
        return label_last_ != std::string_view::npos && label_last_ > p;
    }

    // End of the run of characters of class `cls` from `p`, through the cache of one run.
    std::size_t run_end(std::size_t p, std::uint8_t cls, std::size_t& cached_end) const {
        if (p < cached_end) return cached_end;
        std::size_t e = p;
        while (e < n_ && (class_of(s_[e]) & cls)) ++e;
        cached_end = e;
        return e;
    }

    // The end of a vendor token that starts at `p`, or 0.
    std::size_t vendor_token_end(std::size_t p) {
        for (const auto& form : VENDOR_FORMS) {
            if (s_[p] != form.prefix[0] || !starts_with_at(p, form.prefix)) continue;
            const std::size_t end = run_end(p, TOKEN, token_end_);
            if (end - p >= form.min_run) return end;
        }
        return 0;
    }

    // The end of a JSON Web Token that starts at `p`, or 0. The full stops of the cached run
    // are counted once; moving through the run subtracts those left behind.
    std::size_t jwt_end(std::size_t p) {
        if (!starts_with_at(p, "eyJ")) return 0;
        if (p >= jwt_end_) {
            std::size_t e = p;
            std::size_t dots = 0;
            while (e < n_ && (class_of(s_[e]) & JWT)) {
                if (s_[e] == '.') ++dots;
                ++e;
            }
            jwt_end_ = e;
            jwt_counted_from_ = p;
            jwt_dots_ = dots;
        } else {
            for (; jwt_counted_from_ < p; ++jwt_counted_from_)
                if (s_[jwt_counted_from_] == '.') --jwt_dots_;
        }
        return jwt_dots_ == 2 && jwt_end_ - p >= MIN_JWT_RUN ? jwt_end_ : 0;
    }

    // The end of a long hexadecimal run from `p` that stands alone, or 0.
    std::size_t hex_secret_end(std::size_t p) {
        if (n_ - p < MIN_HEX_RUN) return 0;
        const std::size_t end = run_end(p, HEX, hex_end_);
        if (end - p < MIN_HEX_RUN) return 0;
        if (end < n_ && (class_of(s_[end]) & (LETTER | DIGIT))) return 0;
        return end;
    }

    // Whether a URL with a user name and a password starts at the letter at `p`; on success
    // auth_colon_ and auth_at_ hold the password's colon and the at sign.
    bool url_password_at(std::size_t p) {
        if (p >= scheme_end_) {
            scheme_end_ = run_end(p, SCHEME, scheme_end_);
            scheme_url_ = starts_with_at(scheme_end_, "://");
        }
        if (!scheme_url_ || scheme_end_ - p > MAX_SCHEME) return false;
        const std::size_t authority = scheme_end_ + 3;
        if (auth_start_ != authority) {
            auth_start_ = authority;
            auth_at_ = auth_colon_ = std::string_view::npos;
            for (std::size_t i = authority; i < n_; ++i) {
                const char c = s_[i];
                if (c == '/' || c == '?' || c == '#') break;
                if (c == '@') {
                    auth_at_ = i;
                    break;
                }
            }
            if (auth_at_ != std::string_view::npos) {
                const auto colon = s_.substr(authority, auth_at_ - authority).find(':');
                if (colon != std::string_view::npos) auth_colon_ = authority + colon;
            }
        }
        return auth_at_ != std::string_view::npos && auth_colon_ != std::string_view::npos &&
               auth_colon_ != authority && auth_at_ - auth_colon_ >= 2;
    }

    std::string_view s_;
    std::size_t n_;
    std::string out_;
    std::size_t copied_ = 0;
    bool fired_ = false;

    bool label_known_ = false;
    std::size_t label_last_ = std::string_view::npos;
    std::size_t token_end_ = 0;
    std::size_t hex_end_ = 0;
    std::size_t jwt_end_ = 0;
    std::size_t jwt_counted_from_ = 0;
    std::size_t jwt_dots_ = 0;
    std::size_t scheme_end_ = 0;
    bool scheme_url_ = false;
    std::size_t auth_start_ = std::string_view::npos;
    std::size_t auth_at_ = std::string_view::npos;
    std::size_t auth_colon_ = std::string_view::npos;
};

bool is_ascii_alnum(char c) {
    return class_of(c) & (LETTER | DIGIT);
}

std::string ascii_alnum_of(std::string_view text) {
    std::string out;
    for (char c : text)
        if (is_ascii_alnum(c)) out.push_back(c);
    return out;
}

// The test of is_sensitive_key on a lower-cased key `k` and its letters-and-digits form `a`.
bool sensitive_folded(std::string_view k, std::string_view a) {
    if (k.empty()) return false;
    for (const std::string_view w : SENSITIVE_WORDS) {
        if (k == w || a.ends_with(w)) return true;
        if (k.size() <= w.size()) continue;
        const char before = k[k.size() - w.size() - 1];
        if (k.ends_with(w) && (before == '_' || before == '-')) return true;
        const char after = k[w.size()];
        if (k.starts_with(w) && (after == '_' || after == '-')) return true;
    }
    return false;
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A line lower-cased character by character, with the offsets that map every byte position
// of the line to the lower-cased text and to its letters-and-digits form. The lower-cased form
// of a character only depends on its neighbours for the final sigma, whose two forms are
// both neither ASCII nor part of a sensitive word, so a key cut out of this text is judged
// exactly as the key lower-cased on its own.
class FoldedLine {
  public:
    explicit FoldedLine(std::string_view line)
        : lower_offset_(line.size() + 1), alnum_offset_(line.size() + 1) {
        std::size_t i = 0;
        while (i < line.size()) {
            std::size_t next = i + 1;
            while (next < line.size() && is_continuation(line[next])) ++next;
            for (std::size_t j = i; j < next; ++j) {
                lower_offset_[j] = lower_.size();
                alnum_offset_[j] = alnum_.size();
            }
            const char c = line[i];
            if (next == i + 1 && static_cast<unsigned char>(c) < 0x80) {
                const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                lower_.push_back(l);
                if (is_ascii_alnum(l)) alnum_.push_back(l);
            } else {
                const std::string l = to_lower_unicode(line.substr(i, next - i));
                lower_ += l;
                alnum_ += ascii_alnum_of(l);
            }
            i = next;
        }
        lower_offset_[line.size()] = lower_.size();
        alnum_offset_[line.size()] = alnum_.size();
    }

    /// Whether the line's bytes [begin, end) form a sensitive key.
    bool sensitive(std::size_t begin, std::size_t end) const {
        const std::string_view k(lower_);
        const std::string_view a(alnum_);
        return sensitive_folded(
            k.substr(lower_offset_[begin], lower_offset_[end] - lower_offset_[begin]),
            a.substr(alnum_offset_[begin], alnum_offset_[end] - alnum_offset_[begin]));
    }

  private:
    std::string lower_;
    std::string alnum_;
    std::vector<std::size_t> lower_offset_;
    std::vector<std::size_t> alnum_offset_;
};

/// Bytes [begin, end) of a line.
struct Stretch {
    std::size_t begin;
    std::size_t end;
};

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::size_t backslashes_before(std::string_view s, std::size_t at) {
    std::size_t r = 0;
    while (r < at && s[at - r - 1] == '\\') ++r;
    return r;
}

std::size_t backslashes_from(std::string_view s, std::size_t at) {
    std::size_t r = 0;
    while (at + r < s.size() && s[at + r] == '\\') ++r;
    return r;
}

// A sensitive key in quotation marks, a colon and a value in quotation marks, all marks
// escaped to one level: `level` backslashes before each (none in plain text, one in a JSON
// text written into a JSON string, three one string deeper).
struct QuotedAssignment {
    std::size_t level;
    std::size_t value_begin;
    // The closing mark's backslashes, or the end of the line when the value is not closed.
    std::size_t value_end;
    // Just past the closing mark, or the end of the line.
    std::size_t end;
};

// The quoted assignment whose key opens with the mark at `open`, when there is one and its
// key is sensitive. Blanks may stand on both sides of the colon; the value may use the other
// kind of mark. A mark closes the value when the backslashes before it leave it unescaped at
// the value's level: `level`, plus any number of escaped backslashes (2 * (level + 1) each).
std::optional<QuotedAssignment> quoted_assignment_at(std::string_view s, std::size_t open) {
    const std::size_t n = s.size();
    const char mark = s[open];
    const std::size_t level = backslashes_before(s, open);
    const std::size_t key_begin = open + 1;
    std::size_t p = key_begin;
    while (p < n && s[p] != mark && s[p] != '\\') ++p;
    const std::size_t key_end = p;
    if (backslashes_from(s, p) != level) return std::nullopt;
    p += level;
    if (p >= n || s[p] != mark) return std::nullopt;
    ++p;
    while (p < n && is_blank(s[p])) ++p;
    if (p >= n || s[p] != ':') return std::nullopt;
    ++p;
    while (p < n && is_blank(s[p])) ++p;
    if (backslashes_from(s, p) != level) return std::nullopt;
    p += level;
    if (p >= n || !is_quote(s[p])) return std::nullopt;
    if (!is_sensitive_key(s.substr(key_begin, key_end - key_begin))) return std::nullopt;

    const char value_mark = s[p];
    QuotedAssignment a{level, p + 1, n, n};
    const std::size_t step = 2 * (level + 1);
    for (std::size_t q = s.find(value_mark, a.value_begin); q != std::string_view::npos;
         q = s.find(value_mark, q + 1)) {
        const std::size_t r = backslashes_before(s, q);
        if (r >= level && (r - level) % step == 0) {
            a.value_end = q - level;
            a.end = q + 1;
            break;
        }
    }
    return a;
}

// A line whose quoted sensitive values were replaced (none when there were none), with the
// stretches of those assignments in it, from the key's opening mark to the value's closing
// one.
struct QuotedValues {
    std::optional<std::string> text;
    std::vector<Stretch> stretches;
};

// Line rule 4, quoted keys: every value of a quoted sensitive key becomes "<redacted>" inside
// its marks, so that the key, the marks and the rest of the line stay as they were.
QuotedValues redact_quoted_values(std::string_view line) {
    // The next mark of each kind, searched for again only once the scan has passed it.
    std::size_t next_double = line.find('"');
    std::size_t next_single = line.find('\'');
    const auto next_mark = [&](std::size_t from) {
        if (next_double < from) next_double = line.find('"', from);
        if (next_single < from) next_single = line.find('\'', from);
        return std::min(next_double, next_single);
    };
    QuotedValues out;
    std::size_t copied = 0;
    std::size_t open = next_mark(0);
    while (open != std::string_view::npos) {
        const auto a = quoted_assignment_at(line, open);
        if (!a) {
            open = next_mark(open + 1);
            continue;
        }
        if (!out.text) out.text.emplace();
        std::string& text = *out.text;
        const std::size_t begin = open - a->level;
        text.append(line.substr(copied, begin - copied));
        const std::size_t stretch = text.size();
        text.append(line.substr(begin, a->value_begin - begin));
        text.append(REDACTED);
        text.append(line.substr(a->value_end, a->end - a->value_end));
        out.stretches.push_back({stretch, text.size()});
        copied = a->end;
        open = next_mark(a->end);
    }
    if (out.text) out.text->append(line.substr(copied));
    return out;
}

// Line rule 4, other keys: the line cut after the first separator whose key (everything
// before it, trimmed, without surrounding double quotation marks) is sensitive, followed by
// "<redacted>"; none when no separator has a sensitive key. Separators inside `quoted` (the
// quoted assignments already cleaned, in order) are passed over.
std::optional<std::string> redact_assignment(std::string_view line,
                                             std::span<const Stretch> quoted) {
    constexpr auto npos = std::string_view::npos;
    const std::string_view trimmed = trim_unicode(line);
    const std::size_t lead =
        trimmed.empty() ? line.size() : static_cast<std::size_t>(trimmed.data() - line.data());
    std::size_t quoted_lead = lead;
    while (quoted_lead < line.size() && line[quoted_lead] == '"') ++quoted_lead;

    std::optional<FoldedLine> folded;
    bool first = true;
    std::size_t next_eq = line.find('=');
    std::size_t next_colon = line.find(": ");
    for (;;) {
        if (next_eq == npos && next_colon == npos) return std::nullopt;
        const bool eq_first = next_colon == npos || (next_eq != npos && next_eq < next_colon);
        const std::size_t sep = eq_first ? next_eq : next_colon;
        const std::size_t sep_len = eq_first ? 1 : 2;
        while (!quoted.empty() && quoted.front().end <= sep) quoted = quoted.subspan(1);
        const bool in_quoted = !quoted.empty() && quoted.front().begin <= sep;

        if (sep > lead && !in_quoted) {
            const std::string_view key_text = trim_unicode(line.substr(lead, sep - lead));
            std::size_t end = lead + key_text.size();
            const std::size_t begin = std::min(quoted_lead, end);
            while (end > begin && line[end - 1] == '"') --end;
            if (end > begin) {
                bool sensitive = false;
                if (first) {
                    sensitive = is_sensitive_key(line.substr(begin, end - begin));
                } else {
                    if (!folded) folded.emplace(line);
                    sensitive = folded->sensitive(begin, end);
                }
                if (sensitive) {
                    std::string out(line.substr(0, sep + sep_len));
                    out.append(REDACTED);
                    return out;
                }
            }
        }
        first = false;
        // Each search looks again only when its last find lies behind the new position.
        const std::size_t s = sep + sep_len;
        if (next_eq != npos && next_eq < s) next_eq = line.find('=', s);
        if (next_colon != npos && next_colon < s) next_colon = line.find(": ", s);
    }
}

// Whether the lower-cased trimmed line `t` begins with `prefix` (ASCII, lower case). An ASCII
// start is lower-cased in place; any other goes through the full lower-casing.
bool lowered_starts_with(std::string_view t, std::string_view prefix) {
    if (t.size() < prefix.size()) {
        // Lower-casing can lengthen a text, never turn fewer bytes into an ASCII prefix: a
        // character that lower-cases to ASCII letters is at least as long as they are.
        return false;
    }
    bool ascii = true;
    for (std::size_t i = 0; i < prefix.size() && ascii; ++i) {
        const char c = t[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
        } else if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) {
            return false;
        }
    }
    if (ascii) return true;
    constexpr std::size_t START = 64;
    return to_lower_unicode(clip_utf8(t, START)).starts_with(prefix);
}

// One line cleaned by the line rules: a credential header, a Bearer line, an assignment to
// a sensitive name, then the secret forms. None when the rules leave the line as it is.
std::optional<std::string> clean_line(std::string_view line) {
    const std::string_view t = trim_unicode(line);
    std::optional<std::string> out;
    if (lowered_starts_with(t, "authorization:") || lowered_starts_with(t, "x-api-key:")) {
        out.emplace(line.substr(0, line.find(':') + 1));
        *out += ' ';
        out->append(REDACTED);
    } else if (t.size() >= MIN_BEARER_LINE && lowered_starts_with(t, "bearer ")) {
        out.emplace(REDACTED_BEARER);
    } else {
        QuotedValues quoted = redact_quoted_values(line);
        out = redact_assignment(quoted.text ? std::string_view(*quoted.text) : line,
                                quoted.stretches);
        if (!out) out = std::move(quoted.text);
        if (auto redacted = redact_secrets_in_text(out ? std::string_view(*out) : line))
            out = std::move(redacted);
    }
    // A line cleaned before comes out as it went in.
    if (out && *out == line) return std::nullopt;
    return out;
}

// One line of a text that is not JSON, cleaned by the line rules, appended to `out`.
void clean_line_into(std::string& out, std::string_view line) {
    if (auto cleaned = clean_line(line)) {
        out.append(*cleaned);
    } else {
        out.append(line);
    }
}

// Whether a line opens a private key block: a PEM begin line followed on the same line by
// the end of a private-key label.
bool opens_key_block(std::string_view line) {
    const auto begin = line.find(PEM_BEGIN);
    if (begin == std::string_view::npos) return false;
    const auto label = line.rfind(PRIVATE_KEY_LABEL_END);
    return label != std::string_view::npos && label > begin;
}

// Whether a line, from byte `from` on, closes a private key block: a PEM end line followed
// by the end of a private-key label.
bool closes_key_block(std::string_view line, std::size_t from) {
    const auto end = line.find(PEM_END, from);
    if (end == std::string_view::npos) return false;
    const auto label = line.rfind(PRIVATE_KEY_LABEL_END);
    return label != std::string_view::npos && label > end;
}

// A string value of a JSON text, cleaned as a plain text is: a private key block in it makes
// the whole value the replacement; otherwise each line goes through the line rules, and its
// line ending and every line the rules leave alone stay as they were. None when nothing
// changed.
std::optional<std::string> clean_string_value(std::string_view text) {
    if (opens_key_block(text)) return std::string(REDACTED_KEY_BLOCK);
    std::optional<std::string> out;
    std::size_t copied = 0;
    for (std::size_t start = 0; start < text.size();) {
        const auto nl = text.find('\n', start);
        const std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, stop - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto cleaned = clean_line(line)) {
            if (!out) out.emplace();
            out->append(text.substr(copied, start - copied));
            out->append(*cleaned);
            copied = start + line.size();
        }
        start = stop + 1;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

// Splits a text into lines: a line feed ends a line, one carriage return before it belongs
// to the ending, and a final line feed starts no further line.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}
    std::optional<std::string_view> next() {
        if (pos_ >= text_.size()) return std::nullopt;
        const auto nl = text_.find('\n', pos_);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = text_.substr(pos_);
            pos_ = text_.size();
        } else {
            line = text_.substr(pos_, nl - pos_);
            if (line.ends_with('\r')) line.remove_suffix(1);
            pos_ = nl + 1;
        }
        return line;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::string sanitize_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    LineReader lines(text);
    while (auto line = lines.next()) {
        if (opens_key_block(*line)) {
            // The whole block, through the line that ends it (or to the end of the text),
            // becomes one line: its body lines would otherwise be kept.
            std::optional<std::string_view> current = line;
            std::size_t from = line->find(PEM_BEGIN) + PEM_BEGIN.size();
            while (current && !closes_key_block(*current, from)) {
                current = lines.next();
                from = 0;
            }
            out.append(REDACTED_KEY_BLOCK);
            out += '\n';
            continue;
        }
        clean_line_into(out, *line);
        out += '\n';
    }
    if (text.ends_with('\n')) return out;
    const std::string_view kept = trim_unicode(out);
    const std::size_t keep =
        kept.empty() ? 0 : static_cast<std::size_t>(kept.data() + kept.size() - out.data());
    out.resize(keep);
    return out;
}

// The text as one JSON value, when it is one. The reader's check and build keep their own
// stacks, so any depth of nesting is taken; the check comes first so that a text that is not
// JSON in the end (a long run of "[" for one) never has a tree built for it.
std::optional<json> parse_json_text(std::string_view text) {
    try {
        if (!json::accept(text)) return std::nullopt;
        json value = json::parse(text, nullptr, false);
        if (!value.is_discarded()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The compact text of `value`, byte for byte what dump() writes, built with a stack of its
// own: dump() recurses once per level of nesting, which a deep enough text would take past
// the thread's stack. Scalars and names are still written by the JSON library.
std::string compact_text(const json& value) {
    struct Open {
        const json* container;
        json::const_iterator next;
        bool first;
    };
    std::string out;
    std::vector<Open> open;
    const auto write = [&](const json& v) {
        if (v.is_array() || v.is_object()) {
            out += v.is_array() ? '[' : '{';
            open.push_back({&v, v.cbegin(), true});
        } else {
            out += v.dump();
        }
    };
    write(value);
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next == top.container->cend()) {
            out += top.container->is_array() ? ']' : '}';
            open.pop_back();
            continue;
        }
        if (!top.first) out += ',';
        top.first = false;
        const auto member = top.next++;
        if (top.container->is_object()) {
            out += json(member.key()).dump();
            out += ':';
        }
        write(*member);  // may grow `open`: `top` is not used after this
    }
    return out;
}

}  // namespace

std::optional<std::string> redact_secrets_in_text(std::string_view text) {
    return SecretScan(text).run();
}

bool is_sensitive_key(std::string_view key) {
    const std::string k = to_lower_unicode(key);
    return sensitive_folded(k, ascii_alnum_of(k));
}

bool sanitize_json_value(json& value) {
    // Values still to clean, kept on a stack of its own so that nesting costs no call depth.
    bool changed = false;
    std::vector<json*> pending{&value};
    while (!pending.empty()) {
        json& v = *pending.back();
        pending.pop_back();
        if (v.is_string()) {
            if (auto cleaned = clean_string_value(v.get_ref<const std::string&>())) {
                v = std::move(*cleaned);
                changed = true;
            }
        } else if (v.is_array()) {
            for (auto& element : v) pending.push_back(&element);
        } else if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (is_sensitive_key(it.key())) {
                    it.value() = REDACTED;
                    changed = true;
                } else {
                    pending.push_back(&it.value());
                }
            }
        }
    }
    return changed;
}

std::string sanitize_memory_text(std::string_view text) {
    if (auto value = parse_json_text(text)) {
        if (sanitize_json_value(*value)) {
            try {
                return compact_text(*value);
            } catch (const std::exception&) {
                return sanitize_lines(text);
            }
        }
        if (auto redacted = redact_secrets_in_text(text)) return std::move(*redacted);
        return std::string(text);
    }
    return sanitize_lines(text);
}

}  // namespace tarnwick
