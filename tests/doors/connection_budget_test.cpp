// The budget of connections that have proven nothing: when full it closes the one idle
// longest (activity moves a connection to the end of that line), one whose owner check waits
// only when all do, connections that proved themselves or ended leave it and are never closed
// by it, and its size is a share of the descriptor limit.
#include "doors/connection_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

// A budget whose closes are recorded by name.
struct Recorded {
    explicit Recorded(std::size_t capacity) : budget(capacity) {}

    ConnectionBudget::Ticket admit(std::string name) {
        return budget.admit([this, name] {
            // Runs outside the budget's lock: the budget can be asked from here.
            closed.push_back(name + "@" + std::to_string(budget.held()));
        });
    }

    ConnectionBudget budget;
    std::vector<std::string> closed;
};

TEST(ConnectionBudget, TheOneIdleLongestMakesRoom) {
    Recorded r(3);
    auto a = r.admit("a");
    auto b = r.admit("b");
    auto c = r.admit("c");
    EXPECT_EQ(r.budget.held(), 3u);
    EXPECT_TRUE(r.closed.empty());

    // a did something since b and c came: b has been idle longest.
    a.active();
    auto d = r.admit("d");
    auto e = r.admit("e");
    EXPECT_EQ(r.closed, (std::vector<std::string>{"b@3", "c@3"}));
    EXPECT_EQ(r.budget.held(), 3u);
    EXPECT_EQ(r.budget.closed_for_room(), 2u);
    // The closed ones' waits can be withdrawn; the others' cannot.
    EXPECT_TRUE(b.closing()->is_cancelled());
    EXPECT_TRUE(c.closing()->is_cancelled());
    EXPECT_FALSE(a.closing()->is_cancelled());

    // Activity of a closed one, and its end, change nothing.
    b.active();
    b = ConnectionBudget::Ticket();
    EXPECT_EQ(r.budget.held(), 3u);
    auto f = r.admit("f");
    EXPECT_EQ(r.closed.back(), "a@3");
}

TEST(ConnectionBudget, ProvenAndEndedConnectionsLeaveIt) {
    Recorded r(2);
    auto owner = r.admit("owner");
    auto other = r.admit("other");
    owner.prove();
    EXPECT_TRUE(owner.proven());
    EXPECT_EQ(r.budget.held(), 1u);
    {
        auto brief = r.admit("brief");
        EXPECT_EQ(r.budget.held(), 2u);
    }
    EXPECT_EQ(r.budget.held(), 1u);
    EXPECT_TRUE(r.closed.empty());

    // However many come after, the proven connection is never the one closed.
    std::vector<ConnectionBudget::Ticket> flood;
    for (int i = 0; i < 10; ++i) flood.push_back(r.admit("flood" + std::to_string(i)));
    owner.active();
    EXPECT_EQ(r.closed.size(), 9u);
    EXPECT_EQ(r.closed.front(), "other@2");
    for (const auto& name : r.closed) EXPECT_NE(name.rfind("owner", 0), 0u) << name;
    EXPECT_FALSE(owner.closing()->is_cancelled());

    // A ticket moved keeps its place; the one moved from holds none.
    ConnectionBudget::Ticket moved = std::move(flood.back());
    EXPECT_EQ(r.budget.held(), 2u);
    flood.clear();
    EXPECT_EQ(r.budget.held(), 1u);
    EXPECT_FALSE(ConnectionBudget::Ticket().closing());
}

TEST(ConnectionBudget, AConnectionWaitingForItsCheckMakesRoomOnlyWhenAllDo) {
    Recorded r(3);
    auto owner = r.admit("owner");
    auto a = r.admit("a");
    auto b = r.admit("b");
    // Idle longest, but its check waits: the others make room, however many come.
    owner.checking(true);
    auto c = r.admit("c");
    auto d = r.admit("d");
    EXPECT_EQ(r.closed, (std::vector<std::string>{"a@3", "b@3"}));
    EXPECT_FALSE(owner.closing()->is_cancelled());

    // Its check answered, it is in the line again, at its end.
    owner.checking(false);
    auto e = r.admit("e");
    EXPECT_EQ(r.closed.back(), "c@3");

    // When every connection waits for a check, the one whose check began first makes room.
    d.checking(true);
    owner.checking(true);
    e.checking(true);
    auto f = r.admit("f");
    EXPECT_EQ(r.closed.back(), "d@3");
    EXPECT_TRUE(d.closing()->is_cancelled());

    // A connection that proves itself while its check waits leaves the budget.
    owner.prove();
    EXPECT_EQ(r.budget.held(), 2u);
}

TEST(ConnectionBudget, ItsSizeIsAShareOfTheDescriptorLimit) {
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {4096, 2048},
        {20000, 10000},
        {1u << 20, CONNECTION_BUDGET_MAX},
        {std::nullopt, CONNECTION_BUDGET_MAX},
        {16, CONNECTION_BUDGET_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        EXPECT_EQ(connection_budget_size(c.limit), c.size);
    }
}

}  // namespace
}  // namespace tarnwick
