// The kernel's TCP socket tables (the text of /proc/net/tcp and /proc/net/tcp6): the owner of
// one socket, found by both of its endpoints, and the owners of the listeners a connection may
// reach.
#pragma once

#include <istream>
#include <optional>
#include <vector>

#include <sys/types.h>

#include "platform/peer_account.h"

namespace tarnwick::platform::posix {

/// The owner uid of the socket in `table` whose own end is `own` and whose far end is `far`
/// (an IPv4 end matches its IPv4-mapped IPv6 form). Only a socket that a process holds
/// counts: a row without an inode (a connection in TIME-WAIT, or one that no process holds
/// any more) has no owner. None when no row matches.
std::optional<uid_t> socket_owner_in_table(std::istream& table, const TcpEndpoint& own,
                                           const TcpEndpoint& far);

/// The owners of the listening sockets in `table` that count for `address`:`port`
/// (listener_counts); sockets that no process holds are left out. The tables do not show
/// whether an IPv6 socket is IPv6-only, so an IPv6 wildcard ([::]) counts for every IPv4
/// address too: whether it takes IPv4 connections cannot be told.
std::vector<uid_t> listener_owners_in_table(std::istream& table, std::uint16_t port,
                                            const boost::asio::ip::address& address);

}  // namespace tarnwick::platform::posix
