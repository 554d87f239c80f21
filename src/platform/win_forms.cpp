// Parsers and argument builders of the Windows programs.
#include "platform/win_forms.h"

#include <cctype>

namespace tarnwick::platform {

namespace {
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
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find(name) == std::string_view::npos) continue;
        auto at = line.find(kType);
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view rest = line.substr(at + kType.size());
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
    return {path, "/inheritance:r", "/grant:r", "*S-1-5-18:(R,W)", "*S-1-5-32-544:(R,W)"};
}

}  // namespace tarnwick::platform
