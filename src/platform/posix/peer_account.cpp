// POSIX peer account check: the owner of the peer's socket, from the kernel's TCP socket
// tables, is the agent's effective user or root.
#include "platform/peer_account.h"

#include <unistd.h>

#include <fstream>

#include "platform/posix/socket_table.h"

namespace tarnwick::platform {

bool peer_is_device_owner(const TcpConnection& connection) {
    if (connection.local.port == 0 || connection.remote.port == 0 ||
        connection.remote.address.is_unspecified())
        return false;
    for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(name);
        if (!table) continue;
        // The peer's socket has the agent's remote end as its own and the agent's end as its
        // far end; matching both keeps the agent's own socket of the connection out.
        const auto uid = posix::socket_owner_in_table(table, connection.remote, connection.local);
        if (uid) return *uid == ::geteuid() || *uid == 0;
    }
    return false;
}

}  // namespace tarnwick::platform
