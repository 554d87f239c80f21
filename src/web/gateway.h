// POST /api/gateway/connect: saves the management console's URL, trades a registration key
// for a Cloudflare API token at the console and, when asked, provisions the tunnel with it.
// Key and token cross the network only over https, or plain http to this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command-core/config.h"

namespace tarnwick::web {

/// The console request's whole time-out.
inline constexpr std::chrono::seconds CONSOLE_TOKEN_TIMEOUT{30};

/// Runs the tunnel provisioning: download URL, API token, listen port; its result text.
using TunnelProvisioner = std::function<boost::asio::awaitable<std::string>(
    std::optional<std::string>, std::string, std::uint16_t)>;

/// The route's answer: 200 with `body`, or 400 with `body` for a body that is not JSON.
struct GatewayReply {
    unsigned status = 200;
    nlohmann::json body;
};

/// Handles one connect request body against the live configuration.
boost::asio::awaitable<GatewayReply> gateway_connect(std::string body, SharedConfig& config,
                                                     TunnelProvisioner provision);

}  // namespace tarnwick::web
