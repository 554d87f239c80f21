// The owner-check lane: the one thread on which the agent asks the system who runs the peer of
// a connection, or who listens on a loopback port. Its queue holds a check for every
// connection that may be waiting for one: each connection that has proven nothing has its
// place in the connection budget (connection_budget.h) and asks at most one check at a time,
// so a flood of connections by any account, however fast, finds the lane with room, and a
// connection the budget closes to make room takes its check back out. The owner's own
// connections are therefore never answered busy; a check costs a small constant, and never
// holds up the blocking pool or the owner's own calls. Checks that are pending together are
// answered together (one look at the socket tables for all of them where the system has no
// query for one connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.h"
#include "platform/peer_account.h"

namespace tarnwick {

/// Peer checks the lane holds beyond the connection budget's size: those of connections that
/// have proven themselves already (the owner's, asking for the panel page again).
inline constexpr std::size_t OWNER_CHECKS_BEYOND_BUDGET = 64;

/// Peer checks waiting on the process's lane at most (the process's connection budget and
/// OWNER_CHECKS_BEYOND_BUDGET); one more is answered busy at once.
std::size_t owner_checks_pending_max();

/// What the lane says of a connection's peer.
enum class OwnerVerdict {
    /// The peer runs as the device's owner.
    Owner,
    /// It does not, or it cannot be told.
    NotOwner,
    /// The client has gone (its end of the connection has arrived, or no process holds its
    /// socket any more): nothing to answer.
    Gone,
    /// The lane had owner_checks_pending_max() checks pending: not asked.
    Busy,
};

/// A lane of owner checks: a queue and the thread that drains it. The count it bounds is of
/// peer checks still waiting for their answer: one withdrawn leaves it at once, even while the
/// lane looks its connection up. The process has one lane (the functions below); tests make
/// their own.
class OwnerCheckLane {
  public:
    /// A lane for the connections of a budget of `budget_capacity`: it holds that many peer
    /// checks and OWNER_CHECKS_BEYOND_BUDGET more.
    explicit OwnerCheckLane(std::size_t budget_capacity);
    OwnerCheckLane(const OwnerCheckLane&) = delete;
    OwnerCheckLane& operator=(const OwnerCheckLane&) = delete;
    /// Answers what is queued, then ends the lane's thread.
    ~OwnerCheckLane();

    /// As check_peer_owner, on this lane.
    boost::asio::awaitable<OwnerVerdict> check_peer(
        platform::TcpConnection connection, std::optional<std::intptr_t> socket = {},
        std::optional<CancellationToken> withdrawn = {});
    /// As check_listener_owner, on this lane.
    boost::asio::awaitable<platform::ListenerOwner> check_listener(std::uint16_t port,
                                                                   boost::asio::ip::address address,
                                                                   platform::ListenerRule rule);

    /// Peer checks waiting now, and at most.
    std::size_t pending() const;
    std::size_t pending_max() const;

    class Lane;

  private:
    std::shared_ptr<Lane> lane_;
};

/// Whether the peer of `connection` runs as the device's owner (platform::peer_accounts),
/// asked on the process's lane. `socket` (the accepted socket's native handle,
/// when known) is looked at first: a client that has gone is not looked up. A peer socket that
/// no process holds is a client that has gone as well. When `withdrawn` is cancelled before
/// the check is answered (the connection was closed to make room), the check leaves the lane
/// at once and the answer is Gone.
boost::asio::awaitable<OwnerVerdict> check_peer_owner(
    const platform::TcpConnection& connection, std::optional<std::intptr_t> socket = {},
    std::optional<CancellationToken> withdrawn = {});

/// Who listens where a connection to `address`:`port` arrives (platform::
/// loopback_listener_owner), asked on the process's lane. Never refused as busy: these are asked
/// only on the owner's behalf (after a connection passed its owner check, or by an authenticated
/// request), so they are as few as the owner's own calls.
boost::asio::awaitable<platform::ListenerOwner> check_listener_owner(
    std::uint16_t port,
    const boost::asio::ip::address& address = boost::asio::ip::address_v4::loopback(),
    platform::ListenerRule rule = platform::ListenerRule::DeviceOwner);

/// Peer checks waiting on the process's lane now (for tests and benchmarks).
std::size_t owner_checks_pending();

}  // namespace tarnwick
