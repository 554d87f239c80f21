// The console gateway connect route.
#include "web/gateway.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/blocking.h"
#include "files/logging.h"
#include "http/client.h"
#include "text/text.h"

namespace tarnwick::web {

namespace {

using json = nlohmann::json;

constexpr std::string_view NO_TOKEN_TEXT =
    "no cf token (register first or set CLOUDFLARE_API_TOKEN)";

/// The console's apiToken for `key`, when its reply is JSON holding a string apiToken.
std::optional<std::string> fetch_api_token(const std::string& console_url, const std::string& key) {
    // All trailing slashes go, so a base ending in "//" still joins to the path below with a
    // single slash.
    std::string_view base = console_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    http_client::Request request;
    request.method = "POST";
    request.url = std::string(base) + "/api/install/tunnel-token";
    request.headers = {{"content-type", "application/json"}};
    request.body = json{{"key", key}}.dump();
    // The registration key goes out and the Cloudflare API token comes back.
    request.carries_credential = true;
    request.timeout = CONSOLE_TOKEN_TIMEOUT;
    request.max_body_bytes = 1024 * 1024;
    const auto response = http_client::perform(request);
    // The status is not examined: any JSON reply with a string apiToken counts.
    if (!response) return std::nullopt;
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is
    // not an object and so ends as no token, like a failed request.
    const auto reply = json::parse(response->body, nullptr, false);
    if (!reply.is_object()) return std::nullopt;
    const auto token = reply.find("apiToken");
    if (token == reply.end() || !token->is_string()) return std::nullopt;
    return token->get<std::string>();
}

}  // namespace

// Works in a fixed order: save the URL, trade the key, provision the tunnel. `config` is held by
// reference across every suspension, so it must outlive the coroutine, while `body` is owned by
// its frame.
boost::asio::awaitable<GatewayReply> gateway_connect(std::string body, SharedConfig& config,
                                                     TunnelProvisioner provision) {
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        co_return GatewayReply{
            400, {{"code", "invalid_params"}, {"error", "invalid JSON"}, {"ok", false}}};
    }
    // Valid JSON that is not an object, such as `[]` or `5`, is handled as an empty request rather
    // than refused, and the lookups below then find nothing.
    if (!parsed.is_object()) parsed = json::object();

    // Presence is kept apart from the value: without the key the stored URL stays, while null, a
    // number or a blank string such as "  " clears it.
    const bool has_console_key = parsed.contains("console_url");
    std::optional<std::string> given_console_url;
    if (const auto it = parsed.find("console_url"); it != parsed.end() && it->is_string()) {
        const std::string trimmed(trim_unicode(it->get_ref<const std::string&>()));
        if (!trimmed.empty()) given_console_url = trimmed;
    }
    std::optional<std::string> reg_key;
    if (const auto it = parsed.find("reg_key"); it != parsed.end() && it->is_string()) {
        const std::string trimmed(trim_unicode(it->get_ref<const std::string&>()));
        if (!trimmed.empty()) reg_key = trimmed;
    }
    const auto tunnel = parsed.find("tunnel");
    // Only a JSON true asks for the tunnel; 1 or "true" does not.
    const bool want_tunnel = tunnel != parsed.end() && tunnel->is_boolean() && tunnel->get<bool>();

    Config snapshot = server_config_snapshot(config);
    if (has_console_key) snapshot.platform.console_url = given_console_url;
    const auto save = [&config, snapshot] { return persist_config(config, snapshot); };
    const Result<void> saved = co_await run_blocking(save);
    if (!saved) {
        const std::string text =
            fmt::format("the console connection was NOT saved: {}", saved.error().text());
        component_logger("web")->error("[tarnwick-agent] {}", text);
        // Nothing goes to the console for a console URL this device could not record; without
        // one, the rewrite changed nothing and the request goes on.
        if (has_console_key)
            co_return GatewayReply{500, {{"code", "internal"}, {"error", text}, {"ok", false}}};
    }

    // Stays empty unless the console hands over a token, and the tunnel step reads empty as having
    // none.
    std::string api_token;
    bool registered = false;
    // The trade needs both values in this request; a key sent alone is not tried against the
    // stored URL.
    if (given_console_url && reg_key) {
        const std::string url = *given_console_url;
        const std::string key = *reg_key;
        const auto ask = [url, key] { return fetch_api_token(url, key); };
        // A failed trade is no error here: the request goes on and the reply says registered
        // false.
        if (auto token = co_await run_on_own_thread(ask)) {
            api_token = std::move(*token);
            registered = true;
        }
    }

    std::string tunnel_text = "skipped";
    if (want_tunnel && api_token.empty()) {
        tunnel_text = NO_TOKEN_TEXT;
    } else if (want_tunnel) {
        // Read afresh, since the configuration may have changed while the save and the console
        // exchange were awaited.
        const Config current = server_config_snapshot(config);
        tunnel_text =
            co_await provision(current.platform.download_url, api_token, current.server.port);
    }

    // "ok" says that the request was handled, not that each step worked; callers have to look at
    // "registered" and "tunnel" for that.
    json reply = {{"console_url", given_console_url ? json(*given_console_url) : json(nullptr)},
                  {"ok", true},
                  {"registered", registered},
                  {"tunnel", tunnel_text}};
    co_return GatewayReply{200, std::move(reply)};
}

}  // namespace tarnwick::web
