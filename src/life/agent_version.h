// The version the agent reports everywhere (banner, MCP identity, status). It is defined in a
// generated source of its own, so that a build can link the same code under another version.
#pragma once

#include <string_view>

namespace tarnwick {

/// The agent's version, e.g. "1.0.145".
extern const std::string_view AGENT_VERSION;

}  // namespace tarnwick
