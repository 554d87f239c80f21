// The in-memory session store: ids, lookup, ending, the size cap, running requests.
#include "mcp/protocol/session_store.h"

#include <gtest/gtest.h>

#include <set>

namespace tarnwick::mcp::protocol {
namespace {

using nlohmann::json;

std::shared_ptr<Session> open(SessionStore& store, const CancellationToken& parent) {
    return store.create(nullptr, json{{"protocolVersion", "2025-11-25"}}, "2025-11-25", parent);
}

TEST(SessionStore, OpensFindsAndEndsSessions) {
    CancellationToken service;
    SessionStore store;
    auto a = open(store, service);
    auto b = open(store, service);
    EXPECT_EQ(a->id().size(), 32u);
    EXPECT_EQ(a->id().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a->id(), b->id());
    EXPECT_EQ(store.find(a->id()), a);
    EXPECT_EQ(store.find("nope"), nullptr);
    EXPECT_EQ(a->peer_info()->at("protocolVersion"), "2025-11-25");

    EXPECT_TRUE(store.remove(a->id()));
    EXPECT_FALSE(store.remove(a->id()));
    EXPECT_TRUE(a->token().is_cancelled());
    EXPECT_FALSE(b->token().is_cancelled());
    EXPECT_EQ(store.size(), 1u);

    store.clear();
    EXPECT_TRUE(b->token().is_cancelled());
    EXPECT_EQ(store.size(), 0u);
}

TEST(SessionStore, SessionsEndWithTheirParent) {
    CancellationToken service;
    SessionStore store;
    auto a = open(store, service);
    auto call = a->begin_call(1);
    service.cancel();
    EXPECT_TRUE(a->token().is_cancelled());
    EXPECT_TRUE(call->cancel().is_cancelled());
    EXPECT_FALSE(call->cancelled_by_client());
}

TEST(SessionStore, AFullStoreEndsTheLeastRecentlyUsedSession) {
    CancellationToken service;
    SessionStore store(2);
    auto a = open(store, service);
    auto b = open(store, service);
    store.find(a->id());  // a is now more recent than b
    auto c = open(store, service);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_TRUE(b->token().is_cancelled());
    EXPECT_EQ(store.find(b->id()), nullptr);
    EXPECT_FALSE(a->token().is_cancelled());
    EXPECT_EQ(store.find(c->id()), c);
}

TEST(Session, CancelsRunningRequestsById) {
    CancellationToken service;
    SessionStore store;
    auto session = open(store, service);
    auto numeric = session->begin_call(1);
    auto text = session->begin_call("1");
    EXPECT_FALSE(session->cancel_call(2));
    EXPECT_TRUE(session->cancel_call("1"));
    EXPECT_TRUE(text->cancelled_by_client());
    EXPECT_TRUE(text->cancel().is_cancelled());
    EXPECT_FALSE(numeric->cancel().is_cancelled());

    // An answered request can no longer be cancelled; a reused id cancels the newest call.
    session->end_call(1, numeric);
    EXPECT_FALSE(session->cancel_call(1));
    auto first = session->begin_call(5);
    auto second = session->begin_call(5);
    session->end_call(5, first);
    EXPECT_TRUE(session->cancel_call(5));
    EXPECT_TRUE(second->cancel().is_cancelled());
}

TEST(PendingCall, HandsItsAnswerOverOnce) {
    PendingCall call{CancellationToken()};
    EXPECT_FALSE(call.finished().is_cancelled());
    call.complete(json{{"result", 1}});
    EXPECT_TRUE(call.finished().is_cancelled());
    EXPECT_EQ(call.take_answer(), json({{"result", 1}}));
}

}  // namespace
}  // namespace tarnwick::mcp::protocol
