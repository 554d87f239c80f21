// Event hub: numbering, the ring, subscribers, notifications and the JSON forms of events.
#include "command-core/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

using E = AgentEvent;

// Drives the event hub through its two separate streams. Published events get rising numbers, go
// into a ring of the newest 256 and reach live subscribers, so a client that fell behind can fetch
// from the ring what its receiver missed. Notifications reach current subscribers only, without
// number or storage. The last tests fix the JSON of each event and of the envelope that adds its
// number.
std::vector<std::uint64_t> seqs(const std::vector<EventEnvelope>& envelopes) {
    std::vector<std::uint64_t> out;
    for (const auto& e : envelopes) out.push_back(e.seq);
    return out;
}

// Puts the number into the command, so a test can check that an event still belongs to the
// sequence number it was given.
AgentEvent shell(int i) {
    return E::ShellExec{"cmd " + std::to_string(i)};
}

TEST(EventBus, FreshHubIsEmpty) {
    auto hub = event_bus_new();
    EXPECT_EQ(hub->last_seq(), 0u);
    // Zero stands for "no events yet" in both bounds. It cannot clash with a real event because
    // numbering starts at 1, which also makes events_after(0) a request for everything held.
    EXPECT_EQ(hub->first_seq(), 0u);
    EXPECT_TRUE(hub->events_after(0).empty());
    const auto since = hub->events_since(0);
    EXPECT_TRUE(since.events.empty());
    EXPECT_EQ(since.first_seq, 0u);
    EXPECT_EQ(since.last_seq, 0u);
}

TEST(EventBus, FirstEventGetsSeqOne) {
    auto hub = event_bus_new();
    EXPECT_EQ(hub->publish_event(shell(1)), 1u);
    EXPECT_EQ(hub->last_seq(), 1u);
    EXPECT_EQ(hub->first_seq(), 1u);
    const auto events = hub->events_after(0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, shell(1));
}

TEST(EventBus, RingKeepsNewest256) {
    auto hub = event_bus_new();
    for (int i = 1; i <= 300; ++i) ASSERT_EQ(hub->publish_event(shell(i)), std::uint64_t(i));
    // 300 events in a ring of 256 push out the oldest 44, so the first one left is 300 - 256 + 1 =
    // 45.
    EXPECT_EQ(hub->first_seq(), 45u);
    EXPECT_EQ(hub->last_seq(), 300u);

    // Asking from before the oldest event is no error: the answer just starts at 45. The gap shows
    // only when the caller compares its position with first_seq.
    const auto all = hub->events_after(0);
    ASSERT_EQ(all.size(), 256u);
    for (std::size_t k = 0; k < all.size(); ++k) {
        ASSERT_EQ(all[k].seq, 45 + k);
        ASSERT_EQ(all[k].event, shell(static_cast<int>(45 + k)));
    }
    struct Case {
        std::uint64_t after;
        std::size_t count;
        std::uint64_t first;
    };
    // The given number is itself excluded: after 44 all 256 remain, after 45 only 255, starting at
    // 46. A number beyond the newest, such as 1000, gives an empty list.
    const Case cases[] = {{300, 0, 0},   {299, 1, 300}, {1000, 0, 0},
                          {44, 256, 45}, {45, 255, 46}, {200, 100, 201}};
    for (const auto& c : cases) {
        const auto got = hub->events_after(c.after);
        ASSERT_EQ(got.size(), c.count) << c.after;
        if (c.count > 0) {
            EXPECT_EQ(got.front().seq, c.first) << c.after;
            EXPECT_EQ(got.back().seq, 300u) << c.after;
        }
    }
    const auto since = hub->events_since(290);
    EXPECT_EQ(seqs(since.events),
              (std::vector<std::uint64_t>{291, 292, 293, 294, 295, 296, 297, 298, 299, 300}));
    // The bounds describe the whole ring, not the returned slice, which starts at 291. As 45 is
    // not above 291, this caller has missed nothing.
    EXPECT_EQ(since.first_seq, 45u);
    EXPECT_EQ(since.last_seq, 300u);
}

TEST(EventBus, LateSubscriberGetsOnlyLaterEvents) {
    auto hub = event_bus_new();
    for (int i = 1; i <= 10; ++i) hub->publish_event(shell(i));
    // Subscribing replays nothing: the ten earlier events can only be had from the ring, which
    // holds all 12 at the end.
    auto rx = hub->subscribe_events();
    hub->publish_event(shell(11));
    hub->publish_event(shell(12));
    std::vector<std::uint64_t> got;
    for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) {
        got.push_back(r.value->seq);
        EXPECT_EQ(r.value->event, shell(static_cast<int>(r.value->seq)));
    }
    EXPECT_EQ(got, (std::vector<std::uint64_t>{11, 12}));
    EXPECT_EQ(hub->events_after(0).size(), 12u);
}

TEST(EventBus, SlowSubscriberLagsAndRecoversFromRing) {
    auto hub = event_bus_new();
    auto rx = hub->subscribe_events();
    for (int i = 1; i <= 260; ++i) hub->publish_event(shell(i));
    auto r = rx.try_recv();
    // The receiver read nothing during 260 publishes and can hold 256, so 4 are lost. The lag is
    // reported once, with that count, and the next call goes on with the oldest event still kept,
    // number 5.
    ASSERT_EQ(r.status, async::RecvStatus::Lagged);
    EXPECT_EQ(r.missed, 4u);
    r = rx.try_recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value->seq, 5u);
    // The ring still holds what the receiver lost.
    EXPECT_EQ(hub->events_after(0).front().seq, 5u);
}

TEST(EventBus, NotificationsAreBroadcastOnly) {
    auto hub = event_bus_new();
    // Sent before anyone subscribes, so it is gone. The receivers below would otherwise find it
    // ahead of the second one.
    hub->publish_notification({{"ev", "lost"}});
    auto a = hub->subscribe_notifications();
    auto b = hub->subscribe_notifications();
    const nlohmann::json value = {{"ev", "sessions-changed"}};
    hub->publish_notification(value);
    for (auto* rx : {&a, &b}) {
        auto r = rx->try_recv();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r.value, value);
        EXPECT_EQ(rx->try_recv().status, async::RecvStatus::Empty);
    }
    // Notifications take no sequence number and leave the ring alone, so they cause no gaps in the
    // event numbers.
    EXPECT_EQ(hub->last_seq(), 0u);
    EXPECT_TRUE(hub->events_after(0).empty());
}

TEST(EventBus, SinkPublishesNotifications) {
    auto bus = event_bus_new();
    auto rx = bus->subscribe_notifications();
    EventSink sink = event_sink_for(bus);
    sink({{"ev", "x"}});
    auto r = rx.try_recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value->dump(), R"({"ev":"x"})");
}

TEST(EventBus, EpochsDifferBetweenHubs) {
    auto a = event_bus_new();
    auto b = event_bus_new();
    EXPECT_NE(a->epoch(), b->epoch());
    EXPECT_EQ(a->epoch(), a->epoch());
    // Both hubs give their first event number 1, so a number alone does not say which hub it came
    // from; the epoch does.
    EXPECT_EQ(a->publish_event(shell(1)), b->publish_event(shell(1)));
}

TEST(AgentEventJson, EveryVariantWithSortedKeys) {
    struct Case {
        AgentEvent event;
        const char* json;
    };
    // nlohmann's default object keeps its keys sorted, hence the alphabetical order in each text,
    // with "type" often in the middle. The baud of 4000000000 is above the signed 32-bit maximum
    // of 2147483647, so it has to be written as an unsigned number.
    const Case cases[] = {
        {E::BrowserNavigate{"http://x/", "X"},
         R"({"title":"X","type":"BrowserNavigate","url":"http://x/"})"},
        {E::BrowserClick{"#ok"}, R"({"selector":"#ok","type":"BrowserClick"})"},
        {E::BrowserType{"#in", "hi"}, R"({"selector":"#in","text":"hi","type":"BrowserType"})"},
        {E::BrowserScreenshot{}, R"({"type":"BrowserScreenshot"})"},
        {E::BrowserScroll{"down", "300"},
         R"({"amount":"300","direction":"down","type":"BrowserScroll"})"},
        {E::BrowserTabNew{"u", "t1"}, R"({"tab_id":"t1","type":"BrowserTabNew","url":"u"})"},
        {E::BrowserTabClose{"t1"}, R"({"tab_id":"t1","type":"BrowserTabClose"})"},
        {E::BrowserTabSelect{"t2"}, R"({"tab_id":"t2","type":"BrowserTabSelect"})"},
        {E::BrowserEvaluate{"1+1"}, R"({"js":"1+1","type":"BrowserEvaluate"})"},
        {E::BrowserWaitFor{".x"}, R"({"selector":".x","type":"BrowserWaitFor"})"},
        {E::SshConnect{"h", "u", "term-1"},
         R"({"host":"h","session_id":"term-1","type":"SshConnect","username":"u"})"},
        {E::SshDisconnect{"term-1"}, R"({"session_id":"term-1","type":"SshDisconnect"})"},
        {E::SerialOpen{"COM3", 4000000000u, "term-2"},
         R"({"baud":4000000000,"port":"COM3","session_id":"term-2","type":"SerialOpen"})"},
        {E::SerialClose{"COM3"}, R"({"port_id":"COM3","type":"SerialClose"})"},
        {E::TermClose{"term-3"}, R"({"session_id":"term-3","type":"TermClose"})"},
        {E::ShellExec{"ls \"a\""}, R"({"command":"ls \"a\"","type":"ShellExec"})"},
    };
    // A new event type fails to compile here until its JSON form has a row in the table.
    static_assert(std::size(cases) == std::variant_size_v<AgentEvent::Variant>);
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.to_json().dump(), c.json) << c.event.type_name();
        // The implicit conversion finds the to_json overload by argument-dependent lookup. It must
        // give the same text as the member function, since callers may use either.
        const nlohmann::json via_adl = c.event;
        EXPECT_EQ(via_adl.dump(), c.json);
    }
}

TEST(AgentEventJson, EnvelopeForm) {
    const EventEnvelope envelope{7, E::TermClose{"s"}};
    EXPECT_EQ(envelope.to_json().dump(),
              R"({"event":{"session_id":"s","type":"TermClose"},"seq":7})");
}

}  // namespace
}  // namespace tarnwick
