// The kernel's socket diagnostics (a netlink query): the owner of one TCP socket found by both
// of its ends, and the owners of the listeners of a port that an address's connections reach. One
// query answers for one socket, whatever else the machine has open, and sees the socket tables as
// they are at that moment.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/peer_account.h"

namespace tarnwick::platform::posix {

/// The owner uid of the TCP socket whose own end is `own` and whose far end is `far`. Only a
/// socket that a process holds counts (one in TIME-WAIT, or one its process closed, has no
/// owner): none when there is no such socket. The error is an errno value when the kernel
/// could not be asked (no socket diagnostics, out of descriptors).
std::expected<std::optional<uid_t>, int> diag_socket_owner(const TcpEndpoint& own,
                                                           const TcpEndpoint& far);

/// The owners of the listening TCP sockets, of both families, that count for `address`:`port`
/// (listener_counts; the kernel tells whether an IPv6 socket is IPv6-only); sockets that no
/// process holds are left out. The error is an errno value when the kernel could not be asked.
std::expected<std::vector<uid_t>, int> diag_listener_owners(
    std::uint16_t port, const boost::asio::ip::address& address);

/// An IPv6 socket's IPV6_V6ONLY option as the netlink attributes that follow the inet_diag_msg
/// of its diagnostics reply carry it (INET_DIAG_SKV6ONLY, one byte); Unknown when they hold
/// none (a kernel that does not report it) or do not parse.
V6Only diag_v6only(std::span<const unsigned char> attributes);

}  // namespace tarnwick::platform::posix
