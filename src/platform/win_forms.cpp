// Parsers and argument builders of the Windows programs.
#include "platform/win_forms.h"

#include <cctype>

namespace tarnwick::platform {

namespace {
// isspace is undefined for negative values, hence the casts to unsigned char. The result is a view
// into the caller's text.
std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}
}  // namespace

std::optional<std::string> parse_reg_query_value(std::string_view output, std::string_view name) {
    constexpr std::string_view kType = "REG_SZ";
    while (!output.empty()) {
        auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        // The line is taken off before any test, so `continue` always moves on. A last line
        // without a line feed empties `output` and ends the loop.
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find(name) == std::string_view::npos) continue;
        auto at = line.find(kType);
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view rest = line.substr(at + kType.size());
        // A line "Name    REG_SZ    abc" leaves "abc" after the trim; a second REG_SZ and what
        // follows it are cut off.
        if (auto second = rest.find(kType); second != std::string_view::npos) {
            rest = rest.substr(0, second);
        }
        rest = trim_ws(rest);
        if (rest.empty()) return std::nullopt;
        return std::string(rest);
    }
    return std::nullopt;
}

std::vector<std::string> icacls_hardening_args(const std::string& path) {
    // /inheritance:r drops the inherited entries and /grant:r replaces earlier explicit grants to
    // these accounts. SIDs are used because account names differ between Windows languages.
    return {path, "/inheritance:r", "/grant:r", "*S-1-5-18:(R,W)", "*S-1-5-32-544:(R,W)"};
}

std::string escape_powershell_single_quotes(std::string_view text) {
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            out += "''";
            continue;
        }
        // The length test comes first so that a sequence cut off at the end of the text is not
        // read past; its bytes are copied as they are.
        if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
            static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
            static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
            const std::string_view quote = text.substr(i, 3);
            out += quote;
            out += quote;
            // Skips two bytes of the quote; the loop's own step skips the third.
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string powershell_single_quoted(std::string_view text) {
    // Built by appending: g++ 12 warns falsely (-Wrestrict) on "'" + string + "'" when it
    // optimises.
    std::string out = "'";
    // The text it's becomes 'it''s'.
    out += escape_powershell_single_quotes(text);
    out += '\'';
    return out;
}

}  // namespace tarnwick::platform
