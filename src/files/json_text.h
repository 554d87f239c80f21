// Compact JSON text for everything the agent sends or stores: replies, stream chunks, log
// lines and file records. Text that is not valid UTF-8 (file contents, program output, paths)
// is written with U+FFFD in place of each bad sequence instead of failing the whole value.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarnwick {

/// `value` as compact JSON text; invalid UTF-8 inside strings becomes U+FFFD. Never throws.
std::string compact_json(const nlohmann::json& value);

/// Same for a value whose members keep their declared order.
std::string compact_json(const nlohmann::ordered_json& value);

/// Appends `text` to `out` as a JSON string, quotes included, exactly as compact_json writes a
/// string: for records written often (output lines) without building a JSON value first.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarnwick
