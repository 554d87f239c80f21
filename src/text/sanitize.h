// The secret sanitizer: pure functions that take credential values, vendor tokens, JSON Web
// Tokens, long hexadecimal runs, URL passwords and private key blocks out of a text before
// it is stored or shown. No state, no input or output, no failure; every function runs in
// time linear in its input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick {

/// A text with its secrets replaced: a whole JSON text is cleaned structurally (sensitive
/// members lose their values, every string value is cleaned as a plain text is, and the result
/// is compact JSON), any other text line by line (header, Bearer and assignment lines, then the
/// secret forms of redact_secrets_in_text). A quoted sensitive key before a colon and a quoted
/// value, its quotation marks escaped to any level, loses the value only, so that a JSON line
/// or a JSON text inside a string still reads as JSON.
std::string sanitize_memory_text(std::string_view text);

/// Cleans `value` in place, at any depth: members with sensitive names get "<redacted>", every
/// string goes through the line rules of a plain text line by line (keeping its line endings),
/// or becomes the private key block replacement when it holds one. Member names stay. True
/// when anything was replaced.
bool sanitize_json_value(nlohmann::json& value);

/// Whether a member name or the left-hand side of an assignment names a secret.
bool is_sensitive_key(std::string_view key);

/// `text` with the secret forms it holds replaced, scanned position by position; none when
/// nothing was replaced.
std::optional<std::string> redact_secrets_in_text(std::string_view text);

}  // namespace tarnwick
