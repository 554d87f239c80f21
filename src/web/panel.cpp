// The panel's page, assets, token decision and grants.
#include "web/panel.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "files/atomic.h"
#include "files/logging.h"
#include "files/paths.h"
#include "files/rate_limited_log.h"
#include "files/text_file.h"
#include "http/client.h"
#include "text/text.h"
#include "web/mod.h"
#include "web/panel_assets.h"

namespace tarnwick::web {

namespace {

namespace bhttp = boost::beast::http;

// The logger is made at the first call and kept by the static, so the returned reference stays
// valid for the rest of the process.
spdlog::logger& panel_log() {
    static const auto logger = component_logger("web::panel");
    return *logger;
}

spdlog::logger& web_log() {
    static const auto logger = component_logger("web");
    return *logger;
}

/// The error of a redemption cancelled because no request waits for it any more (its
/// clients have gone).
constexpr std::string_view GRANT_REDEEM_ABANDONED = "cancelled: nobody waits for the answer";
/// The error of a redemption cut short by the agent's stop.
constexpr std::string_view GRANT_REDEEM_STOPPED = "stopped: the agent is stopping";

// The search resumes after the inserted text, never inside it. That matters because callers pass
// replacements that contain the searched text: "panel.css" becomes "panel.css?v=...", and a search
// from the same place would find it again without end. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

http::Response page(std::string body, std::string_view cache_control) {
    http::Response response{bhttp::status::ok, 11};
    response.set(bhttp::field::content_type, "text/html; charset=utf-8");
    set_cache_control(response, cache_control);
    response.body() = std::move(body);
    // Comes after the body is set, since it derives Content-Length from it.
    response.prepare_payload();
    return response;
}

/// Compares every byte, whatever the first difference.
bool same_secret(std::string_view a, std::string_view b) {
    // Only a difference in length ends the comparison early. For equal lengths each pair's
    // differing bits are gathered in `diff`: 'a' against 'b' gives 0x61 ^ 0x62 = 0x03, and no
    // later byte can clear it.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// An empty configured secret counts as none. Without that test an empty header would equal it and
// pass.
bool header_match(const PanelIndexInputs& in) {
    return in.proxy_secret && !in.proxy_secret->empty() && in.proxy_header &&
           same_secret(*in.proxy_secret, *in.proxy_header);
}

std::string console_base(std::string_view console_url) {
    std::string_view base = trim_unicode(console_url);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

/// A line that any request can cause as often as it likes (a grant costs nothing to make up):
/// written as it is a few times a minute, then counted.
bool grant_line_due(std::string_view component, std::string_view kind) {
    return refusal_warning_due(component, kind);
}

/// Replaces `file` with `text` through a staged file of a fresh name (atomic_write_fresh), the
/// folder made when missing.
Result<void> replace_record(const std::filesystem::path& file, std::string_view text) {
    // A failure to make the folder is not reported here: if the folder is really missing, the
    // write below fails and its error is returned.
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    return atomic_write_fresh(file, text);
}

/// The line of a grant this device has spent already, asked for again.
void log_replay_refused(std::string_view prefix) {
    if (grant_line_due("web", "panel grant REPLAY refused"))
        web_log().warn(
            "panel grant REPLAY refused -- this device already redeemed it grant_prefix={}",
            prefix);
}

/// Whether a request that failed reached nobody: refused or malformed before it was sent, or
/// no connection could be set up.
bool sent_nothing(const http_client::Error& error) {
    // There is no default case: a kind not listed falls through to false and counts as possibly
    // delivered, which keeps the grant spent.
    switch (error.kind) {
        case http_client::ErrorKind::InvalidUrl:
        case http_client::ErrorKind::Refused:
        case http_client::ErrorKind::Init:
        case http_client::ErrorKind::Connect:
            return true;
        case http_client::ErrorKind::Timeout:
        case http_client::ErrorKind::Aborted:
        case http_client::ErrorKind::Transfer:
            break;
    }
    return false;
}

/// Sends the grant to the console with the device token, recorded as spent before it leaves,
/// and logs the outcome: true when the console took it. The grant is taken off the record
/// again only when the console refused it (a 4xx status, or an answer whose `ok` is not true)
/// or the request reached nobody; an answer that may have been lost (a stop, a time-out, a
/// broken transfer, an answer that does not parse) leaves it spent. Blocking: run on a
/// redemption's own thread.
bool redeem_with_console(const std::string& base, const std::string& device_token,
                         const std::string& grant, const CancellationToken& cancel,
                         RedeemedGrants& grants) {
    // Log lines carry only these 8 of the grant's 32 characters, enough to tell grants apart
    // without writing a usable one to the log.
    const std::string prefix = grant.substr(0, 8);
    switch (grants.spend(grant)) {
        case GrantSpend::Spent:
            break;
        case GrantSpend::AlreadySpent:
            // An exchange for it ended between the request's look at the record and this one.
            log_replay_refused(prefix);
            return false;
        case GrantSpend::NotWritten:
            // The failed spend has left the grant in the in-memory set. It is taken out again,
            // since nothing was sent and a later request may try it.
            grants.forget(grant);
            if (grant_line_due("web::panel", "panel grant not sent"))
                panel_log().warn(
                    "panel grant not sent to the console: it could not be recorded as spent "
                    "first grant_prefix={}",
                    prefix);
            return false;
    }
    // A stop's line is never rate-limited, whatever a flood wrote before it: at most
    // GRANT_REDEMPTIONS_MAX exchanges run when the stop comes.
    const auto log_errored = [&prefix](std::string_view error, bool stop_line) {
        // The stop test comes first, so a stop's line neither asks the rate limiter nor uses up
        // its share.
        if (stop_line || grant_line_due("web::panel", "panel grant redeem errored"))
            panel_log().info("panel grant redeem errored grant_prefix={} error={}", prefix, error);
    };
    // A cancelled exchange: cut short by the agent's stop, or every request for it has gone.
    const auto log_cut_short = [&cancel, &log_errored] {
        const bool by_stop = cancel.cancelled_by_stop();
        log_errored(by_stop ? GRANT_REDEEM_STOPPED : GRANT_REDEEM_ABANDONED, by_stop);
    };
    // The cancel may have come while the grant was being recorded. Nothing has left yet, so the
    // grant can be given back.
    if (cancel.is_cancelled()) {
        grants.forget(grant);
        log_cut_short();
        return false;
    }
    if (grant_line_due("web::panel", "panel grant redemption attempted"))
        panel_log().info("panel grant redemption attempted grant_prefix={}", prefix);
    http_client::Request request;
    request.method = "POST";
    request.url = base + "/api/devices/panel-grant/redeem";
    request.headers = {{"content-type", "application/json"}};
    // The device token only goes over https, or plain http to this machine.
    request.bearer_token = device_token;
    request.token_setting = "device_token";
    request.body = nlohmann::json{{"grant", grant}}.dump();
    request.timeout = GRANT_REDEEM_TIMEOUT;
    request.max_body_bytes = 64 * 1024;
    // The call below blocks this thread. The token lets a stop, or the departure of the last
    // waiting client, end it before the time-out.
    request.cancel = cancel;
    const auto response = http_client::perform(request);
    if (!response) {
        if (sent_nothing(response.error())) grants.forget(grant);
        // The token decides which line is written, not the error kind, so a transfer that fails
        // after a cancel is logged as cut short.
        if (cancel.is_cancelled())
            log_cut_short();
        else
            log_errored(response.error().message, false);
        return false;
    }
    if (response->status < 200 || response->status > 299) {
        // A 404 gives the grant back. A 302 or a 500 does not show that the console left it
        // unused, so it stays spent.
        if (response->status >= 400 && response->status <= 499) grants.forget(grant);
        if (grant_line_due("web::panel", "panel grant redeem failed"))
            panel_log().info("panel grant redeem failed grant_prefix={} status={}", prefix,
                             response->status);
        return false;
    }
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object and so fails the test below.
    const auto body = nlohmann::json::parse(response->body, nullptr, false);
    const auto ok = body.is_object() ? body.find("ok") : body.end();
    if (!body.is_object() || ok == body.end() || !ok->is_boolean() || !ok->get<bool>()) {
        // Only an object counts as the console's own refusal. {"ok":false}, {"ok":"true"} and {}
        // give the grant back; a JSON array or an HTML page answered with 200 leaves it spent.
        if (body.is_object()) grants.forget(grant);
        if (grant_line_due("web::panel", "panel grant rejected by the gateway"))
            panel_log().info("panel grant rejected by the gateway grant_prefix={}", prefix);
        return false;
    }
    // Unlike the refusals above, this line does not pass through grant_line_due: each success
    // leaves its own line, whatever was logged before.
    panel_log().warn(
        "panel grant REDEEMED -- a permanent device token was just injected into a browser; if "
        "this was not the operator, the grant URL leaked grant_prefix={}",
        prefix);
    return true;
}

}  // namespace

std::optional<std::string_view> find_panel_asset(std::string_view name) {
    for (std::size_t i = 0; i < PANEL_ASSET_COUNT; ++i) {
        if (PANEL_ASSETS[i].name == name) return PANEL_ASSETS[i].bytes;
    }
    return std::nullopt;
}

// Replaces a value set earlier. panel_index_response relies on this to turn the "no-cache" of
// serve_panel_asset into "no-store".
void set_cache_control(http::Response& response, std::string_view value) {
    response.set(bhttp::field::cache_control, value);
}

// The version in the query gives each release's stylesheet and script a URL of their own, so a
// browser does not reuse a cached copy from another version. Without an index.html asset the
// result is empty.
std::string panel_index_template() {
    std::string text(find_panel_asset("index.html").value_or(""));
    const std::string version(PANEL_ASSET_VERSION);
    replace_all(text, "panel.css", "panel.css?v=" + version);
    replace_all(text, "panel.js", "panel.js?v=" + version);
    return text;
}

std::string panel_index_page(std::string_view token) {
    std::string literal;
    // dump() throws when the token is not valid UTF-8. The page then carries an empty string
    // instead of failing the request.
    try {
        literal = nlohmann::json(std::string(token)).dump();
    } catch (const nlohmann::json::exception&) {
        literal = "\"\"";
    }
    // A JSON string is also a script string, but the HTML parser would end the script at a
    // "</script>" inside it. The escapes hide the brackets from that parser and read back as the
    // same characters. They must follow dump(), which would double their backslashes.
    replace_all(literal, "<", "\\u003c");
    replace_all(literal, ">", "\\u003e");
    const std::string script = "<script>window.__PANEL_TOKEN__=" + literal + ";</script>";
    std::string text = panel_index_template();
    // The script goes in before the head closes. A template without "</head>" comes out unchanged,
    // without the token.
    replace_all(text, "</head>", script + "</head>");
    return text;
}

std::string_view panel_asset_content_type(std::string_view name) {
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.size() >= 4 && name.ends_with(".css")) return "text/css; charset=utf-8";
    return "text/html; charset=utf-8";
}

http::Response serve_panel_asset(std::string_view name, std::string_view content_type) {
    const auto bytes = find_panel_asset(name);
    http::Response response{bhttp::status::ok, 11};
    if (!bytes) {
        response.result(bhttp::status::not_found);
        response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        response.body() = "not found";
        response.prepare_payload();
        return response;
    }
    response.set(bhttp::field::content_type, content_type);
    set_cache_control(response, "no-cache");
    // The index is built from its template, not sent as stored, and goes without the two headers
    // that let pages of other origins load the remaining assets.
    if (name == "index.html") {
        response.body() = panel_index_template();
    } else {
        response.set(bhttp::field::access_control_allow_origin, "*");
        response.set("Access-Control-Allow-Private-Network", "true");
        response.body() = std::string(*bytes);
    }
    response.prepare_payload();
    return response;
}

// The suffix already holds three dots when the domain has one, so the dot count allows a single
// label before it: for example.com, "d7.agent.example.com" passes and "d7.x.agent.example.com"
// does not. The size test rejects an empty label.
bool is_gateway_agent_host(std::string_view host) {
    const std::string suffix = ".agent." + std::string(CONSOLE_GATEWAY_DOMAIN);
    return host.ends_with(suffix) && std::count(host.begin(), host.end(), '.') == 3 &&
           host.size() > suffix.size() && host.front() == 'd';
}

// Being the local owner helps only under a loopback host name; under a gateway name the proxy
// header must match. The names are compared exactly, without a port, and any other host, "[::1]"
// included, gets no token.
bool panel_token_condition(const PanelIndexInputs& in) {
    if (!in.host) return false;
    const std::string& host = *in.host;
    if (host == "127.0.0.1" || host == "localhost") return header_match(in) || in.local_owner;
    if (host == "agent." + std::string(CONSOLE_GATEWAY_DOMAIN) || is_gateway_agent_host(host)) {
        return header_match(in);
    }
    return false;
}

// Upper-case digits are refused. A valid grant holds no space or line break, so it fits the
// one-line form of the record and is plain ASCII in the JSON sent to the console.
bool is_valid_grant(std::string_view grant) {
    return grant.size() == 32 && std::all_of(grant.begin(), grant.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

RedeemedGrants::RedeemedGrants(std::filesystem::path file, Clock clock)
    : file_(std::move(file)), clock_(std::move(clock)) {}

// A clock set before 1970 gives 0; the cast alone would turn a negative count into a huge one.
std::uint64_t RedeemedGrants::now_secs() const {
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

// Runs once, at the first use of the record; a file that cannot be read leaves the set empty. It
// takes mutex_ itself, so callers must call it before they lock.
void RedeemedGrants::load_once() {
    std::call_once(loaded_, [this] {
        auto text = read_utf8_file(file_);
        if (!text) return;
        const std::uint64_t now = now_secs();
        std::string_view rest = *text;
        std::lock_guard lock(mutex_);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // The last line may lack its line end. npos + 1 would wrap to 0, and the loop would
            // never finish.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            const auto space = line.find(' ');
            if (space == std::string_view::npos || space == 0) continue;
            std::string_view stamp_text = line.substr(0, space);
            // from_chars takes no plus sign. The checks below also drop stamps such as "12x" or
            // one too large for 64 bits.
            if (stamp_text.starts_with('+')) stamp_text.remove_prefix(1);
            std::uint64_t stamp = 0;
            const auto [ptr, ec] =
                std::from_chars(stamp_text.data(), stamp_text.data() + stamp_text.size(), stamp);
            if (stamp_text.empty() || ec != std::errc() ||
                ptr != stamp_text.data() + stamp_text.size()) {
                continue;
            }
            const std::string_view grant = line.substr(space + 1);
            if (grant.empty()) continue;
            // A stamp from the future counts as age 0 and is kept: with now 1000, a stamp of 400
            // gives 600, and 1010 gives 0 instead of wrapping around.
            const std::uint64_t age = now > stamp ? now - stamp : 0;
            if (age >= static_cast<std::uint64_t>(GRANT_MEMORY.count())) continue;
            grants_.insert(std::string(grant));
        }
    });
}

// Also true while the exchange is still running, because the grant is recorded before it is sent.
// The page route therefore asks the redemptions too.
bool RedeemedGrants::contains(const std::string& grant) {
    load_once();
    std::lock_guard lock(mutex_);
    return grants_.contains(grant);
}

// The insertion under the lock decides between callers with the same grant: one goes on, the
// others get AlreadySpent. On NotWritten the grant stays in the set until the caller forgets it.
GrantSpend RedeemedGrants::spend(const std::string& grant) {
    load_once();
    std::uint64_t change = 0;
    {
        std::lock_guard lock(mutex_);
        if (!grants_.insert(grant).second) return GrantSpend::AlreadySpent;
        change = ++changes_;
    }
    return write_through(change) ? GrantSpend::Spent : GrantSpend::NotWritten;
}

void RedeemedGrants::forget(const std::string& grant) {
    load_once();
    std::uint64_t change = 0;
    {
        std::lock_guard lock(mutex_);
        // Nothing was removed, so the file needs no new write.
        if (grants_.erase(grant) == 0) return;
        change = ++changes_;
    }
    (void)write_through(change);
}

// Writers take turns on write_turn_, while mutex_ is held only to copy the set, so lookups do not
// wait for the disk. Callers must have released mutex_ first.
bool RedeemedGrants::write_through(std::uint64_t change) {
    std::lock_guard turn(write_turn_);
    // An earlier turn may have carried this change: if the writer of change 4 copied the set after
    // change 5, it left written_ at 5, and the caller of 5 returns here without writing.
    if (written_ >= change) return true;
    std::string text;
    std::uint64_t latest = 0;
    {
        std::lock_guard lock(mutex_);
        latest = changes_;
        const std::uint64_t now = now_secs();
        // Every grant gets the time of this write, so its age at the next load counts from the
        // last write, not from when it was spent.
        for (const auto& g : grants_) fmt::format_to(std::back_inserter(text), "{} {}\n", now, g);
    }
    if (auto written = replace_record(file_, text); !written) {
        if (grant_line_due("web", "panel grant redemption NOT recorded"))
            web_log().error("panel grants NOT recorded yet, the next change writes them again: {}",
                            written.error().message);
        return false;
    }
    // Set to the number copied together with the set, which may be higher than `change`. After a
    // failure it stays behind, so the next change writes the whole set again.
    written_ = latest;
    return true;
}

RedeemedGrants& redeemed_grants() {
    static RedeemedGrants grants(etc_dir() / "panel-grants-redeemed.txt");
    return grants;
}

boost::asio::awaitable<http::Response> panel_index_response(std::string_view path,
                                                            std::string_view query,
                                                            PanelIndexInputs inputs,
                                                            RedeemedGrants& grants,
                                                            GrantRedemptions& redemptions) {
    // The page without the token is prepared first: each refusal below returns it, with the same
    // 200 status, so the answer itself does not say what was missing.
    http::Response plain = serve_panel_asset("index.html", "text/html; charset=utf-8");
    set_cache_control(plain, "no-store");
    if (!inputs.device_token) co_return plain;
    if (panel_token_condition(inputs))
        co_return page(panel_index_page(*inputs.device_token), "no-store");
    if (path != "/panel" && path != "/panel/") co_return plain;

    const std::string raw_grant = query_param(std::string(query), "grant").value_or("");
    const std::string grant(trim_unicode(raw_grant));
    if (!is_valid_grant(grant)) co_return plain;
    if (!inputs.console_url || is_blank(*inputs.console_url)) co_return plain;
    const std::string prefix = grant.substr(0, 8);
    // A grant spent by an exchange that still runs is joined, not refused: that request may
    // yet get the page.
    if (grants.contains(grant) && !redemptions.running(grant)) {
        log_replay_refused(prefix);
        co_return plain;
    }
    // Base and token are copied into the closure because it runs outside this coroutine, on the
    // redemption's thread. `grants` is held by reference and must outlive the exchange.
    auto exchange = [base = console_base(*inputs.console_url), token = *inputs.device_token,
                     &grants](const std::string& asked, const CancellationToken& cancel) {
        return redeem_with_console(base, token, asked, cancel, grants);
    };
    const GrantOutcome outcome = co_await redemptions.redeem(grant, std::move(exchange));
    if (outcome == GrantOutcome::Busy &&
        grant_line_due("web::panel", "panel grant redemptions busy"))
        panel_log().warn(
            "panel grant not redeemed: as many redemptions as may run at once are running; the "
            "page goes without the token grant_prefix={}",
            prefix);
    if (outcome != GrantOutcome::Redeemed) co_return plain;
    co_return page(panel_index_page(*inputs.device_token), "no-store");
}

}  // namespace tarnwick::web
