// POSIX descriptors: RLIMIT_NOFILE, and a spare descriptor on /dev/null.
#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace {

std::mutex spare_mutex;
unique_fd spare;  // guarded by spare_mutex

// The caller holds spare_mutex.
void take_spare() {
    if (!spare) spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

std::optional<std::uint64_t> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // The kernel's own ceiling (nr_open) may lie below an unlimited hard limit: the soft
        // limit then stays where it was.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

void keep_spare_descriptor() {
    std::lock_guard lock(spare_mutex);
    take_spare();
}

bool out_of_descriptors(const std::error_code& error) {
    return error == std::errc::too_many_files_open ||
           error == std::errc::too_many_files_open_in_system;
}

bool drop_waiting_connection(std::intptr_t listener) {
    std::lock_guard lock(spare_mutex);
    if (!spare) {
        take_spare();
        return false;
    }
    spare.reset();
    // Closed before the spare is taken again: the spare takes the descriptor it had.
    const bool dropped =
        unique_fd(::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC)).get() >= 0;
    take_spare();
    return dropped;
}

}  // namespace tarnwick::platform
