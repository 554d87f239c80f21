// POSIX access hardening: owner read and write only.
#include <sys/stat.h>

#include <cerrno>

#include "platform/acl.h"

namespace tarnwick::platform {

Result<void> harden_file_access(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) return fail(Error::from_errno(errno));
    return {};
}

}  // namespace tarnwick::platform
