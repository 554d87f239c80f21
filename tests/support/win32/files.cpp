// Windows file-system facts for tests.
#include "support/files.h"

#include "support/win32/junction.h"

namespace tarnwick::test {

const char* null_device() {
    return "NUL";
}

std::optional<bool> owner_only_access(const std::filesystem::path&) {
    return std::nullopt;
}

bool make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    return make_junction(link, target);
}

std::optional<std::filesystem::path> second_volume(const std::filesystem::path&) {
    // The tests run in one prefix whose drives are folders of one file system.
    return std::nullopt;
}

}  // namespace tarnwick::test
