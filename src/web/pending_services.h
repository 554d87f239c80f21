// The Playwright manager's services that the web API calls, in their least form: a manager
// with an empty child slot, a start that only finds a server already on its port, and the
// port test. The browser automation subsystem replaces them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command-core/events.h"
#include "http/exchange.h"

namespace tarnwick {

// ---- Playwright manager -------------------------------------------------------------------

/// The port of the Playwright MCP server.
inline constexpr std::uint16_t PLAYWRIGHT_PORT = 9229;

/// The Playwright MCP child the manager holds.
struct PlaywrightChild {
    std::uint32_t pid = 0;
    std::uint16_t port = PLAYWRIGHT_PORT;
    /// Unix ms of the start.
    std::uint64_t started_at = 0;
    /// Whether the child has exited, asked without waiting; none when the query failed.
    std::function<std::optional<bool>()> try_exited;
};

/// The shared state of the Playwright MCP child.
class PlaywrightManager {
  public:
    explicit PlaywrightManager(EventSink sink = {}) : sink_(std::move(sink)) {}

    /// The child slot.
    std::mutex mutex;
    std::optional<PlaywrightChild> child;

    /// Sends {"ev":"playwright-changed"} through the sink, when there is one.
    void notify_playwright_changed() const {
        if (sink_) sink_(nlohmann::json{{"ev", "playwright-changed"}});
    }

  private:
    EventSink sink_;
};

/// The start answer: {"external":true,"ok":true,"port":9229,"status":"already_running"} when
/// the port answers already, {"ok":true,"port":9229,"status":"started"}, or a finished 500.
boost::asio::awaitable<std::variant<nlohmann::json, http::Response>> playwright_start(
    PlaywrightManager& manager);
/// True when a TCP connection to 127.0.0.1:9229 succeeds within 2 s.
boost::asio::awaitable<bool> playwright_port_open();

}  // namespace tarnwick
