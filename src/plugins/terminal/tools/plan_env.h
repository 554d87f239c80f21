// terminal_plan, with which a client declares, revises, clears or reads the plan of a session
// (kept in the session entry, shown in its snapshots and audited), and terminal_env, which
// tells a client about the device before it opens sessions: the default shell, the install
// directory, the agent's own node program with its version (or why it was not started), and
// usage guidance.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/mod.h"
#include "plugins/terminal/mod.h"

namespace tarnwick::terminal {

/// Most steps a plan keeps.
inline constexpr std::size_t PLAN_MAX_STEPS = 24;
/// Longest wait for the node program to report its version.
inline constexpr std::chrono::milliseconds NODE_VERSION_TIMEOUT{4000};

/// The example terminal_env gives of reaching the local network's router.
inline constexpr std::string_view ROUTER_REACHABLE_HINT = "ssh admin@192.168.1.1 (admin)";

/// Where terminal_env looks; tests point it at their own install folder.
struct EnvOptions {
    /// Empty: the agent's install directory.
    std::filesystem::path install_dir{};
    std::chrono::milliseconds node_timeout = NODE_VERSION_TIMEOUT;
};

/// The agent's node program under the install directory `install`:
/// components/playwright/node (with the platform's executable suffix).
std::filesystem::path bundled_node_path(const std::filesystem::path& install);

/// What terminal_env reports of the agent's node program besides its path.
struct NodeVersion {
    /// What `node --version` printed (trimmed); "" when it was not started, failed to start or
    /// did not end in time.
    std::string version;
    /// Why it was not started: the judgement every road to the component's node passes
    /// (check_component_node) refused it.
    std::optional<std::string> refused;
};

/// The version of the node program `node` of the components folder `components`: nothing is
/// started when the program is missing, nor when the judgement of the browser tools refuses it
/// (check_component_node: node and the Playwright folder by the rule for code); otherwise
/// `node --version` on the agent's own road, waited for at most `timeout`. Blocks; the route
/// runs it on a thread of its own.
NodeVersion node_version(const std::filesystem::path& node, const std::filesystem::path& components,
                         std::chrono::milliseconds timeout);

ToolRoute terminal_plan_route(const TerminalToolContext& context);
ToolRoute terminal_env_route(EnvOptions options = {});

}  // namespace tarnwick::terminal
