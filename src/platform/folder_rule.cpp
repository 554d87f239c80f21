// The decision whether another account may change a Windows folder, from what was read of it.
#include "platform/folder_rule.h"

#include <algorithm>

namespace tarnwick::platform {

namespace {

constexpr std::wstring_view LOCAL_SYSTEM = L"S-1-5-18";
constexpr std::wstring_view ADMINISTRATORS = L"S-1-5-32-544";
constexpr std::wstring_view CREATOR_OWNER = L"S-1-3-0";
constexpr std::wstring_view OWNER_RIGHTS = L"S-1-3-4";

}  // namespace

std::vector<std::wstring> trusted_folder_owners(const std::vector<std::wstring>& own) {
    std::vector<std::wstring> trusted{std::wstring(LOCAL_SYSTEM), std::wstring(ADMINISTRATORS),
                                      std::wstring(TRUSTED_INSTALLER_SID)};
    for (const auto& account : own)
        if (!account.empty() && std::find(trusted.begin(), trusted.end(), account) == trusted.end())
            trusted.push_back(account);
    return trusted;
}

std::vector<std::wstring> entitled_accounts(const std::vector<std::wstring>& trusted) {
    std::vector<std::wstring> entitled = trusted;
    entitled.emplace_back(CREATOR_OWNER);
    entitled.emplace_back(OWNER_RIGHTS);
    return entitled;
}

std::optional<ForeignChange> foreign_change(const FolderSecurity& folder,
                                            const std::vector<std::wstring>& trusted) {
    if (folder.reparse_point) return ForeignChange::ReparsePoint;
    if (!folder.folder) return ForeignChange::NotFolder;
    if (folder.owner.empty() ||
        std::find(trusted.begin(), trusted.end(), folder.owner) == trusted.end())
        return ForeignChange::Owner;
    if (grants_others(folder.access, entitled_accounts(trusted), CHANGE_RIGHTS))
        return ForeignChange::Access;
    return std::nullopt;
}

std::string_view foreign_change_text(ForeignChange why) {
    switch (why) {
        case ForeignChange::ReparsePoint:
            return "the folder is a link (reparse point)";
        case ForeignChange::NotFolder:
            return "not a folder";
        case ForeignChange::Owner:
            return "the folder belongs to another account";
        case ForeignChange::Access:
            return "other accounts may add, change or delete in the folder";
    }
    return "";
}

}  // namespace tarnwick::platform
