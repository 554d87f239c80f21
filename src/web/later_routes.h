// The handler slots of two API routes whose subsystems are built apart from the web API: the
// update check (GET /api/update) and the console gateway connect (POST /api/gateway/connect).
// Until those subsystems provide them, the answers here are the least their routes allow: no
// release channel checked, no console contacted.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "web/mod.h"

namespace tarnwick::web {

/// GET /api/update: the installed release, no channel checked, no update available.
nlohmann::json update_check(const WebState& state);

/// POST /api/gateway/connect: saves the console URL the body names and answers without
/// contacting the console (not registered, tunnel skipped or refused for want of a token);
/// 400 for a body that is not JSON.
boost::asio::awaitable<ApiReply> gateway_connect(const WebState& state, std::string_view body);

}  // namespace tarnwick::web
