// Which account runs the far end of a TCP connection that reached one of the agent's
// listeners from this machine, or a loopback listener the agent may connect to, and whether
// that account is the device's owner: the agent's own account or an administrator of the
// device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarnwick::platform {

/// One end of a TCP connection.
struct TcpEndpoint {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
};

/// An accepted connection as the agent sees it: its own end and the peer's.
struct TcpConnection {
    TcpEndpoint local;
    TcpEndpoint remote;
};

/// Who runs the peer of a connection.
enum class PeerAccount {
    /// The device's owner: the agent's own account or an administrator of the device (POSIX:
    /// the owner of the peer's socket is the agent's effective user or root; Windows: see
    /// windows_peer_is_owner).
    Owner,
    /// Another account, or one that cannot be told from the process that holds the socket.
    Other,
    /// No process holds the peer's socket: the client has closed it already (or is not on this
    /// machine), or the socket tables could not be read.
    Unknown,
};

/// The account of each of `connections`' peers, in their order, at the cost of one look at
/// the system's socket tables for all of them where the system has no query for one
/// connection (Windows); POSIX asks the kernel once per connection. Bounded work, but not for
/// a runtime worker.
std::vector<PeerAccount> peer_accounts(std::span<const TcpConnection> connections);

/// Whether the peer of `connection` runs as the device's owner: false whenever the owner
/// cannot be found (a peer on another machine, a connection already gone, a socket table that
/// cannot be read).
inline bool peer_is_device_owner(const TcpConnection& connection) {
    return peer_accounts(std::span(&connection, 1)).front() == PeerAccount::Owner;
}

/// Who holds the listening sockets that a connection to a loopback address may reach.
enum class ListenerOwner {
    /// No process listens there.
    None,
    /// Every such listener runs as the device's owner (as peer_is_device_owner decides).
    Owner,
    /// At least one runs under another account, or its account cannot be told.
    Other,
};

/// Whose listener counts as the owner's.
enum class ListenerRule {
    /// The device's owner, as peer_is_device_owner decides.
    DeviceOwner,
    /// The device's owner, or (Windows) the user of the active console session, whose desktop
    /// applications (the embedded desktop view's browser) run as that user. POSIX has no
    /// console session: the same as DeviceOwner.
    DeviceOwnerOrConsoleUser,
};

/// Who listens where a connection to `address`:`port` arrives: the listeners of the port
/// that count for the address (listener_counts), read from the system's socket tables without
/// connecting; 127.0.0.1 when no address is given. Bounded work, but not for a runtime worker.
ListenerOwner loopback_listener_owner(
    std::uint16_t port,
    const boost::asio::ip::address& address = boost::asio::ip::address_v4::loopback(),
    ListenerRule rule = ListenerRule::DeviceOwner);

/// The 16 bytes of `address` in IPv6 form (an IPv4 address as its IPv4-mapped form): the
/// form in which socket tables are compared, so that a dual-stack listener's view of an IPv4
/// peer matches the peer's own IPv4 socket.
std::array<unsigned char, 16> ipv6_form(const boost::asio::ip::address& address);

/// The family of an IP socket (not of the address it is bound to: an IPv6 socket may be bound
/// to an IPv4-mapped address).
enum class IpFamily { V4, V6 };

/// What is known of an IPv6 socket's IPV6_V6ONLY option: whether it takes IPv6 connections
/// alone.
enum class V6Only { No, Yes, Unknown };

/// A listening socket as a socket table shows it.
struct ListeningSocket {
    /// The address it is bound to, in IPv6 form (ipv6_form).
    std::array<unsigned char, 16> bound{};
    IpFamily family = IpFamily::V4;
    /// Its IPV6_V6ONLY option; not read for an IPv4 socket.
    V6Only v6only = V6Only::Unknown;
};

/// Whether a listening socket takes the connections made to an address.
enum class Reach { No, Yes, Unknown };

/// Whether `socket` takes the connections made to `target`, as the system picks a listener for
/// an arriving connection. An IPv4 socket takes IPv4 connections to its own address or, bound
/// to 0.0.0.0, to any. An IPv6 socket takes IPv6 connections to its own address or, bound to
/// [::], to any; IPv4 ones to the IPv4 address whose mapped form it is bound to (only a
/// dual-stack socket can be bound there) and, bound to [::], to any while it is dual-stack:
/// not with IPV6_V6ONLY set, Unknown where the option is not known. An IPv4-mapped target
/// stands for its IPv4 address, as the connection made to it is an IPv4 one.
Reach listener_reach(const ListeningSocket& socket, const boost::asio::ip::address& target);

/// Whether a listener counts among those that hold an address, by its reach there: one that
/// takes the connections made to it does, and so does one that may (Unknown). Another
/// account's listener that may be the one reached is thus never connected to, at the cost of
/// refusing an address it may not hold; the owner's one that may be is vouched for as the
/// owner's, since a connection made there reaches no listener that does not count.
inline bool listener_counts(Reach reach) {
    return reach != Reach::No;
}

/// One row of a socket table as the Windows check reads it: both ends, addresses in IPv6 form,
/// the id of the process that made the socket (0 when the table names none, as for a
/// connection closed and waiting out its time), and when the socket was made, in the system
/// clock's 100-nanosecond ticks since 1601 (none when the table does not say).
struct SocketTableRow {
    std::array<unsigned char, 16> local{};
    std::uint16_t local_port = 0;
    std::array<unsigned char, 16> remote{};
    std::uint16_t remote_port = 0;
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> created;
    /// The table the row is in: the IPv4 or the IPv6 one.
    IpFamily table = IpFamily::V4;
};

/// The listener rows of the Windows TCP tables (both families, as SocketTableRow reads them)
/// that count for `address`:`port` (listener_counts), as indices into `rows`. An IPv6 socket
/// there is IPv6-only unless made dual-stack (IPV6_V6ONLY is on by default), and a dual-stack
/// one has an endpoint in each table: its IPv4 reach is its IPv4 table row's. So an IPv4
/// address counts the IPv4 table's rows alone, and an IPv6 table row bound to [::] reaches
/// IPv6 addresses only.
std::vector<std::size_t> windows_listener_rows(std::span<const SocketTableRow> rows,
                                               std::uint16_t port,
                                               const boost::asio::ip::address& address);

/// Whether the process that now has the id a socket table names as a socket's maker may be
/// that maker: it started no later than the socket was made. The id of a maker that has exited
/// may have gone to a process started since, which must not be taken for the socket's owner.
/// Both times in the system clock's 100-nanosecond ticks since 1601; the clock moves in ticks
/// of up to some milliseconds, so a process that makes a socket at once may bear the same time
/// as it. An unknown time on either side (none) is never a match.
bool socket_created_after_process(std::optional<std::uint64_t> socket_created,
                                  std::optional<std::uint64_t> process_started);

/// For each of `connections`, in their order, the index in `rows` of the peer's socket: the
/// row that names a process and whose own end is the connection's remote end and whose far end
/// is the connection's local end. None when no row is, when more than one is, and for a
/// connection without both ports or without a peer address.
std::vector<std::optional<std::size_t>> peer_socket_rows(std::span<const TcpConnection> connections,
                                                         std::span<const SocketTableRow> rows);

/// A group's attributes in a Windows token: the group is enabled (SE_GROUP_ENABLED); it is
/// kept only to deny access, as in an administrator's token before elevation
/// (SE_GROUP_USE_FOR_DENY_ONLY).
inline constexpr std::uint32_t TOKEN_GROUP_ENABLED = 0x4;
inline constexpr std::uint32_t TOKEN_GROUP_USE_FOR_DENY_ONLY = 0x10;

/// The integrity level from which a Windows token can be its user's or an administrator's as
/// the owner: medium, at which a user's own programs run (SECURITY_MANDATORY_MEDIUM_RID, the
/// relative id of the token's mandatory label). Low stands for a sandbox.
inline constexpr std::uint32_t TOKEN_INTEGRITY_MEDIUM = 0x2000;

/// What the Windows owner decision reads of the peer's process and of the agent.
struct WindowsPeerFacts {
    /// The user SID of the peer process's token, as text ("S-1-5-21-…").
    std::string peer_user_sid;
    /// The peer process runs as LocalSystem.
    bool peer_is_local_system = false;
    /// The attributes of BUILTIN\Administrators in the peer's token; none when the token
    /// does not hold the group.
    std::optional<std::uint32_t> peer_administrators_attributes;
    /// The user SID of the agent's own token, as text.
    std::string agent_user_sid;
    /// The integrity level of the peer's token, the relative id of its mandatory label
    /// (0x1000 low, 0x2000 medium, 0x3000 high, 0x4000 system); none when it cannot be read.
    std::optional<std::uint32_t> peer_integrity;
    /// The peer's token is an AppContainer's (TokenIsAppContainer).
    bool peer_in_app_container = false;
    /// The peer's token is restricted: it holds restricting SIDs (IsTokenRestricted), as a
    /// sandboxed program's does.
    bool peer_restricted = false;
    /// The user SID of the active console session's user, as text; empty when nobody is
    /// logged on at the console or the rule does not ask.
    std::string console_user_sid = {};
};

/// The Windows owner decision: the peer's token is at medium integrity or above, neither an
/// AppContainer's nor restricted (a sandboxed program of the owner is not the owner), and the
/// peer runs as the agent's own user, as LocalSystem, or holds BUILTIN\Administrators enabled
/// or deny-only (an administrator before elevation counts, since the account can elevate).
/// Under ListenerRule::DeviceOwnerOrConsoleUser the console session's user counts too, on the
/// same terms of integrity, AppContainer and restriction.
bool windows_peer_is_owner(const WindowsPeerFacts& facts,
                           ListenerRule rule = ListenerRule::DeviceOwner);

}  // namespace tarnwick::platform
