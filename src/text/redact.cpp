// Credential redaction for log lines: one pass over the text, names judged by the secret
// sanitizer's key words and, in a URL's query, by the parameters that carry secrets there.
#include "text/redact.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "text/sanitize.h"
#include "text/text.h"

namespace tarnwick {

namespace {

/// Authentication schemes that come before the credential in a header value.
constexpr std::string_view AUTH_SCHEMES[] = {"bearer", "basic", "token", "digest", "negotiate"};

/// Query and fragment parameters that carry secrets in URLs, besides the sensitive names:
/// authorization codes and tickets, signatures of signed URLs, API keys, one-time and session
/// values.
constexpr std::string_view URL_SECRET_PARAMS[] = {
    "code", "auth_code", "sig",  "key",      "auth",    "jwt",       "ticket",
    "otp",  "pwd",       "pass", "passcode", "session", "sessionid", "jsessionid",
};
/// Endings of parameter names that carry signatures, signing credentials, tokens, secrets and
/// keys ("X-Amz-Signature", "oauth_signature", "X-Goog-Credential", "refresh_token",
/// "app_secret", "signing_key").
constexpr std::string_view URL_SECRET_ENDINGS[] = {"signature", "credential", "_token", "_secret",
                                                   "_key"};

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// Characters of a name: a query parameter, a header, a JSON member, an assigned variable.
bool is_name_char(char c) {
    return is_alnum(c) || c == '_' || c == '-' || c == '.';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

/// Characters that end an unquoted value.
bool ends_value(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' ||
           std::string_view("&#;,\"'<>)]}").find(c) != std::string_view::npos;
}

/// Characters that end a URL's authority in a log text: the marks of its path, query and
/// fragment, white space and control characters, and the characters that no URL holds as they
/// are but that quote or enclose one in a text. Everything else (";", ":", "@", "'", "&"...)
/// may stand in a user information.
bool ends_authority(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f ||
           std::string_view("/?#\"`\\{}|^[]").find(c) != std::string_view::npos;
}

/// The characters that come before the name of a query or fragment parameter.
bool is_query_mark(char c) {
    return c == '?' || c == '&' || c == ';' || c == '#';
}

/// Characters that no URL holds as they are, so that one ends a URL in a text: white space,
/// control characters and the few that must always be percent-encoded.
bool outside_url(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f ||
           std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
}

/// Characters that end the value of a query or fragment parameter: the next parameter's mark,
/// the fragment, or the end of the line. Everything else belongs to it, white space, quotes and
/// the characters no URL holds as they are ("|", "{", "^", "\\") included: a browser sends them
/// on, percent-encoded, as part of the value. A line break is never part of it, so that a log
/// line keeps its end.
bool ends_param_value(char c) {
    return c == '&' || c == '#' || c == '\n' || c == '\r';
}

/// Characters that end the name of a query or fragment parameter.
bool ends_param_name(char c) {
    return c == '=' || c == ';' || c == '&' || c == '#' || outside_url(c);
}

/// Characters of a bearer token (RFC 6750's b64token).
bool is_token_char(char c) {
    return is_alnum(c) || std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

bool is_auth_scheme(std::string_view word) {
    for (auto scheme : AUTH_SCHEMES) {
        if (iequals(word, scheme)) return true;
    }
    return false;
}

/// Whether a query or fragment parameter of this name carries a secret.
bool is_url_secret_param(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto param : URL_SECRET_PARAMS) {
        if (lower == param) return true;
    }
    for (auto ending : URL_SECRET_ENDINGS) {
        if (lower.ends_with(ending)) return true;
    }
    return is_sensitive_key(name);
}

class Redactor {
  public:
    /// `urls_only`: the URL rules alone (user information, query parameters).
    Redactor(std::string_view text, bool urls_only)
        : s_(text), n_(text.size()), urls_only_(urls_only) {
        out_.reserve(n_);
    }

    std::string run() {
        while (i_ < n_) {
            if (user_info() || (!urls_only_ && bearer()) || url_param() || named_value()) continue;
            out_ += s_[i_++];
        }
        return std::move(out_);
    }

  private:
    /// "://userinfo@": the whole user information goes, since a user name alone can be a
    /// token. It ends at the authority's last "@": a host never holds one.
    bool user_info() {
        if (s_.compare(i_, 3, "://") != 0) return false;
        const std::size_t start = i_ + 3;
        std::size_t end = start;
        while (end < n_ && !ends_authority(s_[end])) ++end;
        const std::size_t at = s_.substr(start, end - start).rfind('@');
        out_ += "://";
        i_ = start;
        if (at == std::string_view::npos || at == 0) return true;
        out_ += REDACTED_VALUE;
        out_ += '@';
        i_ = start + at + 1;
        return true;
    }

    /// "Bearer <token>" anywhere: the token goes.
    bool bearer() {
        if (i_ > 0 && is_name_char(s_[i_ - 1])) return false;
        if (i_ + 7 > n_ || !iequals(s_.substr(i_, 6), "bearer") || s_[i_ + 6] != ' ') return false;
        std::size_t end = i_ + 7;
        while (end < n_ && is_token_char(s_[end])) ++end;
        if (end == i_ + 7 || s_.substr(i_ + 7, end - i_ - 7) == REDACTED_VALUE) return false;
        out_ += s_.substr(i_, 7);
        out_ += REDACTED_VALUE;
        i_ = end;
        return true;
    }

    /// A query or fragment parameter whose name, percent-decoded, carries a secret: its value
    /// goes, up to the next parameter, the fragment or the end of the line, whatever it holds.
    bool url_param() {
        if (i_ == 0 || !is_query_mark(s_[i_ - 1])) return false;
        std::size_t equals = i_;
        while (equals < n_ && !ends_param_name(s_[equals])) ++equals;
        if (equals == i_ || equals == n_ || s_[equals] != '=') return false;
        if (!is_url_secret_param(percent_decoded(s_.substr(i_, equals - i_)))) return false;
        std::size_t to = equals + 1;
        while (to < n_ && !ends_param_value(s_[to])) ++to;
        if (to == equals + 1) return false;
        out_ += s_.substr(i_, equals + 1 - i_);
        out_ += REDACTED_VALUE;
        i_ = to;
        return true;
    }

    /// A name followed by "=" or ":": when the name is sensitive its value goes; otherwise
    /// the name alone is copied, so that a value holding further pairs is still read.
    bool named_value() {
        if (!is_name_char(s_[i_]) || (i_ > 0 && is_name_char(s_[i_ - 1]))) return false;
        std::size_t end = i_;
        while (end < n_ && is_name_char(s_[end])) ++end;
        const std::string_view name = s_.substr(i_, end - i_);
        std::size_t k = end;
        // The closing quote of a quoted name ({"token": ...}).
        if (k < n_ && (s_[k] == '"' || s_[k] == '\'')) ++k;
        const std::size_t before_blanks = k;
        while (k < n_ && is_blank(s_[k])) ++k;
        const bool assigned = k < n_ && (s_[k] == '=' || s_[k] == ':');
        if (!urls_only_ && assigned && is_sensitive_key(name)) {
            // Blanks after the separator belong to it after a colon ("token: x") and in a
            // spaced assignment ("token = x"); "token= x" assigns nothing.
            const bool spaced = s_[k] == ':' || k > before_blanks;
            std::size_t from = k + 1;
            while (spaced && from < n_ && is_blank(s_[from])) ++from;
            std::size_t to = from;
            if (from < n_ && (s_[from] == '"' || s_[from] == '\'')) {
                const char quote = s_[from];
                to = ++from;
                while (to < n_ && s_[to] != quote) to += (s_[to] == '\\' && to + 1 < n_) ? 2 : 1;
                to = std::min(to, n_);
            } else {
                while (to < n_ && !ends_value(s_[to])) ++to;
                if (is_auth_scheme(s_.substr(from, to - from)) && to < n_ && s_[to] == ' ') {
                    std::size_t word = to + 1;
                    while (word < n_ && !ends_value(s_[word])) ++word;
                    if (word > to + 1) to = word;
                }
            }
            if (to > from && s_.substr(from, to - from) != REDACTED_VALUE) {
                out_ += s_.substr(i_, from - i_);
                out_ += REDACTED_VALUE;
                i_ = to;
                return true;
            }
        }
        out_ += name;
        i_ = end;
        return true;
    }

    std::string_view s_;
    std::size_t n_;
    bool urls_only_;
    std::size_t i_ = 0;
    std::string out_;
};

}  // namespace

std::string redact_credentials(std::string_view text) {
    return Redactor(text, false).run();
}

std::string redact_url_credentials(std::string_view text) {
    return Redactor(text, true).run();
}

void redact_credentials(nlohmann::json& value) {
    if (value.is_string()) {
        value = redact_credentials(value.get_ref<const std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) redact_credentials(item);
    }
}

}  // namespace tarnwick
