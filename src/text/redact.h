// Credential redaction for the agent's own logs (mcp_diag.log, the browser actions log): values
// given to names the secret sanitizer takes for sensitive (query parameters, header lines,
// JSON members, assignments), the values of the query parameters that carry secrets (codes,
// signatures, keys), the token after "Bearer", and the whole user information of a URL. The
// agent log and the start-up log get the URL rules alone. Everything else is copied unchanged.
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
/// - the URL rules of redact_url_credentials.
std::string redact_credentials(std::string_view text);

/// Applies redact_credentials to every string inside `value`, in place.
void redact_credentials(nlohmann::json& value);

/// `text` with the credentials of the URLs it holds replaced by REDACTED_VALUE:
/// - the whole user information, whatever it holds ("scheme://TOKEN@host",
///   "scheme://user:pa;ss@host" both become "scheme://<redacted>@host");
/// - the value of a query or fragment parameter ("?", "&", ";" or "#" before its name) whose
///   name, percent-decoded ("%74oken" is "token"), is sensitive or one that carries secrets in
///   URLs, compared without regard to case: "code", "auth_code", "sig", "key", "sessionid",
///   "jsessionid", names ending in "signature", "credential", "_token", "_secret" or "_key"
///   ("X-Amz-Signature", "X-Goog-Credential", "refresh_token") and the like. The value runs to
///   the next "&" or "#" or the end of the line, whatever it holds (white space, quotes, "|",
///   "{", "^", "\\" ...): text that follows it on the same line goes with it.
std::string redact_url_credentials(std::string_view text);

}  // namespace tarnwick
