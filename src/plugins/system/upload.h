// The upload tool of the system plugin: one file of the device sent whole to the upload
// gateway (PUT "{base}/api/upload?name=<file name>" with the device token), answered with the
// gateway's download URL. Blocking; the plugin runs it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command-core/result.h"
#include "plugins/mod.h"

namespace tarnwick::system_tools {

/// Largest file sent, in bytes.
inline constexpr std::uint64_t UPLOAD_MAX_BYTES = 104857600;
/// Environment variable naming the gateway's base URL.
inline constexpr std::string_view GATEWAY_URL_VAR = "TARNWICK_GATEWAY_URL";
/// Environment variable holding the bearer token sent to the gateway.
inline constexpr std::string_view DEVICE_TOKEN_VAR = "TARNWICK_DEVICE_TOKEN";
/// The built-in gateway base: a reserved name that never resolves, so that an agent without
/// a configured gateway sends nothing anywhere.
inline constexpr std::string_view DEFAULT_GATEWAY_URL = "https://upload-gateway.tarnwick.invalid";
/// Whole-request bound of an upload; generous, for 100 MiB over a slow line.
inline constexpr std::chrono::minutes UPLOAD_TIMEOUT{60};

/// The base URL: the variable's value as it stands (even empty), or the built-in default.
std::string gateway_base_url(const std::optional<std::string>& variable);

/// The bearer token: the variable's value, or an empty text.
std::string gateway_device_token(const std::optional<std::string>& variable);

/// "{base}/api/upload" with the query parameter `name` added (form-urlencoded, after "&"
/// when the URL already carries a query).
std::string upload_url(std::string_view base, std::string_view file_name);

/// `system_file_upload`: sends `path` and answers {"bytes", "ok", "url"} from the gateway's
/// reply. Refuses, sending nothing, when no gateway is configured or the token would travel
/// over plain http to a host that is not loopback.
ToolOutcome file_upload(const nlohmann::json& args);

}  // namespace tarnwick::system_tools
