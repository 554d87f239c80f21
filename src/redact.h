// Credential redaction for the agent's own logs (mcp_diag.log, the browser actions log): values
// given to names the secret sanitizer takes for sensitive (query parameters, header lines,
// JSON members, assignments), the token after "Bearer", and the password of a URL's user
// information. Everything else is copied unchanged.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick {

/// What takes the place of a redacted value.
inline constexpr std::string_view REDACTED_VALUE = "<redacted>";

/// `text` with its credentials replaced by REDACTED_VALUE:
/// - the value after a sensitive name and "=" or ":" ("?token=abc&x=1", "password: x",
///   "Authorization: Bearer abc", {"api_key":"abc"}), up to the next delimiter or the closing
///   quote; a value that starts with an authentication scheme takes the word after it too;
/// - the token after the word "Bearer";
/// - the password in "scheme://user:password@host".
std::string redact_credentials(std::string_view text);

/// Applies redact_credentials to every string inside `value`, in place.
void redact_credentials(nlohmann::json& value);

}  // namespace tarnwick
