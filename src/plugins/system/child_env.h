// The environment changes the system tools apply to the programs they start (ping): none in
// the agent. Which program starts is never up to them: each is the system's own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::system_tools {

/// Changes applied in order over the agent's environment: a value sets the variable, none
/// removes it.
using ChildEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

}  // namespace tarnwick::system_tools
