// POSIX instance lock: flock on a descriptor of its own. The lock belongs to that open file,
// so it ends when the descriptor is closed or the process dies; the descriptor is closed on
// exec, so no child carries the lock on.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::platform {

void InstanceLock::release() noexcept {
    if (handle_ == INVALID) return;
    ::close(static_cast<int>(handle_));
    handle_ = INVALID;
}

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::from_errno(errno));
    InstanceLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
        return fail(Error::from_errno(errno));
    }
    return std::optional<InstanceLock>(std::move(lock));
}

}  // namespace tarnwick::platform
