// Tool result and argument helpers.
#include "plugins/results.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "logging.h"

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

std::expected<std::string, CommandError> required_str_arg(const nlohmann::json& arguments,
                                                          std::string_view key) {
    if (arguments.is_object()) {
        const auto it = arguments.find(key);
        if (it != arguments.end() && it->is_string()) return it->get<std::string>();
    }
    return std::unexpected(
        CommandError(CommandError::InvalidParams{fmt::format("missing required field: {}", key)}));
}

}  // namespace tarnwick
