// Ending a network connection from outside the code that reads it: a library that waits on
// its own socket (libssh) is released by shutting the socket down from another thread. And
// whether the peer of a connection has gone, asked without reading or waiting.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

/// Shuts both directions of the connected socket `socket` (a file descriptor on POSIX, a
/// SOCKET on Windows) down without closing it: a wait on it in any thread ends, and the peer
/// sees the connection end. Errors are ignored.
void shutdown_socket(std::intptr_t socket);

/// Whether the peer of the connected socket `socket` has closed its side (its end of the
/// stream has arrived, or the connection was reset), asked at once without taking any byte
/// that is still to be read. False while the peer may still send or read.
bool peer_has_closed(std::intptr_t socket);

}  // namespace tarnwick::platform
