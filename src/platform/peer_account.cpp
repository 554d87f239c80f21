// The platform-neutral pieces of the peer account check: the address form socket tables are
// compared in, which listeners a connection reaches (and which rows of the Windows tables),
// which row of a socket table is a connection's peer and whether the process of its id made
// it, and the Windows owner decision as a function of plain facts.
#include "platform/peer_account.h"

#include <algorithm>
#include <map>

namespace tarnwick::platform {

std::array<unsigned char, 16> ipv6_form(const boost::asio::ip::address& address) {
    namespace ip = boost::asio::ip;
    if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
    return address.to_v6().to_bytes();
}

Reach listener_reach(const ListeningSocket& socket, const boost::asio::ip::address& target) {
    namespace ip = boost::asio::ip;
    static const std::array<unsigned char, 16> any_v6{};
    static const auto any_v4 = ipv6_form(ip::address_v4::any());
    const bool v4_target = target.is_v4() || target.to_v6().is_v4_mapped();
    const auto wanted = ipv6_form(target);
    const auto yes_if = [](bool reached) { return reached ? Reach::Yes : Reach::No; };
    if (socket.family == IpFamily::V4)
        return yes_if(v4_target && (socket.bound == wanted || socket.bound == any_v4));
    if (!v4_target) return yes_if(socket.bound == wanted || socket.bound == any_v6);
    // A socket bound to a mapped address takes IPv4 whatever its option is said to be: the
    // system binds an IPv6-only socket to no such address.
    if (socket.bound == wanted || socket.bound == any_v4) return Reach::Yes;
    if (socket.bound != any_v6) return Reach::No;
    switch (socket.v6only) {
        case V6Only::No:
            return Reach::Yes;
        case V6Only::Yes:
            return Reach::No;
        case V6Only::Unknown:
            break;
    }
    return Reach::Unknown;
}

std::vector<std::size_t> windows_listener_rows(std::span<const SocketTableRow> rows,
                                               std::uint16_t port,
                                               const boost::asio::ip::address& address) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SocketTableRow& row = rows[i];
        if (row.local_port != port) continue;
        // An IPv6 table row stands for the socket's IPv6 endpoint alone, as an IPv6-only
        // socket's: a dual-stack socket's IPv4 reach is its row in the IPv4 table.
        const ListeningSocket socket{row.local, row.table, V6Only::Yes};
        if (listener_counts(listener_reach(socket, address))) found.push_back(i);
    }
    return found;
}

namespace {

/// Both ends of a socket, as bytes compared in one go: local address and port, remote address
/// and port.
using SocketEnds = std::array<unsigned char, 36>;

SocketEnds socket_ends(const std::array<unsigned char, 16>& local, std::uint16_t local_port,
                       const std::array<unsigned char, 16>& remote, std::uint16_t remote_port) {
    SocketEnds ends{};
    auto out = std::copy(local.begin(), local.end(), ends.begin());
    *out++ = static_cast<unsigned char>(local_port >> 8);
    *out++ = static_cast<unsigned char>(local_port & 0xFF);
    out = std::copy(remote.begin(), remote.end(), out);
    *out++ = static_cast<unsigned char>(remote_port >> 8);
    *out = static_cast<unsigned char>(remote_port & 0xFF);
    return ends;
}

}  // namespace

std::vector<std::optional<std::size_t>> peer_socket_rows(std::span<const TcpConnection> connections,
                                                         std::span<const SocketTableRow> rows) {
    std::vector<std::optional<std::size_t>> found(connections.size());
    // The ends of each peer's socket, looked up as the table is read once: the cost stays one
    // pass over the table however many connections are asked about.
    std::multimap<SocketEnds, std::size_t> wanted;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const TcpConnection& c = connections[i];
        if (c.local.port == 0 || c.remote.port == 0 || c.remote.address.is_unspecified()) continue;
        wanted.emplace(socket_ends(ipv6_form(c.remote.address), c.remote.port,
                                   ipv6_form(c.local.address), c.local.port),
                       i);
    }
    std::vector<bool> ambiguous(connections.size());
    for (std::size_t r = 0; r < rows.size() && !wanted.empty(); ++r) {
        const SocketTableRow& row = rows[r];
        if (row.pid == 0) continue;
        const auto [first, last] =
            wanted.equal_range(socket_ends(row.local, row.local_port, row.remote, row.remote_port));
        for (auto it = first; it != last; ++it) {
            if (found[it->second]) ambiguous[it->second] = true;
            found[it->second] = r;
        }
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (ambiguous[i]) found[i].reset();
    }
    return found;
}

bool socket_created_after_process(std::optional<std::uint64_t> socket_created,
                                  std::optional<std::uint64_t> process_started) {
    return socket_created && process_started && *process_started <= *socket_created;
}

bool windows_peer_is_owner(const WindowsPeerFacts& facts, ListenerRule rule) {
    if (!facts.peer_integrity || *facts.peer_integrity < TOKEN_INTEGRITY_MEDIUM) return false;
    if (facts.peer_in_app_container || facts.peer_restricted) return false;
    if (facts.peer_is_local_system) return true;
    const auto is_peer = [&](const std::string& sid) {
        return !sid.empty() && sid == facts.peer_user_sid;
    };
    if (is_peer(facts.agent_user_sid)) return true;
    const auto admins = facts.peer_administrators_attributes;
    if (admins && (*admins & (TOKEN_GROUP_ENABLED | TOKEN_GROUP_USE_FOR_DENY_ONLY)) != 0)
        return true;
    return rule == ListenerRule::DeviceOwnerOrConsoleUser && is_peer(facts.console_user_sid);
}

}  // namespace tarnwick::platform
