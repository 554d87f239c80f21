/*
 * Lower-cases the ASCII letters A to Z and copies all other bytes unchanged.
 */
#pragma once
#include <string>
#include <string_view>
namespace tarnwick {
inline std::string to_lower_unicode(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
}  // namespace tarnwick
