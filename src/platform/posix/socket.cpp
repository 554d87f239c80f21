// POSIX sockets: shutdown(2).
#include "platform/socket.h"

#include <sys/socket.h>

namespace tarnwick::platform {

void shutdown_socket(std::intptr_t socket) {
    (void)::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace tarnwick::platform
