// The process-wide event hub: typed agent events with sequence numbers (broadcast live and
// kept in a ring of the newest 256 for polling), and free-form JSON notifications (broadcast
// only). Also the agent event record with its JSON form and the notification sink type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/broadcast.h"

namespace tarnwick {

/// What the agent did on the device; its JSON form is one object whose "type" names the
/// variant, with one key per field.
struct AgentEvent {
    struct BrowserNavigate {
        std::string url;
        std::string title;
        bool operator==(const BrowserNavigate&) const = default;
    };
    struct BrowserClick {
        std::string selector;
        bool operator==(const BrowserClick&) const = default;
    };
    struct BrowserType {
        std::string selector;
        std::string text;
        bool operator==(const BrowserType&) const = default;
    };
    struct BrowserScreenshot {
        bool operator==(const BrowserScreenshot&) const = default;
    };
    struct BrowserScroll {
        std::string direction;
        std::string amount;
        bool operator==(const BrowserScroll&) const = default;
    };
    struct BrowserTabNew {
        std::string url;
        std::string tab_id;
        bool operator==(const BrowserTabNew&) const = default;
    };
    struct BrowserTabClose {
        std::string tab_id;
        bool operator==(const BrowserTabClose&) const = default;
    };
    struct BrowserTabSelect {
        std::string tab_id;
        bool operator==(const BrowserTabSelect&) const = default;
    };
    struct BrowserEvaluate {
        std::string js;
        bool operator==(const BrowserEvaluate&) const = default;
    };
    struct BrowserWaitFor {
        std::string selector;
        bool operator==(const BrowserWaitFor&) const = default;
    };
    struct SshConnect {
        std::string host;
        std::string username;
        std::string session_id;
        bool operator==(const SshConnect&) const = default;
    };
    struct SshDisconnect {
        std::string session_id;
        bool operator==(const SshDisconnect&) const = default;
    };
    struct SerialOpen {
        std::string port;
        std::uint32_t baud = 0;
        std::string session_id;
        bool operator==(const SerialOpen&) const = default;
    };
    struct SerialClose {
        std::string port_id;
        bool operator==(const SerialClose&) const = default;
    };
    struct TermClose {
        std::string session_id;
        bool operator==(const TermClose&) const = default;
    };
    struct ShellExec {
        std::string command;
        bool operator==(const ShellExec&) const = default;
    };

    using Variant = std::variant<BrowserNavigate, BrowserClick, BrowserType, BrowserScreenshot,
                                 BrowserScroll, BrowserTabNew, BrowserTabClose, BrowserTabSelect,
                                 BrowserEvaluate, BrowserWaitFor, SshConnect, SshDisconnect,
                                 SerialOpen, SerialClose, TermClose, ShellExec>;

    /// True when V is one of the variants (and nothing merely convertible to one).
    template <class V>
    static constexpr bool is_variant_member =
        []<class... Ts>(std::type_identity<std::variant<Ts...>>) {
            return (std::is_same_v<V, Ts> || ...);
        }(std::type_identity<Variant>{});

    Variant value;

    AgentEvent() = default;
    /// Built from any one variant, e.g. `AgentEvent(AgentEvent::ShellExec{"ls"})`.
    template <class V>
    requires is_variant_member<std::remove_cvref_t<V>> AgentEvent(V&& v)
        : value(std::forward<V>(v)) {}

    /// The variant's name, the value of the JSON key "type".
    std::string_view type_name() const;
    /// The JSON object of the event.
    nlohmann::json to_json() const;

    bool operator==(const AgentEvent&) const = default;
};

void to_json(nlohmann::json& j, const AgentEvent& event);

/// An agent event with the sequence number the hub gave it.
struct EventEnvelope {
    std::uint64_t seq = 0;
    AgentEvent event;

    /// {"event":{…},"seq":…}
    nlohmann::json to_json() const;

    bool operator==(const EventEnvelope&) const = default;
};

void to_json(nlohmann::json& j, const EventEnvelope& envelope);

/// The notification callback handed to plugins and the monitor: takes one JSON value such as
/// {"ev":"sessions-changed"}.
using EventSink = std::function<void(const nlohmann::json&)>;

/// The ring's events after a given seq together with the ring's bounds, read at one instant.
struct EventsSince {
    std::vector<EventEnvelope> events;
    std::uint64_t first_seq = 0;
    std::uint64_t last_seq = 0;
};

/// The hub as the rest of the agent sees it.
class EventHub {
  public:
    virtual ~EventHub() = default;

    /// Numbers the event, keeps it in the ring, broadcasts it; returns its seq.
    virtual std::uint64_t publish_event(AgentEvent event) = 0;
    /// A new receiver of the envelopes published from now on.
    virtual async::BroadcastReceiver<EventEnvelope> subscribe_events() = 0;
    /// Copies of the ring's envelopes with a seq greater than `after`, oldest first.
    virtual std::vector<EventEnvelope> events_after(std::uint64_t after) const = 0;
    /// The last seq given out; 0 before the first event.
    virtual std::uint64_t last_seq() const = 0;
    /// The seq of the oldest envelope in the ring; 0 when the ring is empty.
    virtual std::uint64_t first_seq() const = 0;
    /// The random number of this start of the agent.
    virtual std::uint64_t epoch() const = 0;
    /// events_after, first_seq and last_seq taken together under one hold of the lock.
    virtual EventsSince events_since(std::uint64_t after) const = 0;
    /// Broadcasts `value` to the current notification receivers; nothing is kept.
    virtual void publish_notification(nlohmann::json value) = 0;
    /// Whether anyone receives notifications now; lets a publisher skip building a costly
    /// value nobody would get.
    virtual bool has_notification_receivers() const = 0;
};

/// The one event hub of the process.
class EventBus final : public EventHub {
  public:
    /// Envelopes kept for polling.
    static constexpr std::size_t RING_CAPACITY = 256;
    /// Envelopes a live subscriber may fall behind before it loses the oldest.
    static constexpr std::size_t EVENT_CHANNEL_CAPACITY = 256;
    /// Notifications a live subscriber may fall behind before it loses the oldest.
    static constexpr std::size_t NOTIFICATION_CHANNEL_CAPACITY = 1024;

    /// An empty hub with a fresh random epoch (0 when the random source fails).
    EventBus();

    std::uint64_t publish_event(AgentEvent event) override;
    async::BroadcastReceiver<EventEnvelope> subscribe_events() override;
    std::vector<EventEnvelope> events_after(std::uint64_t after) const override;
    std::uint64_t last_seq() const override;
    std::uint64_t first_seq() const override;
    std::uint64_t epoch() const override;
    EventsSince events_since(std::uint64_t after) const override;
    void publish_notification(nlohmann::json value) override;
    bool has_notification_receivers() const override;

    /// A new receiver of the notifications published from now on.
    async::BroadcastReceiver<nlohmann::json> subscribe_notifications();

  private:
    std::vector<EventEnvelope> events_after_locked(std::uint64_t after) const;
    std::uint64_t first_seq_locked() const;

    async::BroadcastSender<EventEnvelope> events_;
    async::BroadcastSender<nlohmann::json> notifications_;
    std::uint64_t epoch_ = 0;

    mutable std::mutex mu_;
    // Fixed ring, allocated once: envelopes in order of seq, the oldest at `head_` (which
    // moves only once the ring is full).
    std::vector<EventEnvelope> ring_;
    std::size_t head_ = 0;
    std::uint64_t next_seq_ = 1;
};

/// A new hub: both channels, an empty ring, seq from 1, a fresh epoch.
std::shared_ptr<EventBus> event_bus_new();

/// A sink that hands every value to `hub`'s publish_notification.
EventSink event_sink_for(std::shared_ptr<EventHub> hub);

}  // namespace tarnwick
