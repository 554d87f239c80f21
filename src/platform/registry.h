// The agent's own registry key (InstallDir, DataDir, NodePath). On Windows it is read with
// `reg query`; elsewhere a key file stands in for it and is read the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

/// The key that holds the agent's installation values.
inline constexpr std::string_view AGENT_REGISTRY_KEY = "HKLM\\SOFTWARE\\Tarnwick\\Agent";

/// Output of `reg query <AGENT_REGISTRY_KEY> /v <name>`, or nothing when the query cannot run
/// or ends with a non-zero exit code (no such key or value). On POSIX the output is the text
/// of the key file (`TARNWICK_REGISTRY_FILE`, else /etc/tarnwick/agent.reg) when it names the
/// value.
std::optional<std::string> reg_query_agent_value(std::string_view name);

}  // namespace tarnwick::platform
