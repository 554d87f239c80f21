// The shapes every tool handler shares: the failure value a tool returns to report an
// expected problem as data, the conversion of a result record into JSON that never fails,
// and the reading of text and path arguments.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command-core/command_error.h"

namespace tarnwick {

/// {"error": text, "ok": false}: a normal tool result that reports a failure as data.
nlohmann::json tool_error(std::string_view text);

/// Same, taking a text the caller has already built.
nlohmann::json tool_error_owned(std::string text);

/// Logs why a result record could not be turned into JSON; used by to_json_or_empty.
void log_result_serialize_failure(std::string_view cause);

/// The JSON value of `record`; when its conversion fails, the failure is logged and an
/// empty array is returned instead.
template <class T>
nlohmann::json to_json_or_empty(const T& record) {
    try {
        return nlohmann::json(record);
    } catch (const std::exception& e) {
        log_result_serialize_failure(e.what());
    } catch (...) {
        log_result_serialize_failure("unknown error");
    }
    return nlohmann::json::array();
}

/// The member `key` when it is a JSON string.
std::optional<std::string> str_arg(const nlohmann::json& arguments, std::string_view key);

/// The member `key` when it is a JSON boolean.
std::optional<bool> bool_arg(const nlohmann::json& arguments, std::string_view key);

/// The member `key` when it is a JSON integer of 0 or more (a number written with a fraction
/// or an exponent is no integer).
std::optional<std::uint64_t> non_negative_int_arg(const nlohmann::json& arguments,
                                                  std::string_view key);

/// The text member `key` of a tool's arguments (an empty text is accepted); InvalidParams
/// "missing required field: {key}" when it is absent or not a JSON string.
std::expected<std::string, CommandError> required_str_arg(const nlohmann::json& arguments,
                                                          std::string_view key);

/// The text member `key` when it is a JSON string, read as a path (or a program, port or key
/// file) of this device or a remote one. A text that holds a NUL byte is refused with
/// InvalidParams "{key} must not contain a NUL byte": the system would read the path only up
/// to that byte and so act on another file than the one named.
std::expected<std::optional<std::string>, CommandError> path_arg(const nlohmann::json& arguments,
                                                                 std::string_view key);

/// Same, for a path the tool cannot do without: "missing required field: {key}" when it is
/// absent or not a JSON string.
std::expected<std::string, CommandError> required_path_arg(const nlohmann::json& arguments,
                                                           std::string_view key);

}  // namespace tarnwick
