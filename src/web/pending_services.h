// The services of the memory store and the Playwright manager that the web API calls, in
// their least form: a memory store without records and a Playwright manager with an empty
// child slot. The subsystems themselves replace them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command-core/events.h"
#include "http/exchange.h"

namespace tarnwick {

// ---- Memory store -------------------------------------------------------------------------

/// The memory store's limits.
struct MemoryLimits {
    std::uint64_t max_entries = 10'000;
    std::uint64_t max_bytes = 67'108'864;
    std::optional<std::uint64_t> retention_days;
};

/// The knowledge base's store: its limits behind a read/write lock, its records behind a mutex.
class MemoryStore {
  public:
    explicit MemoryStore(MemoryLimits limits = {}) : limits_(limits) {}

    MemoryLimits limits() const {
        std::shared_lock lock(limits_mutex_);
        return limits_;
    }
    void set_limits(const MemoryLimits& limits) {
        std::unique_lock lock(limits_mutex_);
        limits_ = limits;
    }

  private:
    friend void enforce_memory_limits(MemoryStore& store);
    friend std::uint64_t memory_live_count(const MemoryStore& store);
    friend std::uint64_t memory_live_bytes(const MemoryStore& store);

    mutable std::shared_mutex limits_mutex_;
    MemoryLimits limits_;
    mutable std::mutex mutex_;
    std::uint64_t live_count_ = 0;
    std::uint64_t live_bytes_ = 0;
};

/// Applies the current limits at once (evicts, tombstones).
void enforce_memory_limits(MemoryStore& store);
/// Records not marked deleted.
std::uint64_t memory_live_count(const MemoryStore& store);
/// Content bytes of the live records.
std::uint64_t memory_live_bytes(const MemoryStore& store);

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
