// The Cloudflare API calls of tunnel provisioning.
#include "remote/tunnel_api.h"

#include <spdlog/logger.h>

#include <nlohmann/json.hpp>

#include "files/json_text.h"
#include "files/logging.h"
#include "http/client.h"
#include "life/test_hooks.h"
#include "text/text.h"

namespace tarnwick {

namespace {

using nlohmann::json;

// Wraps the Cloudflare REST calls as blocking functions that share one pattern: api_request builds
// the request, http_client performs it, and the JSON reply is searched for the one value needed.
// Nothing is cached, so calls addressing an account look its id up again first. Lookups reduce
// failure to an empty optional, which lets the caller try another source, whereas
// push_remote_config returns an error text naming the step that failed. Replies are read through
// helpers that tolerate absent members and unexpected types.
std::shared_ptr<spdlog::logger> log() {
    return component_logger("tunnel");
}

// The path is appended to the base as it stands, so it must begin with '/' and carry its query
// already in URL form.
http_client::Request api_request(const CloudflareApi& api, std::string method,
                                 const std::string& path) {
    http_client::Request request;
    request.method = std::move(method);
    request.url = api.base + path;
    request.timeout = CLOUDFLARE_API_TIMEOUT;
    request.bearer_token = api.token;
    return request;
}

// Builds on the overload without a body, so the timeout and bearer token are set in one place.
http_client::Request api_request(const CloudflareApi& api, std::string method,
                                 const std::string& path, const json& body) {
    auto request = api_request(api, std::move(method), path);
    request.headers.emplace_back("content-type", "application/json");
    request.body = body.dump();
    return request;
}

// The reply body as JSON, or nothing when it is not JSON.
std::optional<json> parse_reply(const std::string& body) {
    // With exceptions turned off, nlohmann returns a discarded value for malformed text instead of
    // throwing; that value is turned into an empty optional.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::string compact_clipped(const json& value) {
    // Clipping comes after serialising, so the quoted text may end in the middle of the JSON and
    // is fit for log lines only.
    return clip_utf8(compact_json(value), API_REPLY_LOG_MAX_BYTES);
}

// The string `id` of the first element of `result`, when there is one.
std::optional<std::string> first_result_id(const json& reply) {
    // Each level is checked before it is entered, so an error reply, an empty list or a numeric id
    // gives nothing rather than an exception. For {"result":[{"id":"a"},{"id":"b"}]} the answer is
    // "a".
    if (!reply.is_object()) return std::nullopt;
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_array() || result->empty()) return std::nullopt;
    const json& first = result->front();
    if (!first.is_object()) return std::nullopt;
    auto id = first.find("id");
    if (id == first.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

// The member `name` of an object (null when absent or not an object).
const json& member(const json& value, const char* name) {
    // One static null gives the function something to refer to when the member is absent, so calls
    // can be chained without checks in between. Otherwise the reference points into `value`, which
    // must outlive it.
    static const json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(name);
    return it == value.end() ? null_value : *it;
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace

std::string cloudflare_api_base() {
    // The hook's value replaces the whole base, and request paths are appended directly to it.
    if (auto base = test_hook_env("TARNWICK_TEST_CLOUDFLARE_API")) return *base;
    return std::string(CLOUDFLARE_API_BASE);
}

std::optional<std::string> first_account_id(const CloudflareApi& api) {
    // The HTTP status is not looked at: a reply without a usable first id counts as no account.
    auto response = http_client::perform(api_request(api, "GET", "/accounts"));
    if (!response) return std::nullopt;
    auto reply = parse_reply(response->body);
    if (!reply) return std::nullopt;
    return first_result_id(*reply);
}

std::optional<std::string> api_create_tunnel(const CloudflareApi& api,
                                             const std::string& tunnel_name) {
    // Without an account id there is no URL to post to, so the create request is not sent.
    auto account = first_account_id(api);
    if (!account) return std::nullopt;
    // The members go out in this (sorted) order.
    json body = {{"config_src", "cloudflare"}, {"name", tunnel_name}};
    auto response = http_client::perform(
        api_request(api, "POST", "/accounts/" + *account + "/cfd_tunnel", body));
    if (!response) return std::nullopt;
    auto reply = parse_reply(response->body);
    if (!reply) return std::nullopt;
    // If "result" is null or missing, the inner call yields null and the outer one null again, so
    // a refusal arrives here as a non-string id and is logged with the reply.
    const json& id = member(member(*reply, "result"), "id");
    if (id.is_string()) return id.get<std::string>();
    log()->warn("[tarnwick-agent] provision_tunnel: the API refused to create '{}': {}",
                tunnel_name, compact_clipped(*reply));
    return std::nullopt;
}

// Used after a create that returned no id, to adopt a tunnel that already has this name.
std::optional<std::string> api_find_tunnel(const CloudflareApi& api,
                                           const std::string& tunnel_name) {
    auto account = first_account_id(api);
    if (!account) return std::nullopt;
    // The name is put into the query without percent-encoding, so it must consist of characters
    // that need none, as the prefix plus a label of a checked hostname does.
    auto response = http_client::perform(api_request(
        api, "GET",
        "/accounts/" + *account + "/cfd_tunnel?name=" + tunnel_name + "&is_deleted=false"));
    if (!response) return std::nullopt;
    auto reply = parse_reply(response->body);
    if (!reply) return std::nullopt;
    const json& result = member(*reply, "result");
    if (!result.is_array()) return std::nullopt;
    for (const json& tunnel : result) {
        const json& name = member(tunnel, "name");
        // The name is compared again here, exactly, so an entry with a different name is passed
        // over whatever the query returned.
        if (!name.is_string() || name.get<std::string>() != tunnel_name) continue;
        const json& id = member(tunnel, "id");
        if (id.is_string()) return id.get<std::string>();
        // The first entry with the right name settles the search: if its id is not a string, later
        // entries are not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

std::string dns_zone_of(std::string_view hostname) {
    // "pc1.example.com" gives "example.com", and "pc1.dev.example.com" gives "dev.example.com".
    // Both "pc1" and "pc1." give "", which api_route_dns treats as having no zone.
    auto dot = hostname.find('.');
    if (dot == std::string_view::npos) return {};
    return std::string(hostname.substr(dot + 1));
}

bool api_route_dns(const CloudflareApi& api, const std::string& tunnel_id,
                   const std::string& hostname) {
    const std::string zone = dns_zone_of(hostname);
    if (zone.empty()) return false;
    std::optional<std::string> zone_id;
    // An unreachable API, a reply that is not JSON and an empty zone list all leave zone_id unset
    // and share the warning below.
    if (auto response = http_client::perform(api_request(api, "GET", "/zones?name=" + zone))) {
        if (auto reply = parse_reply(response->body)) zone_id = first_result_id(*reply);
    }
    if (!zone_id) {
        log()->warn("[tarnwick-agent] tunnel route: no zone id for '{}'", zone);
        return false;
    }
    // The record's target is the tunnel's own name: id "abc" becomes "abc.cfargotunnel.com".
    json body = {{"content", tunnel_id + "." + std::string(CLOUDFLARE_TUNNEL_DOMAIN)},
                 {"name", hostname},
                 {"proxied", true},
                 {"type", "CNAME"}};
    auto response =
        http_client::perform(api_request(api, "POST", "/zones/" + *zone_id + "/dns_records", body));
    if (!response) {
        log()->warn("[tarnwick-agent] tunnel route: {}", response.error().message);
        return false;
    }
    // Only a 2xx status counts as created. Any other answer returns false, which sends
    // provision_tunnel_in on to cloudflared's route command.
    if (is_success(response->status)) {
        log()->info("[tarnwick-agent] tunnel route: '{}' -> {} (Cloudflare API)", hostname,
                    tunnel_id);
        return true;
    }
    log()->warn("[tarnwick-agent] tunnel route: the API refused '{}': {}", hostname,
                clip_utf8(response->body, API_REPLY_LOG_MAX_BYTES));
    return false;
}

Result<void> push_remote_config(const CloudflareApi& api, const std::string& tunnel_id,
                                const std::string& hostname, std::uint16_t port) {
    // The accounts request is made here rather than through first_account_id, which would hide
    // whether the client, the network, the JSON or the account list was at fault.
    auto accounts = http_client::perform(api_request(api, "GET", "/accounts"));
    // Must be tested before the general case below, which would otherwise report a client that
    // could not be set up as an unreachable API.
    if (!accounts && accounts.error().kind == http_client::ErrorKind::Init) {
        return fail("no HTTP client (" + accounts.error().message + ")");
    }
    if (!accounts) {
        return fail("the Cloudflare API is unreachable (accounts: " + accounts.error().message +
                    ")");
    }
    json reply;
    try {
        // The throwing form of parse is used, unlike in parse_reply, because the parser's message
        // goes into the error text.
        reply = json::parse(accounts->body);
    } catch (const json::exception& e) {
        return fail(std::string("the accounts response was not JSON (") + e.what() + ")");
    }
    auto account = first_result_id(reply);
    if (!account) return fail("the token returned no account id");
    // The same two rules as in the local tunnel file, in the same order: the catch-all 404 has to
    // be last, as rules are matched from the top.
    json body = {
        {"config",
         {{"ingress", json::array({{{"hostname", hostname},
                                    {"service", "http://127.0.0.1:" + std::to_string(port)}},
                                   {{"service", "http_status:404"}}})}}}};
    auto response = http_client::perform(api_request(
        api, "PUT", "/accounts/" + *account + "/cfd_tunnel/" + tunnel_id + "/configurations",
        body));
    if (!response) {
        return fail(
            "the Cloudflare API is unreachable (configurations: " + response.error().message + ")");
    }
    if (is_success(response->status)) return {};
    std::string reason = http_client::reason_phrase(response->status);
    // A status without a known phrase still gives a complete text: 599 would read "Cloudflare
    // answered HTTP 599 <unknown status code>" if the phrase is empty.
    if (reason.empty()) reason = "<unknown status code>";
    return fail("Cloudflare answered HTTP " + std::to_string(response->status) + " " + reason);
}

std::optional<std::string> fetch_run_token(const CloudflareApi& api, const std::string& tunnel_id) {
    auto account = first_account_id(api);
    if (!account) return std::nullopt;
    auto response = http_client::perform(
        api_request(api, "GET", "/accounts/" + *account + "/cfd_tunnel/" + tunnel_id + "/token"));
    if (!response) return std::nullopt;
    auto reply = parse_reply(response->body);
    if (!reply) return std::nullopt;
    const json& result = member(*reply, "result");
    // Here "result" is the token string itself, not an object holding it.
    if (result.is_string()) return result.get<std::string>();
    // Reached only when "result" is not a string, so a token returned above does not get into this
    // log line.
    log()->warn("[tarnwick-agent] tunnel: the API returned no run token: {}",
                compact_clipped(*reply));
    return std::nullopt;
}

}  // namespace tarnwick
