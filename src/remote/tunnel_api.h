// The Cloudflare API v4 calls of tunnel provisioning: the account, creating or adopting the
// named tunnel, the DNS record that points the device's hostname at it, the tunnel's remote
// ingress and the run token. Each call is blocking, builds its own request with a 30-second
// bound and carries the API token as a bearer token, never in a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command-core/result.h"

namespace tarnwick {

/// The Cloudflare API v4 base URL.
inline constexpr std::string_view CLOUDFLARE_API_BASE = "https://api.cloudflare.com/client/v4";
/// The tunnel service's CNAME domain, appended to the tunnel id in DNS records.
inline constexpr std::string_view CLOUDFLARE_TUNNEL_DOMAIN = "cfargotunnel.com";
/// Bound of one API request.
inline constexpr std::chrono::seconds CLOUDFLARE_API_TIMEOUT{30};
/// Byte limit of a reply quoted in a log line.
inline constexpr std::size_t API_REPLY_LOG_MAX_BYTES = 300;

/// One API token at one API base.
struct CloudflareApi {
    std::string base;
    std::string token;
};

/// CLOUDFLARE_API_BASE; builds with test hooks take TARNWICK_TEST_CLOUDFLARE_API instead.
std::string cloudflare_api_base();

/// The id of the token's first account, or nothing (silently).
std::optional<std::string> first_account_id(const CloudflareApi& api);

/// Creates the named tunnel (remotely configured); its id, or nothing (a refusal is logged).
std::optional<std::string> api_create_tunnel(const CloudflareApi& api,
                                             const std::string& tunnel_name);

/// The id of the first tunnel of that name that is not deleted, or nothing.
std::optional<std::string> api_find_tunnel(const CloudflareApi& api,
                                           const std::string& tunnel_name);

/// The zone of a hostname: the labels after its first one ("" when it has no '.').
std::string dns_zone_of(std::string_view hostname);

/// Creates the proxied CNAME record of `hostname` for the tunnel; true when it was created.
bool api_route_dns(const CloudflareApi& api, const std::string& tunnel_id,
                   const std::string& hostname);

/// Replaces the tunnel's remote ingress: `hostname` to the agent's loopback port, everything
/// else 404. An error text on failure ("Cloudflare answered HTTP 403 Forbidden", ...).
Result<void> push_remote_config(const CloudflareApi& api, const std::string& tunnel_id,
                                const std::string& hostname, std::uint16_t port);

/// The tunnel's run token, or nothing (a reply without one is logged).
std::optional<std::string> fetch_run_token(const CloudflareApi& api, const std::string& tunnel_id);

}  // namespace tarnwick
