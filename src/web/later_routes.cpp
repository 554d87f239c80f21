// The interim handlers of the update check and the gateway connect.
#include "web/later_routes.h"

#include "agent.h"
#include "command-core/config.h"
#include "plugins/mod.h"
#include "text.h"
#include "web/api.h"

namespace tarnwick::web {

using nlohmann::json;

namespace {
constexpr std::string_view NO_TOKEN_TEXT =
    "no cf token (register first or set CLOUDFLARE_API_TOKEN)";
}  // namespace

// Only "current" is looked up; the other fields are constants, with null standing for values that
// are not known here.
json update_check(const WebState& state) {
    json out = json::object();
    out["ok"] = true;
    // The release file's content wins over the built-in AGENT_VERSION, which serves only when the
    // read gives nothing.
    out["current"] = read_release_file(state).value_or(std::string(AGENT_VERSION));
    out["channel"] = nullptr;
    out["latest"] = nullptr;
    out["update_available"] = false;
    out["pinned_to"] = nullptr;
    out["busy"] = false;
    out["last_attempt"] = nullptr;
    return out;
}

// `body` is a view and the coroutine parses it only once it runs, so the caller must keep the
// bytes alive until then.
boost::asio::awaitable<ApiReply> gateway_connect(const WebState& state, std::string_view body) {
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        co_return web_response(400, "application/json",
                               R"({"code":"invalid_params","error":"invalid JSON","ok":false})");
    }
    std::optional<std::string> given_console_url;
    Config config = server_config_snapshot(state.shared_config);
    // When the key is present, whatever json_str_field returns replaces the stored URL, so an
    // empty result clears it; without the key the URL is saved back unchanged.
    if (parsed.is_object() && parsed.contains("console_url")) {
        given_console_url = json_str_field(parsed, "console_url");
        config.platform.console_url = given_console_url;
    }
    // A failed save is not part of this answer; the full connect reports it with the rest.
    (void)persist_config(state.shared_config, std::move(config));
    const bool want_tunnel = parsed.is_object() && parsed.contains("tunnel") &&
                             parsed["tunnel"].is_boolean() && parsed["tunnel"].get<bool>();
    json out = json::object();
    out["console_url"] = given_console_url ? json(*given_console_url) : json(nullptr);
    out["ok"] = true;
    // Always false, because this handler reads no registration key and contacts no console; a
    // wanted tunnel therefore gets the no-token text.
    out["registered"] = false;
    out["tunnel"] = want_tunnel ? NO_TOKEN_TEXT : std::string_view("skipped");
    co_return out;
}

}  // namespace tarnwick::web
