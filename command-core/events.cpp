// The event hub: sequence numbering, the ring of recent events, both broadcast channels, and
// the JSON forms of agent events and envelopes.
#include "command-core/events.h"

#include <algorithm>
#include <array>

#include "platform/random.h"

namespace tarnwick {
namespace {

using E = AgentEvent;

// Each alternative of the variant has a `fields` overload that returns only its own keys;
// AgentEvent::to_json picks one through std::visit and then adds "type". A new alternative without
// an overload fails to compile there, and a field keyed "type" would be overwritten.
nlohmann::json fields(const E::BrowserNavigate& e) {
    return {{"url", e.url}, {"title", e.title}};
}
nlohmann::json fields(const E::BrowserClick& e) {
    return {{"selector", e.selector}};
}
nlohmann::json fields(const E::BrowserType& e) {
    return {{"selector", e.selector}, {"text", e.text}};
}
nlohmann::json fields(const E::BrowserScreenshot&) {
    return nlohmann::json::object();
}
nlohmann::json fields(const E::BrowserScroll& e) {
    return {{"direction", e.direction}, {"amount", e.amount}};
}
nlohmann::json fields(const E::BrowserTabNew& e) {
    return {{"url", e.url}, {"tab_id", e.tab_id}};
}
nlohmann::json fields(const E::BrowserTabClose& e) {
    return {{"tab_id", e.tab_id}};
}
nlohmann::json fields(const E::BrowserTabSelect& e) {
    return {{"tab_id", e.tab_id}};
}
nlohmann::json fields(const E::BrowserEvaluate& e) {
    return {{"js", e.js}};
}
nlohmann::json fields(const E::BrowserWaitFor& e) {
    return {{"selector", e.selector}};
}
nlohmann::json fields(const E::SshConnect& e) {
    return {{"host", e.host}, {"username", e.username}, {"session_id", e.session_id}};
}
nlohmann::json fields(const E::SshDisconnect& e) {
    return {{"session_id", e.session_id}};
}
// `baud` goes out as a JSON number; the other event fields are strings.
nlohmann::json fields(const E::SerialOpen& e) {
    return {{"port", e.port}, {"baud", e.baud}, {"session_id", e.session_id}};
}
nlohmann::json fields(const E::SerialClose& e) {
    return {{"port_id", e.port_id}};
}
nlohmann::json fields(const E::TermClose& e) {
    return {{"session_id", e.session_id}};
}
nlohmann::json fields(const E::ShellExec& e) {
    return {{"command", e.command}};
}

// Names indexed like the alternatives of AgentEvent::Variant.
constexpr std::array<std::string_view, std::variant_size_v<E::Variant>> TYPE_NAMES = {
    "BrowserNavigate", "BrowserClick",   "BrowserType",     "BrowserScreenshot",
    "BrowserScroll",   "BrowserTabNew",  "BrowserTabClose", "BrowserTabSelect",
    "BrowserEvaluate", "BrowserWaitFor", "SshConnect",      "SshDisconnect",
    "SerialOpen",      "SerialClose",    "TermClose",       "ShellExec",
};

// Packs eight random bytes with the first as the highest, so 01 02 … 08 becomes
// 0x0102030405060708. A 0 usually means the random source failed, though eight zero bytes give it
// too.
std::uint64_t fresh_epoch() {
    std::array<unsigned char, 8> bytes{};
    if (!platform::random_bytes(bytes)) return 0;
    std::uint64_t v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    return v;
}

}  // namespace

// The variant's index selects the name, so reordering the alternatives without TYPE_NAMES would
// mislabel events. A missing name would still compile and yield an empty "type".
std::string_view AgentEvent::type_name() const {
    return TYPE_NAMES[value.index()];
}

nlohmann::json AgentEvent::to_json() const {
    auto j = std::visit([](const auto& v) { return fields(v); }, value);
    j["type"] = type_name();
    return j;
}

// Found by nlohmann::json through argument-dependent lookup, which lets an event be assigned to a
// json value directly.
void to_json(nlohmann::json& j, const AgentEvent& event) {
    j = event.to_json();
}

nlohmann::json EventEnvelope::to_json() const {
    return {{"event", event.to_json()}, {"seq", seq}};
}

void to_json(nlohmann::json& j, const EventEnvelope& envelope) {
    j = envelope.to_json();
}

EventBus::EventBus()
    : events_(EVENT_CHANNEL_CAPACITY),
      notifications_(NOTIFICATION_CHANNEL_CAPACITY),
      epoch_(fresh_epoch()) {
    // Reserving the full capacity here means push_back never reallocates while publish_event holds
    // the lock.
    ring_.reserve(RING_CAPACITY);
}

std::uint64_t EventBus::publish_event(AgentEvent event) {
    std::lock_guard lock(mu_);
    const std::uint64_t seq = next_seq_++;
    // Copied, not moved, because the same event is moved into the channel below.
    EventEnvelope kept{seq, event};
    if (ring_.size() < RING_CAPACITY) {
        ring_.push_back(std::move(kept));
    } else {
        // The full ring overwrites its oldest slot: seq 257 replaces seq 1 in slot 0, and `head_`
        // moves to slot 1, which holds seq 2.
        ring_[head_] = std::move(kept);
        head_ = (head_ + 1) % RING_CAPACITY;
    }
    // Sent under the lock so that envelopes reach the channel in seq order and each one is in
    // the ring before a subscriber sees it. The send never waits.
    events_.send(EventEnvelope{seq, std::move(event)});
    return seq;
}

async::BroadcastReceiver<EventEnvelope> EventBus::subscribe_events() {
    return events_.subscribe();
}

// The caller must hold `mu_`, which is not recursive; that is why the public readers lock and then
// share this helper.
std::vector<EventEnvelope> EventBus::events_after_locked(std::uint64_t after) const {
    std::vector<EventEnvelope> out;
    const std::uint64_t last = next_seq_ - 1;
    // Also covers an `after` beyond the last seq, and keeps `after + 1` below from overflowing.
    if (ring_.empty() || after >= last) return out;
    // Seqs in the ring are consecutive, so the first wanted one sits at a known offset.
    const std::uint64_t first = first_seq_locked();
    // With seqs 45 to 300 in the ring, `after` 100 skips 56 and returns 101 to 300; `after` 10 is
    // raised to 45, skips nothing and returns the whole ring.
    const auto skip = static_cast<std::size_t>(std::max(after + 1, first) - first);
    out.reserve(ring_.size() - skip);
    for (std::size_t i = skip; i < ring_.size(); ++i) {
        // While the ring is filling, `head_` is 0 and the index never wraps; once full, its size
        // equals the capacity that `head_` wraps at.
        out.push_back(ring_[(head_ + i) % ring_.size()]);
    }
    return out;
}

std::uint64_t EventBus::first_seq_locked() const {
    return ring_.empty() ? 0 : ring_[head_].seq;
}

std::vector<EventEnvelope> EventBus::events_after(std::uint64_t after) const {
    std::lock_guard lock(mu_);
    return events_after_locked(after);
}

std::uint64_t EventBus::last_seq() const {
    std::lock_guard lock(mu_);
    return next_seq_ - 1;
}

std::uint64_t EventBus::first_seq() const {
    std::lock_guard lock(mu_);
    return first_seq_locked();
}

// Needs no lock, since `epoch_` is set only in the constructor.
std::uint64_t EventBus::epoch() const {
    return epoch_;
}

// With separate calls an event could be published in between and the bounds would not match the
// list. A `first_seq` above `after + 1` shows that events in the gap have left the ring.
EventsSince EventBus::events_since(std::uint64_t after) const {
    std::lock_guard lock(mu_);
    return {events_after_locked(after), first_seq_locked(), next_seq_ - 1};
}

void EventBus::publish_notification(nlohmann::json value) {
    notifications_.send(std::move(value));
}

// The count can change right after the call, so the answer is only a hint.
bool EventBus::has_notification_receivers() const {
    return notifications_.receiver_count() > 0;
}

async::BroadcastReceiver<nlohmann::json> EventBus::subscribe_notifications() {
    return notifications_.subscribe();
}

std::shared_ptr<EventBus> event_bus_new() {
    return std::make_shared<EventBus>();
}

// The sink shares ownership, so the hub lives at least as long as any copy of the sink.
EventSink event_sink_for(std::shared_ptr<EventHub> hub) {
    return
        [hub = std::move(hub)](const nlohmann::json& value) { hub->publish_notification(value); };
}

}  // namespace tarnwick
