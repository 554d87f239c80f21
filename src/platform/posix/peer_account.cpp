// POSIX peer account check: the owner of the peer's socket, or of a loopback port's listeners,
// is the agent's effective user or root. The kernel is asked through socket diagnostics, for
// the one socket concerned; where those are missing, the text tables under /proc are read.
#include "platform/peer_account.h"

#include <unistd.h>

#include <fstream>

#include "platform/posix/sock_diag.h"
#include "platform/posix/socket_table.h"

namespace tarnwick::platform {

namespace {

bool owner_uid(uid_t uid) {
    return uid == ::geteuid() || uid == 0;
}

constexpr const char* TCP_TABLES[] = {"/proc/net/tcp", "/proc/net/tcp6"};

// Socket diagnostics missing from the kernel (or refused to it): the tables are read instead.
bool diag_missing(int error) {
    return error == EPROTONOSUPPORT || error == EAFNOSUPPORT || error == EOPNOTSUPP ||
           error == EACCES || error == EPERM;
}

std::optional<uid_t> socket_owner_from_tables(const TcpConnection& connection) {
    for (const char* name : TCP_TABLES) {
        std::ifstream table(name);
        if (!table) continue;
        // The peer's socket has the agent's remote end as its own and the agent's end as its
        // far end; matching both keeps the agent's own socket of the connection out.
        const auto uid = posix::socket_owner_in_table(table, connection.remote, connection.local);
        if (uid) return uid;
    }
    return std::nullopt;
}

std::vector<uid_t> listener_owners_from_tables(std::uint16_t port,
                                               const boost::asio::ip::address& address) {
    std::vector<uid_t> owners;
    for (const char* name : TCP_TABLES) {
        std::ifstream table(name);
        if (!table) continue;
        const auto found = posix::listener_owners_in_table(table, port, address);
        owners.insert(owners.end(), found.begin(), found.end());
    }
    return owners;
}

}  // namespace

namespace {

PeerAccount peer_account(const TcpConnection& connection) {
    if (connection.local.port == 0 || connection.remote.port == 0 ||
        connection.remote.address.is_unspecified())
        return PeerAccount::Unknown;
    std::optional<uid_t> uid;
    if (const auto asked = posix::diag_socket_owner(connection.remote, connection.local))
        uid = *asked;
    else if (diag_missing(asked.error()))
        uid = socket_owner_from_tables(connection);
    if (!uid) return PeerAccount::Unknown;
    return owner_uid(*uid) ? PeerAccount::Owner : PeerAccount::Other;
}

}  // namespace

std::vector<PeerAccount> peer_accounts(std::span<const TcpConnection> connections) {
    std::vector<PeerAccount> accounts;
    accounts.reserve(connections.size());
    for (const TcpConnection& connection : connections)
        accounts.push_back(peer_account(connection));
    return accounts;
}

ListenerOwner loopback_listener_owner(std::uint16_t port, const boost::asio::ip::address& address,
                                      ListenerRule /*rule: no console session here*/) {
    auto asked = posix::diag_listener_owners(port, address);
    if (!asked && !diag_missing(asked.error())) return ListenerOwner::Other;
    // The text tables do not tell an IPv6-only wildcard from a dual-stack one: without the
    // kernel's answer, another account's [::] refuses every IPv4 address of the port too.
    const std::vector<uid_t> owners =
        asked ? std::move(*asked) : listener_owners_from_tables(port, address);
    if (owners.empty()) return ListenerOwner::None;
    for (const uid_t uid : owners)
        if (!owner_uid(uid)) return ListenerOwner::Other;
    return ListenerOwner::Owner;
}

}  // namespace tarnwick::platform
