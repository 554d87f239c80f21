// Ending a network connection from outside the code that reads it: a library that waits on
// its own socket (libssh) is released by shutting the socket down from another thread.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

/// Shuts both directions of the connected socket `socket` (a file descriptor on POSIX, a
/// SOCKET on Windows) down without closing it: a wait on it in any thread ends, and the peer
/// sees the connection end. Errors are ignored.
void shutdown_socket(std::intptr_t socket);

}  // namespace tarnwick::platform
