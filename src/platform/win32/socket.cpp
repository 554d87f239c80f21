// Win32 sockets: shutdown on a SOCKET.
#include "platform/socket.h"

#include <winsock2.h>

namespace tarnwick::platform {

void shutdown_socket(std::intptr_t socket) {
    (void)::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

}  // namespace tarnwick::platform
