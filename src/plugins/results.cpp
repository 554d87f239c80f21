// Tool result and argument helpers.
#include "plugins/results.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/logging.h"

namespace tarnwick {

nlohmann::json tool_error(std::string_view text) {
    return tool_error_owned(std::string(text));
}

nlohmann::json tool_error_owned(std::string text) {
    nlohmann::json value = nlohmann::json::object();
    value["ok"] = false;
    value["error"] = std::move(text);
    return value;
}

void log_result_serialize_failure(std::string_view cause) {
    component_logger("plugins")->error("tool result failed to serialize; returning [] instead: {}",
                                       cause);
}

namespace {

const nlohmann::json* member(const nlohmann::json& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    const auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> str_arg(const nlohmann::json& arguments, std::string_view key) {
    const auto* value = member(arguments, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> bool_arg(const nlohmann::json& arguments, std::string_view key) {
    const auto* value = member(arguments, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::uint64_t> non_negative_int_arg(const nlohmann::json& arguments,
                                                  std::string_view key) {
    const auto* value = member(arguments, key);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::expected<std::string, CommandError> required_str_arg(const nlohmann::json& arguments,
                                                          std::string_view key) {
    if (auto text = str_arg(arguments, key)) return std::move(*text);
    return std::unexpected(
        CommandError(CommandError::InvalidParams{fmt::format("missing required field: {}", key)}));
}

std::expected<std::optional<std::string>, CommandError> path_arg(const nlohmann::json& arguments,
                                                                 std::string_view key) {
    auto text = str_arg(arguments, key);
    if (text && text->find('\0') != std::string::npos)
        return std::unexpected(CommandError(
            CommandError::InvalidParams{fmt::format("{} must not contain a NUL byte", key)}));
    return text;
}

std::expected<std::string, CommandError> required_path_arg(const nlohmann::json& arguments,
                                                           std::string_view key) {
    auto path = path_arg(arguments, key);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path) return required_str_arg(arguments, key);
    return std::move(**path);
}

}  // namespace tarnwick
