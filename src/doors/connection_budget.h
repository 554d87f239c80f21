// doors/: what keeps the agent's doors its owner's: the budget of connections that have proven
// nothing (this header), the owner-check lane, the one agent per data folder, the private
// temporary folder of the helper children, and the fresh folders made in shared temporary
// folders. It includes files/, platform/, async/ and command-core/.
//
// The budget of connections that have proven nothing yet: connections to the agent's listeners
// that have neither shown the device token nor been found to come from the device's owner.
// Any local account can open them, as many as it likes, so the agent holds only so many: when
// the budget is full, the one among them idle longest is closed to make room, and a new
// connection is always taken. A connection leaves the budget once it has proven itself, and
// nothing another account does can close it from then on. One budget serves every listener of
// the process, so that their sum, not each alone, stays below the descriptors the process has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "async/cancellation.h"

namespace tarnwick {

/// The share of the process's descriptor limit that connections which have proven nothing may
/// hold: one in CONNECTION_BUDGET_SHARE. The rest stays for the owner's connections, the
/// agent's files and its children's pipes.
inline constexpr std::uint64_t CONNECTION_BUDGET_SHARE = 2;
/// The budget's size at most (and where the system sets no descriptor limit): each such
/// connection costs some kilobytes of memory even while it sends nothing.
inline constexpr std::size_t CONNECTION_BUDGET_MAX = 16384;
/// The budget's size at least, whatever the limit.
inline constexpr std::size_t CONNECTION_BUDGET_MIN = 64;

/// The budget's size for a process that may hold `descriptor_limit` descriptors (none: no
/// limit): its share, within CONNECTION_BUDGET_MIN and CONNECTION_BUDGET_MAX.
std::size_t connection_budget_size(std::optional<std::uint64_t> descriptor_limit);

class ConnectionBudget {
    struct Slot;

  public:
    /// Closes an admitted connection from outside: called at most once, on whichever thread
    /// admits the connection that needs its place, never under the budget's lock. It must
    /// hand the close to the connection's own executor, and find nothing to do when the
    /// connection has ended meanwhile.
    using Close = std::move_only_function<void()>;

    /// One connection's place in the budget, held for as long as the connection is open (or
    /// until it has proven itself). Used on the connection's own executor; only the budget
    /// touches it from elsewhere, under its lock.
    class Ticket {
      public:
        /// A ticket that holds no place (a connection outside any budget).
        Ticket();
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        /// Gives the place back.
        ~Ticket();

        /// The connection has proven itself: it leaves the budget for good.
        void prove();
        /// Whether prove() was called.
        bool proven() const { return proven_; }
        /// Whether the connection holds a place in a budget: it has proven nothing (and has
        /// not ended).
        bool in_budget() const { return budget_ != nullptr; }
        /// Something happened on the connection: it goes to the end of the line of those to
        /// be closed for room. Nothing once it has proven itself.
        void active();
        /// The connection waits for an owner check (true), or no longer (false). While it
        /// waits, it is closed to make room only when every connection in the budget waits
        /// for one: a check ends in a bounded time, so no account holds places this way for
        /// long, and the owner's pending check is not the one a flood of others' connections
        /// takes back.
        void checking(bool waiting);
        /// Cancelled when the budget closes the connection to make room, before its Close
        /// runs: a wait the connection has asked for (an owner check) can be withdrawn on it.
        /// None for a ticket without a place.
        std::optional<CancellationToken> closing() const;

      private:
        friend class ConnectionBudget;
        Ticket(ConnectionBudget* budget, std::unique_ptr<Slot> slot);
        void leave();

        ConnectionBudget* budget_ = nullptr;
        std::unique_ptr<Slot> slot_;
        bool proven_ = false;
    };

    explicit ConnectionBudget(std::size_t capacity);
    ConnectionBudget(const ConnectionBudget&) = delete;
    ConnectionBudget& operator=(const ConnectionBudget&) = delete;
    /// Every ticket must have gone first.
    ~ConnectionBudget();

    /// Takes a new connection in; when the budget is full, the one idle longest makes room
    /// (its ticket's closing() is cancelled and its Close called) first, one that waits for an
    /// owner check only when all do. Never refuses.
    Ticket admit(Close close);

    std::size_t capacity() const { return capacity_; }
    /// Connections in the budget now.
    std::size_t held() const;
    /// Connections closed to make room since the budget was made.
    std::uint64_t closed_for_room() const;

  private:
    void unlink(Slot& slot);
    /// Puts `slot` at the end of its line: of those waiting for a check, or of the others.
    void append(Slot& slot);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    // A ring through a sentinel, longest idle first: admission and activity put a slot at the
    // end, so the order of the ring is the order of last activity and the first slot is
    // always the one idle longest, found without a clock or a search.
    std::unique_ptr<Slot> ring_;
    // The same for the connections that wait for an owner check, in the order they began.
    std::unique_ptr<Slot> checking_;
    std::size_t held_ = 0;
    std::uint64_t closed_for_room_ = 0;
};

/// The process's budget, shared by every listener, sized by connection_budget_size from the
/// descriptor limit in force at its first use (raise the limit before).
ConnectionBudget& connection_budget();

}  // namespace tarnwick
