// The browser MCP server as a child of the agent: where its node program and entry script
// live, the command line and environment it is started with, the probe of the embedded
// desktop view's DevTools endpoint that decides between driving that browser and a headless
// one, and the test of which hosts a plain-http MCP URL may name.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command-core/command_error.h"
#include "platform/peer_account.h"
#include "platform/process.h"

namespace tarnwick {

/// The embedded desktop view's DevTools port on the loopback address. Nothing the agent
/// starts is given it: its browsers reach the view through the agent's relay
/// (desktop_cdp_endpoint).
inline constexpr std::uint16_t DESKTOP_CDP_PORT = 9333;
/// Time limit of the DevTools probe.
inline constexpr std::chrono::milliseconds DESKTOP_CDP_PROBE_TIMEOUT{300};
/// Set to "0" for every Playwright MCP server the agent starts.
inline constexpr std::string_view PLAYWRIGHT_MCP_PING_TIMEOUT_VAR =
    "PLAYWRIGHT_MCP_PING_TIMEOUT_MS";
/// Refusal when neither the node program nor the entry script can be found.
inline constexpr std::string_view BUNDLED_PLAYWRIGHT_MISSING =
    "bundled playwright not found (components/playwright/) — run the installer";

/// The Playwright folder of the components folder `components` (the agent's own when empty).
std::filesystem::path playwright_dir(const std::filesystem::path& components = {});
/// The node program of the Playwright folder (its name carries the platform's suffix).
std::filesystem::path playwright_node_path(const std::filesystem::path& pw_dir);
/// The Playwright MCP server's entry script: node_modules/@playwright/mcp/cli.js.
std::filesystem::path playwright_mcp_cli(const std::filesystem::path& pw_dir);

/// True when something accepts a TCP connection on 127.0.0.1:`port` within `timeout`; the
/// connection is closed at once. Blocks its caller.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

/// True when the desktop view's DevTools port is held by the device's owner (or, on Windows,
/// the console session's user, whose desktop runs the view) and accepts a connection within
/// 300 ms. Who listens is read from the system's socket tables before anything connects, and
/// again after the probe's connection, so that a listener swapped in between is caught; a
/// listener of any other account counts as no view (logged when it is first seen). Bounded
/// blocking work, not for a runtime worker.
bool desktop_cdp_attached();
/// The endpoint a browser of the agent attaches to when desktop_cdp_attached: the agent's
/// relay to the view (desktop_view_relay_endpoint), which checks the view's port again for
/// every connection; never the view's own port. None when the view is not the owner's or the
/// relay cannot be had (the caller then starts a headless browser of its own).
std::optional<std::string> desktop_cdp_endpoint();

/// Notes who listens on the desktop view's port (`port`) at one look: another account's
/// listener is logged once each time one appears there, not at every look. True for the
/// owner's.
bool note_desktop_port_listener(platform::ListenerOwner owner,
                                std::uint16_t port = DESKTOP_CDP_PORT);

/// The registry's node path, else the Playwright folder's node program when it exists, paired
/// with the entry script; none unless both exist. The search path is not consulted.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> playwright_mcp_command(
    const std::filesystem::path& components = {});

/// The server's options after the entry script: the DevTools endpoint or a headless chromium,
/// "--ignore-https-errors" (devices often have self-signed certificates), the output folder.
std::vector<std::string> playwright_mcp_args(const std::optional<std::string>& cdp_endpoint,
                                             const std::filesystem::path& output_dir);

/// The stdio child of the MCP bridge: program, arguments, environment and pipes; it runs as
/// one of the agent's private helpers (make_helper_child_private) with `temp_dir` (the
/// agent's helper temporary folder when empty). The test overrides of the node program and
/// entry script count only in builds with test hooks. Blocking work (the desktop view's
/// probe, folders), not for a runtime worker.
std::expected<platform::SpawnOptions, CommandError> browser_mcp_child_command(
    const std::filesystem::path& components = {}, const std::filesystem::path& output_dir = {},
    const std::filesystem::path& temp_dir = {});

/// True when a plain "http" MCP URL may name `host`: loopback, ".local" names and the private
/// IPv4 ranges.
bool mcp_url_host_allowed(std::string_view host);

}  // namespace tarnwick
