// POSIX peer account check: the owner of the peer's socket, or of a loopback port's listeners,
// from the kernel's TCP socket tables, is the agent's effective user or root.
#include "platform/peer_account.h"

#include <unistd.h>

#include <fstream>

#include "platform/posix/socket_table.h"

namespace tarnwick::platform {

namespace {

bool owner_uid(uid_t uid) {
    return uid == ::geteuid() || uid == 0;
}

constexpr const char* TCP_TABLES[] = {"/proc/net/tcp", "/proc/net/tcp6"};

}  // namespace

bool peer_is_device_owner(const TcpConnection& connection) {
    if (connection.local.port == 0 || connection.remote.port == 0 ||
        connection.remote.address.is_unspecified())
        return false;
    for (const char* name : TCP_TABLES) {
        std::ifstream table(name);
        if (!table) continue;
        // The peer's socket has the agent's remote end as its own and the agent's end as its
        // far end; matching both keeps the agent's own socket of the connection out.
        const auto uid = posix::socket_owner_in_table(table, connection.remote, connection.local);
        if (uid) return owner_uid(*uid);
    }
    return false;
}

ListenerOwner loopback_listener_owner(std::uint16_t port, const boost::asio::ip::address& address,
                                      ListenerRule rule) {
    (void)rule;
    bool any = false;
    for (const char* name : TCP_TABLES) {
        std::ifstream table(name);
        if (!table) continue;
        for (const uid_t uid : posix::listener_owners_in_table(table, port, address)) {
            if (!owner_uid(uid)) return ListenerOwner::Other;
            any = true;
        }
    }
    return any ? ListenerOwner::Owner : ListenerOwner::None;
}

std::vector<bool> peers_are_device_owner(std::span<const TcpConnection> connections) {
    std::vector<bool> owners;
    owners.reserve(connections.size());
    for (const TcpConnection& connection : connections)
        owners.push_back(peer_is_device_owner(connection));
    return owners;
}

}  // namespace tarnwick::platform
