// terminal_plan, with which a client declares, revises, clears or reads the plan of a session
// (kept in the session entry, shown in its snapshots and audited), and terminal_env, which
// tells a client about the device before it opens sessions: the default shell, the install
// directory, the agent's own node program with its version, and usage guidance.
#pragma once

#include <chrono>
#include <filesystem>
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

/// What `node --version` printed (trimmed), or "" when the program is missing, fails to start
/// or does not end within `timeout`. Blocks; the route runs it on the blocking pool.
std::string node_version(const std::filesystem::path& node, std::chrono::milliseconds timeout);

ToolRoute terminal_plan_route(const TerminalToolContext& context);
ToolRoute terminal_env_route(EnvOptions options = {});

}  // namespace tarnwick::terminal
