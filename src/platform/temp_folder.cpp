// The platform-neutral part of fresh private folders: their random names, which entries of a
// Windows folder's access list give another account rights over what the agent puts there, and
// which folder on the way to a Windows temporary folder lets another account replace what is
// below it.
#include "platform/temp_folder.h"

#include <algorithm>

#include "platform/folder_rule.h"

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

std::vector<std::wstring> temp_way_owners(std::wstring_view user_sid) {
    return trusted_folder_owners({std::wstring(user_sid)});
}

std::optional<std::string> temp_way_folder_refusal(const WayFolder& folder,
                                                   const std::vector<std::wstring>& owners) {
    if (folder.reparse_point) return "the folder is a link (reparse point)";
    if (!folder.folder) return "not a folder";
    if (folder.owner.empty() ||
        std::find(owners.begin(), owners.end(), folder.owner) == owners.end())
        return "the folder belongs to another account";
    // What is only passed on gives nothing here; what lies below is looked at in its turn.
    std::optional<std::vector<AccessGrant>> effective = folder.access;
    if (effective) std::erase_if(*effective, [](const AccessGrant& e) { return e.inherit_only; });
    // An entry for the owner stand-ins gives the owner, one of `owners`, or nobody a right.
    if (grants_others(effective, entitled_accounts(owners), TAKE_ENTRIES_RIGHTS))
        return "other accounts may delete or rename what the folder holds";
    return std::nullopt;
}

}  // namespace tarnwick::platform
