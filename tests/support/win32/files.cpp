// Windows file-system facts for tests: the entries of access lists, the null device, another
// account's ownership.
#include "support/files.h"

#include "support/win32/access_entries.h"
#include "support/win32/another_owner.h"
#include "support/win32/junction.h"

namespace tarnwick::test {

const char* null_device() {
    return "NUL";
}

std::optional<bool> owner_only_access(const std::filesystem::path& path) {
    // Wine keeps no administrators' entry and no protection in a list it stores; who is let in
    // is what it keeps.
    for (const AccessEntry& entry : entries_of(path)) {
        if (entry.type == ACCESS_ALLOWED_ACE_TYPE && entry.rights != 0 &&
            entry.account != accounts::SYSTEM && entry.account != accounts::ADMINISTRATORS &&
            entry.account != own_account())
            return false;
    }
    return true;
}

bool make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    return make_junction(link, target);
}

bool make_file_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    // Wine reports success without making anything.
    std::error_code ec;
    return ::CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
           std::filesystem::is_symlink(link, ec);
}

::testing::AssertionResult own_by_another_account(const std::filesystem::path& path) {
    return give_to_another_account(path);
}

std::optional<std::filesystem::path> second_volume(const std::filesystem::path&) {
    // The tests run in one prefix whose drives are folders of one file system.
    return std::nullopt;
}

}  // namespace tarnwick::test
