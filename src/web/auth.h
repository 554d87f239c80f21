// Bearer authentication of the MCP endpoint and the web API: the device-token test (constant
// time), the per-address record of refusals with its growing back-off, the 401 answers, and
// the filter that guards /mcp. One process-wide failure record is shared by both entry
// points, so refusals on one slow down refusals on the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "http/exchange.h"

namespace tarnwick {

struct ServerState;

namespace web {

/// At most this many addresses are kept in the failure record.
inline constexpr std::size_t AUTH_FAILURE_MAP_CAPACITY = 512;
/// The back-off after the sixth and every later refusal.
inline constexpr std::uint64_t AUTH_BACKOFF_MAX_MS = 2000;
/// The body of every 401 answer.
inline constexpr std::string_view UNAUTHORIZED_BODY = R"({"ok":false,"error":"unauthorized"})";
/// The path of the protected-resource document named in /mcp's 401.
inline constexpr std::string_view PROTECTED_RESOURCE_PATH = "/.well-known/oauth-protected-resource";

/// A request's peer address; none for requests that carry no connection information.
using PeerIp = std::optional<boost::asio::ip::address>;

/// The back-off in milliseconds after `failures` refusals: 0, 100, 200, 400, 800, 1600, then
/// 2000 for every count above 5.
std::uint64_t auth_backoff_ms(std::uint32_t failures);

/// The refusals per peer address. Thread-safe; the clock gives Unix milliseconds.
class AuthFailureMap {
  public:
    using Clock = std::function<std::uint64_t()>;

    struct Entry {
        /// Refusals since the address last passed; saturates instead of wrapping.
        std::uint32_t failures = 0;
        /// Until when (Unix ms) a further refusal is delayed.
        std::uint64_t blocked_until_ms = 0;
    };

    explicit AuthFailureMap(Clock now_ms = {}, std::size_t capacity = AUTH_FAILURE_MAP_CAPACITY);

    /// How long a refusal from `peer` has to wait now: what is left of its block, else 0.
    std::uint64_t delay_ms(const PeerIp& peer) const;
    /// Counts one refusal from `peer` and blocks it for the back-off of the new count. When
    /// the record is full, entries whose block has run out make room; when none has, the
    /// refusal of a new address is not recorded. Nothing for an absent peer.
    void record(const PeerIp& peer);
    /// Forgets `peer` (it passed the token test). Nothing for an absent peer.
    void clear(const PeerIp& peer);

    std::optional<Entry> entry(const PeerIp& peer) const;
    std::size_t size() const;

  private:
    Clock now_ms_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<boost::asio::ip::address, Entry> entries_;
    // The size of entries_, written under the mutex: a request finds an empty record (the
    // usual case) without taking the lock.
    std::atomic<std::size_t> held_{0};
};

/// The process-wide failure record.
AuthFailureMap& auth_failure_map();

/// auth_failure_map().delay_ms / record / clear.
std::uint64_t auth_failure_delay(const PeerIp& peer);
void auth_failure_record(const PeerIp& peer);
void auth_failure_clear(const PeerIp& peer);

/// The token test: a configured token that is not blank, and an Authorization header of
/// visible ASCII (and tab) reading "Bearer " (the scheme in any case) followed by exactly
/// that token. The token comparison takes the same time whatever the bytes are.
bool bearer_token_matches(const std::optional<std::string>& device_token,
                          const http::Request& request);

/// The configured device token, read without copying the rest of the configuration.
std::optional<std::string> configured_device_token(const ServerState& state);

/// The peer address of an exchange; an unspecified address (0.0.0.0, ::) counts as none.
PeerIp exchange_peer_ip(const http::HttpExchange& exchange);

/// "{scheme}://{host}" as the request names it: https only when x-forwarded-proto is exactly
/// "https"; the Host header as received when it is 1 to 127 visible ASCII bytes without "/",
/// else "127.0.0.1".
std::string public_base_url(const http::Request& request);

/// The 401 of /mcp: the body, Content-Type and a WWW-Authenticate header pointing at the
/// protected-resource document.
http::Response unauthorized_response(const http::Request& request);

/// The 401 of the web API: the body with only its Content-Type header.
http::Response unauthorized_plain_response();

/// Waits a delay without blocking a thread.
using AuthSleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

/// Where the bearer check keeps its refusals and how it waits; the process-wide record and
/// the runtime's timer unless a test supplies others.
struct AuthEnv {
    AuthFailureMap* failures = nullptr;
    AuthSleeper sleep;
};

/// The process-wide failure record with a timer-based sleeper.
AuthEnv process_auth_env();

/// The passing half of check_bearer without its coroutine: true (the address forgotten) when
/// the request has the token; false, with nothing recorded, when check_bearer has to run.
bool bearer_passes(const http::Request& request, const std::optional<std::string>& device_token,
                   const PeerIp& peer, const AuthEnv& env);

/// The web API's bearer check: none when the request passes (its address is then forgotten),
/// else the 401 after the address's back-off delay. A missing device token is a refusal like
/// any other.
boost::asio::awaitable<std::optional<http::Response>> check_bearer(
    const http::Request& request, const std::optional<std::string>& device_token,
    const PeerIp& peer, AuthEnv env = process_auth_env());

/// The filter in front of the MCP service: requests with the device token go to `inner`
/// unchanged; with no token configured the 401 comes at once; otherwise the refusal is
/// recorded and answered after the address's back-off.
http::HttpHandler mcp_auth_layer(std::shared_ptr<const ServerState> state, http::HttpHandler inner,
                                 AuthEnv env = process_auth_env());

}  // namespace web
}  // namespace tarnwick
