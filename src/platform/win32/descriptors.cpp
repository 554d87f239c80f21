// Win32 descriptors: a process has no limit of open handles to raise or to run into, so there
// is nothing to keep spare; the system's own shortage of socket resources is told apart.
#include "platform/descriptors.h"

#include <winsock2.h>

namespace tarnwick::platform {

std::optional<std::uint64_t> raise_descriptor_limit() {
    return std::nullopt;
}

std::optional<std::uint64_t> descriptor_limit() {
    return std::nullopt;
}

void keep_spare_descriptor() {}

bool out_of_descriptors(const std::error_code& error) {
    return error.category() == std::system_category() &&
           (error.value() == WSAEMFILE || error.value() == WSAENOBUFS);
}

bool drop_waiting_connection(std::intptr_t) {
    return false;
}

}  // namespace tarnwick::platform
