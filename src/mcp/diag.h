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

/// Appends one time-stamped line to mcp_diag.log in the agent's logs folder, with the
/// credentials of the message redacted (redact_credentials). Never fails: a line that cannot
/// be written is dropped.
void mcp_diag(std::string_view message);

/// Same, in the given logs folder.
void mcp_diag(const std::filesystem::path& logs_folder, std::string_view message);

// The MCP client's messages. Callers take secrets out of the texts they fill in.

/// One http reply: "[rpc] method={} id={} sid={} http={} body_head={}".
std::string diag_rpc(std::string_view method, std::string_view id, std::string_view sid,
                     long status, std::string_view body_head);
inline constexpr std::string_view DIAG_HEAL = "[heal] re-handshaking after session recycle";
/// "[restore] navigating back to {url}".
std::string diag_restore(std::string_view url);

// The desktop-view tab selection's messages.
inline constexpr std::string_view DIAG_SELECT_START =
    "[select] auto-selecting the embedded-view tab (desktop CDP attached)";
std::string diag_select_initial(std::string_view text);
std::string diag_select_raw(std::string_view json_text);
std::string diag_select_list_failed(std::string_view error);
std::string diag_select_retry(int n);
inline constexpr std::string_view DIAG_SELECT_EMPTY_HTTP =
    "[select] empty http result \xE2\x80\x94 re-handshaking (session recycled?)";
std::string diag_select_retry_failed(std::string_view error);
std::string diag_select_selecting(std::string_view label, std::uint64_t index);
inline constexpr std::string_view DIAG_SELECT_NONE =
    "[select] no embedded-view tab found after retries \xE2\x80\x94 leaving default selection";

}  // namespace tarnwick
