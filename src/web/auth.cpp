// Bearer authentication and the per-address failure back-off.
#include "web/auth.h"

#include <array>
#include <limits>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "command-core/config.h"
#include "mcp/diag.h"
#include "plugins/mod.h"
#include "text/text.h"

namespace tarnwick::web {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

// Indexed by the number of failures so far: the first costs 100 ms, the fifth 1600 ms, and from
// the sixth on auth_backoff_ms uses AUTH_BACKOFF_MAX_MS.
constexpr std::array<std::uint64_t, 6> BACKOFF_TABLE_MS = {0, 100, 200, 400, 800, 1600};
constexpr std::string_view BEARER_PREFIX = "Bearer ";
constexpr std::size_t MAX_PUBLIC_HOST_BYTES = 127;
constexpr std::string_view FALLBACK_PUBLIC_HOST = "127.0.0.1";

// Accepts tab, space and visible ASCII. Line breaks, other control characters and bytes above 0x7E
// fail.
bool is_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view bytes) {
    Digest digest{};
    unsigned int length = 0;
    // Fetched once: the implicit fetch behind EVP_sha256() takes the provider store's lock on
    // every call, which every request of every thread would otherwise contend for.
    static EVP_MD* const SHA256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Falls back to the implicit fetch if the explicit one gave nothing.
    const EVP_MD* md = SHA256 ? SHA256 : EVP_sha256();
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr) != 1)
        digest.fill(0);
    return digest;
}

// Equality whose duration does not depend on where the texts differ: both are hashed and the
// digests compared without an early exit, so neither the content nor the configured length
// shows in the timing.
bool constant_time_equal(std::string_view a, std::string_view b) {
    const Digest da = sha256(a);
    const Digest db = sha256(b);
    const bool same_digest = CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
    // A single & evaluates both sides, where && would skip the length test after a digest
    // mismatch.
    return same_digest & (a.size() == b.size());
}

http::Response json_401(std::string_view body) {
    http::Response response(beast_http::status::unauthorized, 11);
    response.set(beast_http::field::content_type, "application/json");
    response.body() = std::string(body);
    // Sets the content length from the body, so it must come after the body is assigned.
    response.prepare_payload();
    return response;
}

// Suspends only the calling coroutine; its thread goes on with other work. The timer lives in the
// coroutine frame for as long as the wait lasts.
asio::awaitable<void> timer_sleep(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::uint64_t auth_backoff_ms(std::uint32_t failures) {
    return failures < BACKOFF_TABLE_MS.size() ? BACKOFF_TABLE_MS[failures] : AUTH_BACKOFF_MAX_MS;
}

// An empty clock function is replaced by unix_time_ms; passing another one lets the caller control
// the time.
AuthFailureMap::AuthFailureMap(Clock now_ms, std::size_t capacity)
    : now_ms_(now_ms ? std::move(now_ms) : Clock(unix_time_ms)), capacity_(capacity) {}

std::uint64_t AuthFailureMap::delay_ms(const PeerIp& peer) const {
    // held_ mirrors the number of entries, so while no failure is on record a request gets its
    // answer without taking the lock.
    if (!peer || held_.load(std::memory_order_acquire) == 0) return 0;
    const std::uint64_t now = now_ms_();
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(*peer);
    // A lapsed entry gives no delay but is kept with its count, so the next failure continues from
    // there. The test also keeps the subtraction below from wrapping.
    if (it == entries_.end() || it->second.blocked_until_ms <= now) return 0;
    return it->second.blocked_until_ms - now;
}

void AuthFailureMap::record(const PeerIp& peer) {
    if (!peer) return;
    const std::uint64_t now = now_ms_();
    std::lock_guard lock(mutex_);
    // Only a new address meets the capacity limit; one already held is counted even when the map
    // is full. Lapsed entries are dropped to make room, and if none can go the newcomer is not
    // stored, so the map stays within capacity_.
    if (entries_.size() >= capacity_ && !entries_.contains(*peer)) {
        std::erase_if(entries_,
                      [now](const auto& item) { return item.second.blocked_until_ms <= now; });
        // Updated here as well because the next line may return with entries already erased.
        held_.store(entries_.size(), std::memory_order_release);
        if (entries_.size() >= capacity_) return;
    }
    Entry& entry = entries_[*peer];
    held_.store(entries_.size(), std::memory_order_release);
    // Stops at the maximum; wrapping to 0 would take the back-off to its start again.
    if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
    const std::uint64_t backoff = auth_backoff_ms(entry.failures);
    // The block runs from this failure, not from the end of the last block: a first failure at
    // 5000 blocks until 5100, a second at 5050 until 5250. Comparing by subtraction avoids
    // overflow, and a sum that would not fit becomes the maximum.
    entry.blocked_until_ms = now > std::numeric_limits<std::uint64_t>::max() - backoff
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : now + backoff;
}

// Removes the count along with the block, so the address's next failure starts at 100 ms again.
void AuthFailureMap::clear(const PeerIp& peer) {
    if (!peer || held_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(mutex_);
    entries_.erase(*peer);
    held_.store(entries_.size(), std::memory_order_release);
}

// Returns a copy, which stays valid after the lock is released.
std::optional<AuthFailureMap::Entry> AuthFailureMap::entry(const PeerIp& peer) const {
    if (!peer) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(*peer);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t AuthFailureMap::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// One map for the whole process, built on first use; the language makes that first construction
// happen once even with several threads.
AuthFailureMap& auth_failure_map() {
    static AuthFailureMap map;
    return map;
}

std::uint64_t auth_failure_delay(const PeerIp& peer) {
    return auth_failure_map().delay_ms(peer);
}
void auth_failure_record(const PeerIp& peer) {
    auth_failure_map().record(peer);
}
void auth_failure_clear(const PeerIp& peer) {
    auth_failure_map().clear(peer);
}

// A missing or blank configured token matches nothing, so an empty token in the request cannot
// pass. The header is compared as sent after the prefix, without trimming.
bool bearer_token_matches(const std::optional<std::string>& device_token,
                          const http::Request& request) {
    if (!device_token || is_blank(*device_token)) return false;
    const auto header = request.find(beast_http::field::authorization);
    if (header == request.end()) return false;
    const std::string_view value(header->value().data(), header->value().size());
    // The scheme name is case-insensitive; the token after it is not.
    if (!is_header_text(value) || value.size() < BEARER_PREFIX.size() ||
        !boost::beast::iequals(value.substr(0, BEARER_PREFIX.size()), BEARER_PREFIX))
        return false;
    return constant_time_equal(value.substr(BEARER_PREFIX.size()), *device_token);
}

std::optional<std::string> configured_device_token(const ServerState& state) {
    return state.shared_config.read(
        [](const Config& config) { return config.server.device_token; });
}

// An unspecified address becomes none. AuthFailureMap skips none in every call, so such a peer is
// neither delayed nor counted.
PeerIp exchange_peer_ip(const http::HttpExchange& exchange) {
    const auto& address = exchange.peer();
    if (address.is_unspecified()) return std::nullopt;
    return address;
}

// Built from what the client or a proxy sent. Only the exact text "https" changes the scheme;
// anything else, "HTTPS" included, leaves http.
std::string public_base_url(const http::Request& request) {
    std::string_view scheme = "http";
    if (const auto proto = request.find("x-forwarded-proto"); proto != request.end()) {
        if (std::string_view(proto->value().data(), proto->value().size()) == "https")
            scheme = "https";
    }
    std::string_view host = FALLBACK_PUBLIC_HOST;
    if (const auto field = request.find(beast_http::field::host); field != request.end()) {
        const std::string_view value(field->value().data(), field->value().size());
        // A host that is empty, over 127 bytes, not plain header text or holding a slash is
        // replaced by the fallback; a slash would run on into the path part of the URL.
        if (!value.empty() && value.size() <= MAX_PUBLIC_HOST_BYTES && is_header_text(value) &&
            value.find('/') == std::string_view::npos)
            host = value;
    }
    return std::string(scheme) + "://" + std::string(host);
}

http::Response unauthorized_response(const http::Request& request) {
    http::Response response = json_401(UNAUTHORIZED_BODY);
    // The URL carries the Host header as the client sent it, which may hold quotes.
    std::string quoted;
    // Inside a quoted header value, a quote or backslash needs a backslash before it: a host of
    // a"b is written as a\"b, so the value does not end early.
    for (char c : public_base_url(request) + std::string(PROTECTED_RESOURCE_PATH)) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    response.set(beast_http::field::www_authenticate,
                 "Bearer resource_metadata=\"" + quoted + "\"");
    return response;
}

// The same 401 and body without the header that points to the resource metadata; check_bearer
// answers with this one.
http::Response unauthorized_plain_response() {
    return json_401(UNAUTHORIZED_BODY);
}

// Holds a plain pointer to the map, which is static and so outlives the requests that use it.
AuthEnv process_auth_env() {
    return AuthEnv{&auth_failure_map(), timer_sleep};
}

// A mismatch is not recorded here, unlike in check_bearer; a match still clears the address's
// earlier failures.
bool bearer_passes(const http::Request& request, const std::optional<std::string>& device_token,
                   const PeerIp& peer, const AuthEnv& env) {
    if (!bearer_token_matches(device_token, request)) return false;
    env.failures->clear(peer);
    return true;
}

// No value means the request may go on; a response is the refusal to send. The right token is
// accepted without waiting, even while its address is blocked. The first wrong one is refused at
// once, and a second within 100 ms waits out the remainder.
asio::awaitable<std::optional<http::Response>> check_bearer(
    const http::Request& request, const std::optional<std::string>& device_token,
    const PeerIp& peer, AuthEnv env) {
    // The delay is read before this request counts, so a refusal waits out the earlier ones.
    const std::uint64_t delay = env.failures->delay_ms(peer);
    if (bearer_token_matches(device_token, request)) {
        env.failures->clear(peer);
        co_return std::nullopt;
    }
    // Recorded before the wait, so other requests from the same address that arrive meanwhile
    // already see the longer block.
    env.failures->record(peer);
    if (delay > 0) co_await env.sleep(std::chrono::milliseconds(delay));
    co_return unauthorized_plain_response();
}

namespace {

struct AuthLayer {
    std::shared_ptr<const ServerState> state;
    http::HttpHandler inner;
    AuthEnv env;
};

// A free coroutine, so that its frame owns what it uses rather than borrowing the closure of
// the handler that started it.
asio::awaitable<void> authenticate_mcp_request(std::shared_ptr<const AuthLayer> layer,
                                               http::HttpExchange& exchange) {
    const http::Request& request = exchange.request();
    const auto token = configured_device_token(*layer->state);
    // With no token configured no request can pass, so each is refused at once and none counts as
    // a failure.
    if (!token) {
        co_await exchange.respond(unauthorized_response(request));
        co_return;
    }
    const PeerIp peer = exchange_peer_ip(exchange);
    const std::uint64_t delay = layer->env.failures->delay_ms(peer);
    if (bearer_token_matches(token, request)) {
        layer->env.failures->clear(peer);
        // Reached only after the token matched, and before the inner handler starts.
        exchange.connection_proven();
        co_await layer->inner(exchange);
        co_return;
    }
    layer->env.failures->record(peer);
    if (delay > 0) co_await layer->env.sleep(std::chrono::milliseconds(delay));
    co_await exchange.respond(unauthorized_response(request));
}

}  // namespace

http::HttpHandler mcp_auth_layer(std::shared_ptr<const ServerState> state, http::HttpHandler inner,
                                 AuthEnv env) {
    auto layer = std::make_shared<const AuthLayer>(
        AuthLayer{std::move(state), std::move(inner), std::move(env)});
    // The closure and each running request hold a share of the layer, so a request in progress
    // keeps it alive even if the handler itself is destroyed.
    return
        [layer](http::HttpExchange& exchange) { return authenticate_mcp_request(layer, exchange); };
}

}  // namespace tarnwick::web
