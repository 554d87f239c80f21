// POSIX file-system facts for tests: the mode bits, /dev/shm as the second volume, and the
// account 65534 as another account.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/files.h"

namespace tarnwick::test {

const char* null_device() {
    return "/dev/null";
}

std::optional<bool> owner_only_access(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return (st.st_mode & 0777) == 0600;
}

bool make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::create_directory_symlink(target, link, ec);
    return !ec;
}

bool make_file_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    return !ec;
}

::testing::AssertionResult own_by_another_account(const std::filesystem::path& path) {
    if (::lchown(path.c_str(), 65534, 65534) != 0)
        return ::testing::AssertionFailure() << "lchown " << path << ": " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

std::optional<std::filesystem::path> second_volume(const std::filesystem::path& here) {
    const std::filesystem::path shm = "/dev/shm";
    struct stat a {
    }, b{};
    if (::stat(shm.c_str(), &b) != 0 || ::stat(here.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        return std::nullopt;
    return shm;
}

}  // namespace tarnwick::test
