// The owner-check lane: a connection of this process's own is the owner's; a client that has
// gone is not taken for anyone's; many checks asked at once all come back, each either
// answered or refused as busy at once, never mistaken for another account's; as many checks
// as the connection budget holds are all answered, none busy; a check withdrawn by its
// connection leaves the lane, also while the lane looks it up, so that at the smallest budget a
// flood that keeps closing connections for room never makes the lane answer busy.
#include "doors/owner_lane.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "async/cancellation.h"
#include "doors/connection_budget.h"
#include "support/wine.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Connection {
    explicit Connection(asio::io_context& io, tcp::acceptor& acceptor) : client(io), server(io) {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    platform::TcpConnection seen() const {
        const auto local = server.local_endpoint();
        const auto remote = server.remote_endpoint();
        return {{local.address(), local.port()}, {remote.address(), remote.port()}};
    }
    std::intptr_t handle() { return static_cast<std::intptr_t>(server.native_handle()); }

    tcp::socket client;
    tcp::socket server;
};

OwnerVerdict verdict_of(asio::io_context& io, const platform::TcpConnection& connection,
                        std::optional<std::intptr_t> socket) {
    auto verdict = asio::co_spawn(io, check_peer_owner(connection, socket), asio::use_future);
    io.restart();
    io.run();
    return verdict.get();
}

TEST(OwnerLane, TheOwnersConnectionAndAClientThatHasGone) {
    TARNWICK_SKIP_UNDER_WINE("wine's TCP table names no owning process (every row has id 0)");
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    Connection own(io, acceptor);
    EXPECT_EQ(verdict_of(io, own.seen(), own.handle()), OwnerVerdict::Owner);

    Connection left(io, acceptor);
    left.client.close();
    // Seen through its socket, or looked up without it: gone either way, never another's.
    EXPECT_EQ(verdict_of(io, left.seen(), left.handle()), OwnerVerdict::Gone);
    EXPECT_EQ(verdict_of(io, left.seen(), std::nullopt), OwnerVerdict::Gone);
}

TEST(OwnerLane, ManyChecksAtOnceAllComeBackAnsweredOrBusy) {
    TARNWICK_SKIP_UNDER_WINE("wine's TCP table names no owning process (every row has id 0)");
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    Connection own(io, acceptor);
    std::vector<std::future<OwnerVerdict>> verdicts;
    for (int i = 0; i < 500; ++i)
        verdicts.push_back(asio::co_spawn(io, check_peer_owner(own.seen()), asio::use_future));
    io.run();
    int answered = 0;
    for (auto& verdict : verdicts) {
        const OwnerVerdict got = verdict.get();
        EXPECT_TRUE(got == OwnerVerdict::Owner || got == OwnerVerdict::Busy);
        answered += got == OwnerVerdict::Owner;
    }
    EXPECT_GE(answered, 1);
    EXPECT_EQ(owner_checks_pending(), 0u);
}

TEST(OwnerLane, AsManyChecksAsTheBudgetHoldsAreAllAnswered) {
    TARNWICK_SKIP_UNDER_WINE("wine's TCP table names no owning process (every row has id 0)");
    EXPECT_EQ(owner_checks_pending_max(),
              connection_budget().capacity() + OWNER_CHECKS_BEYOND_BUDGET);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    Connection own(io, acceptor);
    std::vector<std::future<OwnerVerdict>> verdicts;
    for (std::size_t i = 0; i < connection_budget().capacity(); ++i)
        verdicts.push_back(asio::co_spawn(io, check_peer_owner(own.seen()), asio::use_future));
    io.run();
    std::size_t busy = 0;
    for (auto& verdict : verdicts) {
        const OwnerVerdict got = verdict.get();
        EXPECT_NE(got, OwnerVerdict::NotOwner);
        busy += got == OwnerVerdict::Busy;
    }
    EXPECT_EQ(busy, 0u) << "of " << verdicts.size();
    EXPECT_EQ(owner_checks_pending(), 0u);
}

TEST(OwnerLane, AWithdrawnCheckLeavesTheLane) {
    TARNWICK_SKIP_UNDER_WINE("wine's TCP table names no owning process (every row has id 0)");
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    Connection own(io, acceptor);

    // Withdrawn before it is asked: never queued.
    CancellationToken closed;
    closed.cancel();
    auto early =
        asio::co_spawn(io, check_peer_owner(own.seen(), std::nullopt, closed), asio::use_future);
    io.run();
    EXPECT_EQ(early.get(), OwnerVerdict::Gone);

    // Withdrawn while the lane may have them: each comes back once, as the owner's or as
    // gone, and none is left counted.
    std::vector<CancellationToken> tokens(200);
    std::vector<std::future<OwnerVerdict>> verdicts;
    for (const auto& token : tokens)
        verdicts.push_back(asio::co_spawn(io, check_peer_owner(own.seen(), std::nullopt, token),
                                          asio::use_future));
    asio::post(io, [&tokens] {
        for (const auto& token : tokens) token.cancel();
    });
    io.restart();
    io.run();
    for (auto& verdict : verdicts) {
        const OwnerVerdict got = verdict.get();
        EXPECT_TRUE(got == OwnerVerdict::Owner || got == OwnerVerdict::Gone);
    }
    EXPECT_EQ(owner_checks_pending(), 0u);
}

// What the checks of a flood came back as.
struct Verdicts {
    std::atomic<int> owner{0};
    std::atomic<int> gone{0};
    std::atomic<int> busy{0};
    std::atomic<int> other{0};

    void add(OwnerVerdict verdict) {
        switch (verdict) {
            case OwnerVerdict::Owner:
                ++owner;
                return;
            case OwnerVerdict::Gone:
                ++gone;
                return;
            case OwnerVerdict::Busy:
                ++busy;
                return;
            case OwnerVerdict::NotOwner:
                break;
        }
        ++other;
    }
};

// One connection of the flood, as a connection to the browser server's gate comes: it takes a
// place in the budget (closing the one idle longest when the budget is full) and asks its check
// at once, holding its place until the check comes back.
asio::awaitable<void> checked_connection(OwnerCheckLane& lane, ConnectionBudget& budget,
                                         platform::TcpConnection connection, Verdicts& verdicts) {
    ConnectionBudget::Ticket ticket = budget.admit([] {});
    verdicts.add(co_await lane.check_peer(connection, std::nullopt, ticket.closing()));
}

TEST(OwnerLane, AtTheSmallestBudgetAFloodThatClosesConnectionsForRoomIsNeverAnsweredBusy) {
    TARNWICK_SKIP_UNDER_WINE("wine's TCP table names no owning process (every row has id 0)");
    constexpr int CONNECTIONS = 50000;
    ConnectionBudget budget(CONNECTION_BUDGET_MIN);
    OwnerCheckLane lane(budget.capacity());
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    Connection own(io, acceptor);
    const platform::TcpConnection seen = own.seen();

    // Each connection past the budget's size closes the one idle longest, which takes its
    // check back wherever the lane is with it: queued, or being looked up.
    Verdicts verdicts;
    for (int i = 0; i < CONNECTIONS; ++i)
        asio::co_spawn(io, checked_connection(lane, budget, seen, verdicts), asio::detached);
    std::vector<std::thread> runners;
    for (int i = 0; i < 4; ++i) runners.emplace_back([&io] { io.run(); });
    for (auto& runner : runners) runner.join();

    EXPECT_EQ(verdicts.busy.load(), 0) << "owner " << verdicts.owner << ", gone " << verdicts.gone;
    EXPECT_EQ(verdicts.other.load(), 0);
    // Both roads were taken: checks answered, and checks withdrawn.
    EXPECT_GT(verdicts.owner.load(), 0);
    EXPECT_GT(verdicts.gone.load(), 0);
    EXPECT_EQ(lane.pending(), 0u);
    EXPECT_EQ(lane.pending_max(), CONNECTION_BUDGET_MIN + OWNER_CHECKS_BEYOND_BUDGET);
}

}  // namespace
}  // namespace tarnwick
