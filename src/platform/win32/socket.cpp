// Win32 sockets: shutdown on a SOCKET, and WSAPoll for a peer's end.
#include "platform/socket.h"

#include <winsock2.h>

namespace tarnwick::platform {

void shutdown_socket(std::intptr_t socket) {
    (void)::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

bool peer_has_closed(std::intptr_t socket) {
    const auto handle = static_cast<SOCKET>(socket);
    WSAPOLLFD watched{handle, POLLRDNORM, 0};
    if (::WSAPoll(&watched, 1, 0) != 1) return false;
    if ((watched.revents & (POLLHUP | POLLERR)) != 0) return true;
    // Readable with nothing to read: the peer's end of the stream.
    u_long waiting = 0;
    return (watched.revents & POLLRDNORM) != 0 && ::ioctlsocket(handle, FIONREAD, &waiting) == 0 &&
           waiting == 0;
}

}  // namespace tarnwick::platform
