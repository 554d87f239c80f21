// POSIX temporary folder and private folders: mode 0700, owned by the effective user, never
// reached through a symbolic link.
#include "platform/temp_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/own_folder.h"
#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace {
constexpr mode_t PRIVATE_MODE = S_IRWXU;
}  // namespace

extern const bool LOCAL_SOCKETS_IN_TEMP_FOLDER = true;

namespace posix {

Result<unique_fd> open_folder_itself(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link in the last component.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    const int err = errno;
    // Linux answers a link to a folder with ENOTDIR, others with ELOOP.
    struct stat link {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode))
        return fail("the folder is a symbolic link", ErrorKind::InvalidInput);
    if (err == ENOTDIR) return fail("not a folder", ErrorKind::InvalidInput);
    return fail(Error::from_errno(err));
}

}  // namespace posix

std::filesystem::path temp_folder() {
    std::error_code ec;
    auto path = std::filesystem::temp_directory_path(ec);
    return ec ? system_temp_folder() : path;
}

std::filesystem::path system_temp_folder() { return "/tmp"; }

Result<void> ensure_private_folder(const std::filesystem::path& path, ExistingFolder existing) {
    const bool created = ::mkdir(path.c_str(), PRIVATE_MODE) == 0;
    if (!created && errno != EEXIST) return fail(Error::from_errno(errno));
    // Every check goes through one descriptor, so what is checked is what gets restricted.
    auto fd = posix::open_folder_itself(path);
    if (!fd) return fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(Error::from_errno(errno));
    if (st.st_uid != ::geteuid())
        return fail("the folder belongs to another account", ErrorKind::PermissionDenied);
    // mkdir's mode passed through the umask, and an older folder may have been opened up.
    const bool restrict = created || existing == ExistingFolder::Restrict;
    if (restrict && (st.st_mode & 07777) != PRIVATE_MODE && ::fchmod(fd->get(), PRIVATE_MODE) != 0)
        return fail(Error::from_errno(errno));
    return {};
}

}  // namespace tarnwick::platform
