// The MCP diagnostics log, mcp_diag.log in the logs folder: one time-stamped line per note
// about the agent's MCP traffic (tool calls it dispatches, the MCP client's exchanges).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick {

/// File name of the MCP diagnostics log inside the logs folder.
inline constexpr std::string_view MCP_DIAG_LOG = "mcp_diag.log";

/// The line written for `message` at `unix_ms`: "[{unix_ms}] {message}".
std::string mcp_diag_line(std::uint64_t unix_ms, std::string_view message);

/// The wall clock as whole milliseconds since 1970-01-01 UTC; 0 when it reads earlier.
std::uint64_t unix_time_ms();

/// Appends one time-stamped line to mcp_diag.log in the agent's logs folder. Never fails:
/// a line that cannot be written is dropped.
void mcp_diag(std::string_view message);

/// Same, in the given logs folder.
void mcp_diag(const std::filesystem::path& logs_folder, std::string_view message);

}  // namespace tarnwick
