// The panel's page and assets: the index template, the token page, the decision of which of
// the two a request gets (host, proxy header, the device's owner on a loopback connection, or
// a panel grant redeemed with the management console), asset replies with their caching and
// cross-origin headers, and the record of redeemed grants.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/exchange.h"
#include "web/grant_redemptions.h"

namespace tarnwick::web {

/// The console gateway domain (two labels): the hosts under it that may get the token page.
inline constexpr std::string_view CONSOLE_GATEWAY_DOMAIN = "tarnwick.cloud";
/// How long a redeemed grant is remembered across restarts.
inline constexpr std::chrono::seconds GRANT_MEMORY{600};
/// The whole redemption exchange with the console.
inline constexpr std::chrono::seconds GRANT_REDEEM_TIMEOUT{5};

/// Sets the Cache-Control header of a built response, replacing any earlier one.
void set_cache_control(http::Response& response, std::string_view value);

/// The index template with the asset version applied to the stylesheet and script links.
std::string panel_index_template();

/// The index page carrying `token` as window.__PANEL_TOKEN__ (escaped so that it can never
/// close its script element).
std::string panel_index_page(std::string_view token);

/// The content type of an asset reply, from the requested name.
std::string_view panel_asset_content_type(std::string_view name);

/// The reply for one asset name: 200 with the bytes, "no-cache" and (but for index.html)
/// the cross-origin headers; 404 "not found" for a name not in the table.
http::Response serve_panel_asset(std::string_view name, std::string_view content_type);

/// What the index decision reads of a request and the configuration.
struct PanelIndexInputs {
    std::optional<std::string> device_token;
    std::optional<std::string> proxy_secret;
    std::optional<std::string> console_url;
    /// The Host header without its port (none when absent or not visible ASCII).
    std::optional<std::string> host;
    /// The first x-tarnwick-auth value, when every byte is TAB or printable ASCII.
    std::optional<std::string> proxy_header;
    /// The peer is 127.0.0.0/8 or ::1 and its process runs as the agent's own account or as
    /// an administrator of the device (false for relayed requests).
    bool local_owner = false;
};

/// A gateway agent host: "d…" + "." + "agent." + the gateway domain, exactly three dots.
bool is_gateway_agent_host(std::string_view host);

/// Whether the request may get the token page without a grant.
bool panel_token_condition(const PanelIndexInputs& inputs);

/// A well-formed grant: exactly 32 characters of 0-9 and a-f.
bool is_valid_grant(std::string_view grant);

/// What spending a grant came to.
enum class GrantSpend {
    /// The grant was not spent before, and the file now holds it.
    Spent,
    /// The grant was spent already.
    AlreadySpent,
    /// The grant is in the set, but the file could not be written.
    NotWritten,
};

/// The grants this device has spent: every grant sent to the console, recorded before it
/// leaves, and taken off again only once the console refused it or it reached nobody. A set in
/// memory, kept on disk (one line per grant, all stamped with the time of the last write) and
/// reloaded for GRANT_MEMORY after a restart. Threads change the set at the same time: the file
/// has one writer at a time, each writing the whole set as it stands when its turn comes, so
/// the file never goes back to an older state of the set.
class RedeemedGrants {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    explicit RedeemedGrants(std::filesystem::path file, Clock clock = {});

    bool contains(const std::string& grant);
    /// Adds the grant and rewrites the file, unless a write since has taken the grant in: the
    /// new content goes to a staged file of a fresh name, created exclusively, which replaces
    /// the file whole. Nothing is written for a grant the set holds already. Blocking: call it
    /// off the runtime. A failed write is logged (a few lines a minute, then counted); the
    /// grant stays in the set, and the next write takes it in.
    GrantSpend spend(const std::string& grant);
    /// Takes the grant off the set and rewrites the file the same way.
    void forget(const std::string& grant);

  private:
    void load_once();
    std::uint64_t now_secs() const;
    /// Writes the set to the file unless the file holds it as it stood after `change` (a
    /// count of changes_) or later; whether it does.
    bool write_through(std::uint64_t change);

    std::filesystem::path file_;
    Clock clock_;
    std::once_flag loaded_;
    std::mutex mutex_;
    std::set<std::string> grants_;
    /// Changes made to the set so far, under mutex_.
    std::uint64_t changes_ = 0;
    /// The turn of the one writer of the file; held across the write.
    std::mutex write_turn_;
    /// Of the changes, how many the file holds: under write_turn_.
    std::uint64_t written_ = 0;
};

/// The process's record, in the install's etc folder.
RedeemedGrants& redeemed_grants();

/// The answer to GET /panel, /panel/, /desktop or /desktop/: the token page when the token
/// condition holds, else (under /panel only) when a grant in `query` is redeemed with the
/// console through `redemptions` (recorded in `grants` as spent before it is sent), else the
/// plain page.
/// Cancelled through Asio (its client has gone), it leaves the redemption it waits for.
boost::asio::awaitable<http::Response> panel_index_response(std::string_view path,
                                                            std::string_view query,
                                                            PanelIndexInputs inputs,
                                                            RedeemedGrants& grants,
                                                            GrantRedemptions& redemptions);

}  // namespace tarnwick::web
