// POSIX sockets: shutdown(2), and poll(2) for a peer's end.
#include "platform/socket.h"

#include <poll.h>
#include <sys/socket.h>

namespace tarnwick::platform {

void shutdown_socket(std::intptr_t socket) {
    (void)::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

bool peer_has_closed(std::intptr_t socket) {
    pollfd watched{static_cast<int>(socket), POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace tarnwick::platform
