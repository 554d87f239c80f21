// The two server-sent event streams: /api/events (the agent events, opened by the epoch) and
// /api/events/term (the panel notifications). Each item is rendered once for all viewers of its
// stream; each viewer is fed from its own queue of 128 chunks; at most 64 viewers of both
// streams together are served at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "command-core/events.h"
#include "web/panel_stage.h"

namespace tarnwick::web {

/// Most viewers of both streams together.
inline constexpr int SSE_MAX_VIEWERS = 64;
/// Chunks queued per viewer.
inline constexpr std::size_t SSE_VIEWER_QUEUE = 128;
/// How long a chunk waits for room in a full queue before the viewer is dropped.
inline constexpr std::chrono::seconds SSE_SEND_TIMEOUT{5};
/// The keep-alive periods of the two streams.
inline constexpr std::chrono::seconds SSE_EVENTS_KEEPALIVE{30};
inline constexpr std::chrono::seconds SSE_TERM_KEEPALIVE{60};
/// The keep-alive comment.
inline constexpr std::string_view SSE_PING = ": ping\n\n";

enum class StreamKind { Events, Notifications };

/// The live viewers of both streams.
std::atomic<int>& sse_viewers();

/// A taken viewer slot; gives it back when destroyed.
class SseViewerSlot {
  public:
    SseViewerSlot() = default;
    SseViewerSlot(SseViewerSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    SseViewerSlot& operator=(SseViewerSlot&&) = delete;
    ~SseViewerSlot();

  private:
    friend std::optional<SseViewerSlot> sse_viewer_slot();
    bool held_ = false;
};

/// Takes a slot; none when 64 are taken already.
std::optional<SseViewerSlot> sse_viewer_slot();

/// "data: {...,"event":...,"seq":n,"v":1}\n\n"
std::string sse_event_data(const EventEnvelope& envelope);
/// "data: <value>\n\n", an object with "v":1 added.
std::string sse_value_data(nlohmann::json value);
/// "data: {"v":1,"lagged":n}\n\n"
std::string sse_lagged_count_data(std::uint64_t missed);
/// "data: {"v":1,"lagged":true}\n\n"
std::string_view sse_lagged_notice();

/// One stream request, from the bearer check to the viewer's departure. Every answer (401,
/// 503, the stream) goes out on `exchange`; `log_answer` is called once it is ready.
boost::asio::awaitable<void> serve_event_stream(const WebState& state, const WebRequest& request,
                                                http::HttpExchange& exchange, StreamKind kind,
                                                const AnswerLog& log_answer);

}  // namespace tarnwick::web
