// What the bridge needs of the browser side: the prepared command of the browser MCP child,
// the hosts a plain-http MCP URL may name, and whether the desktop view's browser answers.
#pragma once

#include <expected>
#include <string_view>

#include "command-core/command_error.h"
#include "platform/process.h"

namespace tarnwick {

/// The browser MCP child, ready to start with its pipes.
std::expected<platform::SpawnOptions, CommandError> bridge_child_command();

/// True when a plain "http" MCP URL may name `host`.
bool bridge_url_host_allowed(std::string_view host);

/// True when the desktop view's DevTools endpoint answers.
bool bridge_desktop_attached();

}  // namespace tarnwick
