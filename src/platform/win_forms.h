// Pure builders and parsers of the Windows programs the agent drives (`reg`, `icacls`).
// Platform-neutral so that they are tested everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

/// Reads a REG_SZ value out of `reg query` output: the first line containing `name` decides;
/// its text after the first "REG_SZ" (up to a second one), trimmed. Nothing when that line
/// has no REG_SZ or the value is empty.
std::optional<std::string> parse_reg_query_value(std::string_view output, std::string_view name);

/// `text` made safe inside a PowerShell single-quoted string: every quote character that
/// PowerShell takes as a single quote (' and U+2018 to U+201B) is doubled.
std::string escape_powershell_single_quotes(std::string_view text);

/// `text` as one PowerShell single-quoted string literal, quotes included.
std::string powershell_single_quoted(std::string_view text);

/// The `icacls` arguments that restrict a file to SYSTEM and Administrators.
std::vector<std::string> icacls_hardening_args(const std::string& path);

}  // namespace tarnwick::platform
