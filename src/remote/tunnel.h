// remote/: access to the device from afar: the Cloudflare tunnel (its provisioning in this
// header, the API calls, the cloudflared program and its supervisor) and the relay poller. It
// includes http/, life/, files/, text/, platform/, async/ and command-core/.
//
// Cloudflare tunnel provisioning and the tunnel file. `provision_tunnel` turns a Cloudflare
// API token into the device's named tunnel: the verified cloudflared, the login, the tunnel
// id, the DNS route, the remote ingress, the run token, and finally `etc/tunnel.yml`, whose
// every write raises the restart generation that the cloudflared supervisor follows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command-core/result.h"
#include "remote/tunnel_cloudflared.h"

namespace tarnwick {

/// Longest value is_safe_value accepts.
inline constexpr std::size_t SAFE_VALUE_MAX_BYTES = 253;
/// Byte limit of the first list's output in the tunnel-id failure text.
inline constexpr std::size_t LIST_BEFORE_MAX_BYTES = 400;
/// Prefix of the device's tunnel name.
inline constexpr std::string_view TUNNEL_NAME_PREFIX = "tarnwick-agent-";

/// Texts that end a provisioning run early.
inline constexpr std::string_view HOSTNAME_INVALID_TEXT =
    "cannot provision: tarnwick-agent.hostname missing or invalid (set it via `tarnwick setup "
    "--hostname <sub>` first)";
inline constexpr std::string_view TOKEN_MALFORMED_TEXT =
    "cannot provision: gateway returned a malformed API token";
inline constexpr std::string_view LOGIN_FAILED_TEXT = "cloudflared login failed";

/// Everything one provisioning run reads from outside its inputs.
struct TunnelEnvironment {
    /// The cloudflared program in the components folder.
    std::filesystem::path cloudflared;
    /// `etc/tunnel.yml`.
    std::filesystem::path tunnel_file;
    /// `etc/tarnwick-agent.hostname`.
    std::filesystem::path hostname_file;
    /// Where the verified cloudflared comes from.
    CloudflaredSource source;
    /// The Cloudflare API base URL.
    std::string api_base;
    /// Origin certificate folders.
    CertificateFolders certificates;
    /// The agent's profile folder, for the credentials-file fallback.
    std::optional<std::string> profile_dir;
};

/// The environment of the running agent: its install tree, the built-in release, API and
/// certificate folders (or their test-hook replacements), its profile folder.
TunnelEnvironment default_tunnel_environment();

/// True for 1 to 253 bytes of ASCII letters, digits, '-', '.' and '_' not starting with '-'.
bool is_safe_value(std::string_view value);

/// "tarnwick-agent-" and the hostname's first label.
std::string tunnel_name_for(std::string_view hostname);

/// The credentials file an interactive login writes for `tunnel_id`: under the profile's
/// `.cloudflared` folder, else the relative ".cloudflared/<id>.json".
std::string credentials_path(const std::optional<std::string>& profile_dir,
                             std::string_view tunnel_id);

/// The tunnel file's second line: the run token when there is one, else the credentials
/// file.
std::string tunnel_secret_line(const std::optional<std::string>& run_token,
                               std::string_view credentials);

/// The whole tunnel file.
std::string tunnel_file_text(std::string_view tunnel_id, std::string_view secret_line,
                             std::string_view hostname, std::uint16_t port);

/// Replaces the tunnel file with `text`, owner-only (the write fails when the restriction
/// cannot be set) and raises the restart generation; "could not write {} ({})" otherwise,
/// with the old file and the generation unchanged.
Result<void> write_tunnel_file(const std::filesystem::path& target, std::string_view text);

/// The restart generation: 0 at start, raised by one on every successful tunnel-file write.
std::uint64_t tunnel_generation();

/// The result text once the tunnel file was (or was not) written.
std::string tunnel_outcome_text(const std::optional<std::string>& write_error,
                                const std::optional<std::string>& remote_error,
                                std::string_view hostname);

/// The whole provisioning run in `env`, blocking; returns the outcome text or the text of the
/// step that stopped it.
std::string provision_tunnel_in(const TunnelEnvironment& env,
                                const std::optional<std::string>& download_url,
                                const std::string& api_token, std::uint16_t port);

/// The provisioning run for the running agent, on the blocking pool. `download_url` is the
/// configured release site, `api_token` the console's Cloudflare API token (never stored or
/// logged) and `port` the agent's listen port.
boost::asio::awaitable<std::string> provision_tunnel(std::optional<std::string> download_url,
                                                     std::string api_token, std::uint16_t port);

}  // namespace tarnwick
