// The platform-neutral part of fresh private folders: their random names, and which entries of
// a Windows folder's access list give another account rights over what the agent puts there.
#include "platform/temp_folder.h"

#include <algorithm>

namespace tarnwick::platform {

std::string fresh_folder_name(std::string_view prefix, std::span<const unsigned char> random) {
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string name(prefix);
    for (std::size_t i = 0; i < random.size() && i < FRESH_NAME_RANDOM_CHARS / 2; ++i) {
        name += DIGITS[random[i] >> 4];
        name += DIGITS[random[i] & 0x0f];
    }
    return name;
}

bool grants_others(const std::optional<std::vector<AccessGrant>>& list,
                   const std::vector<std::wstring>& owners, std::uint32_t rights) {
    if (!list) return true;
    return std::any_of(list->begin(), list->end(), [&](const AccessGrant& entry) {
        return entry.allows && (entry.rights & rights) != 0 &&
               std::find(owners.begin(), owners.end(), entry.account) == owners.end();
    });
}

}  // namespace tarnwick::platform
