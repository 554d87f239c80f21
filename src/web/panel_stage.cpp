// The panel stage's routing, the public pages and the evidence routes.
#include "web/panel_stage.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/field.hpp>

#include <fmt/format.h>

#include "async/blocking.h"
#include "doors/owner_lane.h"
#include "files/filelog.h"
#include "files/json_text.h"
#include "files/operation.h"
#include "files/text_file.h"
#include "life/agent_version.h"
#include "platform/file.h"
#include "platform/peer_account.h"
#include "plugins/mod.h"
#include "plugins/runs/log.h"
#include "web/sse.h"

namespace tarnwick::web {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// Both prefixes end in a slash, so the bare "/panel" and "/desktop" fail is_panel_path and can be
// routed to the redirect, while a path such as "/panelx" belongs to neither.
constexpr std::string_view PANEL_PREFIX = "/panel/";
constexpr std::string_view DESKTOP_PREFIX = "/desktop/";
constexpr std::size_t SCREENSHOTS_LISTED = 40;
// Largest evidence file served: far above any screenshot, far below what would strain memory.
constexpr std::uint64_t SCREENSHOT_MAX_BYTES = 32ull * 1024 * 1024;
constexpr std::size_t ACTIONS_LISTED = 50;
constexpr std::size_t RUNS_LISTED = 50;
// Used when the request gives no limit or one that does not parse; TIMELINE_MAX_LIMIT then caps
// whatever number came out.
constexpr std::uint64_t TIMELINE_DEFAULT_LIMIT = 200;
constexpr std::uint64_t TIMELINE_MAX_LIMIT = 1000;
constexpr std::string_view HTML = "text/html; charset=utf-8";
constexpr std::string_view PLAIN = "text/plain; charset=utf-8";

// clang-format off
const std::string ROOT_CARD = std::string(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>tarnwick-agent</title>
<style>
body{margin:0;background:#f5f5f7;color:#1d1d1f;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,sans-serif}
.card{max-width:480px;margin:12vh auto 0;padding:32px;background:rgba(255,255,255,.72);backdrop-filter:blur(20px);-webkit-backdrop-filter:blur(20px);border:1px solid rgba(0,0,0,.08);border-radius:20px;box-shadow:0 8px 30px rgba(0,0,0,.08)}
.badge{width:44px;height:44px;border-radius:10px;background:#1d1d1f;color:#fff;font-weight:700;display:flex;align-items:center;justify-content:center;font-size:22px}
h1{font-size:22px;margin:16px 0 12px}
p{margin:6px 0}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;background:#ffefe5;color:#bf3a0a;padding:1px 6px;border-radius:6px}
</style></head>
<body><div class="card"><div class="badge">V</div><h1>tarnwick-agent</h1>
<p>MCP endpoint: <code>/mcp</code></p>
<p>Tool API: <code>/api/tools/{name}</code></p>
<p>Status: <code>/api/status</code></p>
<p>Version: )") + std::string(AGENT_VERSION) + R"(</p>
</div></body></html>
)";
// clang-format on

bool is_panel_path(std::string_view path) {
    return path.starts_with(PANEL_PREFIX) || path.starts_with(DESKTOP_PREFIX);
}

// Call this only for a path that is_panel_path accepts: anything else is cut as if it began with
// "/desktop/", and substr throws when the path is shorter than that. "/panel/app.js?v=1" gives
// "app.js", and "/panel/" gives an empty name. The result is a view into the caller's path, so it
// lives no longer than that string.
std::string_view asset_name(std::string_view path) {
    const std::string_view rest =
        path.substr(path.starts_with(PANEL_PREFIX) ? PANEL_PREFIX.size() : DESKTOP_PREFIX.size());
    return rest.substr(0, rest.find('?'));
}

// The local end goes first and the peer second; swapped, the owner lookup would be asked about the
// wrong end of the connection.
platform::TcpConnection connection_of(const http::HttpExchange& exchange) {
    return {{exchange.local_address(), exchange.local_port()},
            {exchange.peer(), exchange.peer_port()}};
}

// Gathers what the index decision reads, settles the owner question if it matters, then races the
// page against the client's departure. Unanswered means that there is no longer anyone to send a
// page to.
asio::awaitable<PanelOutcome> panel_index(const WebState& state, const WebRequest& request,
                                          http::HttpExchange& exchange) {
    // The configuration is copied into this frame, so the token, secret and console address come
    // from one snapshot even if the shared one changes during the waits below.
    const Config config = server_config_snapshot(state.shared_config);
    PanelIndexInputs inputs;
    inputs.device_token = config.server.device_token;
    inputs.proxy_secret = config.server.proxy_secret;
    inputs.console_url = config.platform.console_url;
    inputs.host = request_host(*request.request);
    if (const auto header = request.request->find("x-tarnwick-auth");
        header != request.request->end()) {
        const std::string_view value(header->value().data(), header->value().size());
        // A value with a byte outside this range leaves proxy_header empty, exactly as if the
        // header had not been sent.
        if (std::ranges::all_of(value,
                                [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); }))
            inputs.proxy_header = std::string(value);
    }
    // A loopback peer gets the token page only when it runs as the device's owner. It is
    // looked up only when the page hangs on that alone; a peer that comes while the owner
    // checks are busy gets the page without the token. A connection closed to make room takes
    // its check back, and like a peer that has gone it gets no page at all: the page without
    // the token would be the wrong one for the owner.
    if (request.is_loopback && inputs.device_token && !panel_token_condition(inputs)) {
        // A trial run of the same rule with the owner assumed. If the condition still fails, the
        // lookup could not change the answer, so it is skipped and local_owner stays false.
        PanelIndexInputs as_owner = inputs;
        as_owner.local_owner = true;
        if (panel_token_condition(as_owner)) {
            // The connection is marked as under check only for the length of the wait, and
            // connection_closing() lets the check hear that the connection is being closed
            // meanwhile.
            exchange.connection_checking(true);
            const OwnerVerdict verdict = co_await check_peer_owner(
                connection_of(exchange), exchange.native_socket(), exchange.connection_closing());
            exchange.connection_checking(false);
            // Gone is the one verdict that ends the request. A verdict other than Owner leaves
            // local_owner false and goes on, so the client may still obtain the token page through
            // a grant.
            if (verdict == OwnerVerdict::Gone) co_return Unanswered{};
            inputs.local_owner = verdict == OwnerVerdict::Owner;
            if (inputs.local_owner) exchange.connection_proven();
        }
    }
    // panel_index_response takes the query as a view, and a coroutine does not keep the text
    // behind its view parameters alive. This local copy stays in the frame until the wait below is
    // over.
    const std::string query = request.query.value_or("");
    // A grant's redemption ends with its client.
    auto answering = panel_index_response(request.path, query, std::move(inputs), redeemed_grants(),
                                          grant_redemptions());
    auto departed = exchange.wait_peer_closed();
    // Neither awaitable runs before this point. The operator starts both, takes the first to
    // succeed and cancels the other: index 0 is the finished page, index 1 the client's departure,
    // which cancels the page's wait for a redemption.
    auto first = co_await (std::move(answering) || std::move(departed));
    if (first.index() == 1) co_return Unanswered{};
    co_return std::move(std::get<0>(first));
}

// A 308 makes the client repeat the same method at the new address. The query has to be carried
// over by hand, or a grant in it would be lost: "/panel?a=1" leads to "/panel/?a=1".
http::Response redirect_to_slash(const WebRequest& request) {
    http::Response response = web_response(308, PLAIN, "");
    std::string location = request.path + "/";
    if (request.query) location += "?" + *request.query;
    response.set(bhttp::field::location, location);
    return response;
}

// Both addresses in the document are built on one base worked out from this request, with "/mcp"
// and "/panel/" appended, so they follow how the client addressed the agent.
http::Response protected_resource(const WebRequest& request) {
    const std::string base = public_base_url(*request.request);
    const json document = {{"bearer_methods_supported", json::array({"header"})},
                           {"resource", base + "/mcp"},
                           {"resource_documentation", base + "/panel/"}};
    return web_response(200, "application/json", compact_json(document));
}

// Browsers send a preflight without credentials, so it has to be answered before a token is asked
// for. The 204 has no body; the headers carry the whole answer, which a browser may reuse for 600
// seconds.
http::Response preflight() {
    http::Response response = web_response(204, PLAIN, "");
    response.set("Access-Control-Allow-Origin", "*");
    response.set("Access-Control-Allow-Private-Network", "true");
    response.set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    response.set("Access-Control-Allow-Headers", "*");
    response.set("Access-Control-Max-Age", "600");
    return response;
}

http::Response root_card() {
    http::Response response = web_response(200, HTML, ROOT_CARD);
    // A browser may keep the card but must check back before reusing it, so an old copy does not
    // go on showing the previous agent version after an update.
    set_cache_control(response, "no-cache");
    return response;
}

// Reads every session log: work for the blocking pool, never for a worker.
asio::awaitable<http::Response> operation_reply(const WebState& state, const WebRequest& request) {
    const auto since_text = query_param(request.query, "since_ms");
    // A missing or unparsable since_ms counts as 0, which asks for the timeline from its beginning
    // instead of failing the request.
    const std::uint64_t since = since_text ? parse_u64_decimal(*since_text).value_or(0) : 0;
    const auto limit_text = query_param(request.query, "limit");
    std::uint64_t limit = limit_text
                              ? parse_u64_decimal(*limit_text).value_or(TIMELINE_DEFAULT_LIMIT)
                              : TIMELINE_DEFAULT_LIMIT;
    // A limit of 5000 becomes 1000, while 0 stays 0. The cap comes before the cast to size_t in
    // the lambda, so the number fits there.
    limit = std::min(limit, TIMELINE_MAX_LIMIT);
    // The lambda runs on another thread, so it captures copies of the folder and the two numbers
    // and no reference to state or request.
    auto answer = [data = state.data_dir, since, limit] {
        auto events = operation_timeline(data / "sessions", data / "pwout", since,
                                         static_cast<std::size_t>(limit));
        // The cursor starts at the caller's own since_ms, so an empty timeline hands the same
        // point back. Otherwise it takes the last event's ts_ms: with since_ms 5000 and a last
        // event at 7200 it is 7200. A ts_ms that is absent or not an unsigned number leaves it at
        // 5000.
        std::uint64_t cursor = since;
        if (!events.empty()) {
            const auto ts = events.back().find("ts_ms");
            if (ts != events.back().end() && ts->is_number_unsigned())
                cursor = ts->get<std::uint64_t>();
        }
        // The events are moved into the body here, so the cursor must have been read from them
        // before this line.
        const json body = {{"cursor_ms", cursor},
                           {"events", std::move(events)},
                           {"ok", true},
                           {"runs", read_runs_log(data / "runs", RUNS_LISTED)},
                           {"since_ms", since}};
        return json_reply(body);
    };
    co_return co_await run_blocking(std::move(answer));
}

asio::awaitable<http::Response> actions_reply(const WebState& state) {
    auto answer = [evidence = state.data_dir / "pwout"] {
        return json_reply(json{{"actions", read_actions(evidence, ACTIONS_LISTED)}});
    };
    co_return co_await run_blocking(std::move(answer));
}

// The bytes of one evidence file, or the status that refuses it. Opened without following a
// link and only when it is a regular file, so that a planted link or FIFO is refused at once.
struct EvidenceFile {
    // With status 200, bytes holds the file's content; with another status it holds the plain text
    // that explains the refusal.
    unsigned status = 200;
    std::string bytes;
};

EvidenceFile read_evidence_file(const std::filesystem::path& path) {
    auto file = platform::File::open_regular_read(path, platform::LinkPolicy::Refuse);
    // A missing file, a link and something that is not a regular file get the same answer, so the
    // reply does not tell which it was.
    if (!file) return {404, "no such shot"};
    auto size = file->size();
    if (!size) return {404, "no such shot"};
    // The size is checked before the buffer is allocated. A file of exactly 33554432 bytes still
    // passes; one byte more gives 413.
    if (*size > SCREENSHOT_MAX_BYTES)
        return {413, fmt::format("shot too large ({} bytes, max {})", *size, SCREENSHOT_MAX_BYTES)};
    std::string bytes(static_cast<std::size_t>(*size), '\0');
    auto got = file->read_at(0, bytes.data(), bytes.size());
    if (!got) return {404, "no such shot"};
    // The file may have shrunk since its size was taken, so the buffer is cut to what was read;
    // otherwise the reply would end in zero bytes. Bytes appended in the meantime are left out.
    bytes.resize(*got);
    return {200, std::move(bytes)};
}

asio::awaitable<http::Response> screenshot_reply(const WebState& state, const WebRequest& request) {
    const std::string name = query_param(request.query, "name").value_or("");
    // This must come before the name is joined to the folder: the accepted characters include no
    // slash or backslash, so the path stays directly inside "pwout". A request without a name
    // yields an empty one and gets the same 400.
    if (!is_screenshot_name(name)) co_return web_response(400, "text/plain", "bad name");
    // A read of a regular file of bounded size: work for the blocking pool, never for a worker.
    auto read = [path = state.data_dir / "pwout" / name] { return read_evidence_file(path); };
    EvidenceFile file = co_await run_blocking(std::move(read));
    if (file.status != 200)
        co_return web_response(file.status, "text/plain", std::move(file.bytes));
    http::Response response = web_response(200, "image/png", std::move(file.bytes));
    // The picture is evidence handed out only after the bearer check, so no cache should keep a
    // copy that could be shown without it.
    set_cache_control(response, "no-store");
    co_return response;
}

}  // namespace

// The length test demands something before the suffix: "a.png" passes and ".png" does not. The
// suffix is compared by case, so "a.PNG" is refused.
bool is_screenshot_name(std::string_view name) {
    constexpr std::string_view SUFFIX = ".png";
    if (name.size() <= SUFFIX.size() || !name.ends_with(SUFFIX) || !is_plain_file_name(name))
        return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

// Collects the matching files, sorts them newest first and only then cuts to the limit. A folder
// that cannot be opened gives an empty array, not an error.
json list_screenshots(const std::filesystem::path& folder, std::size_t limit) {
    struct Shot {
        std::uint64_t mtime_ms;
        std::string name;
        std::uint64_t size;
    };
    std::vector<Shot> shots;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // The error_code overloads keep the walk from throwing. If the listing breaks off midway, the
    // loop ends and the shots gathered so far are still returned.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // File names need not be valid UTF-8, and the JSON library by default throws on invalid
        // text when it is written out, so the name is converted first.
        const std::string name = utf8_lossy(it->path().filename().string());
        if (name.size() < 4 || !name.ends_with(".png")) continue;
        // Each entry gets its own error code: a file deleted during the scan is skipped, whereas
        // an error in ec would end the loop.
        std::error_code entry_ec;
        // Only what the screenshot route serves: regular files, links not followed.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto size = it->file_size(entry_ec);
        if (entry_ec) continue;
        const auto modified = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        // The file clock may count from a different epoch than the system clock, so the time is
        // converted before it is turned into Unix milliseconds.
        const auto system_time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(modified));
        shots.push_back({unix_millis(system_time), name, static_cast<std::uint64_t>(size)});
    }
    // Shots with the same time keep the order in which the folder listed them. Sorting has to
    // precede the cut below, which drops the tail and so the oldest.
    std::ranges::stable_sort(shots, std::greater<>{}, &Shot::mtime_ms);
    if (shots.size() > limit) shots.resize(limit);
    json out = json::array();
    for (const auto& shot : shots)
        out.push_back({{"mtime_ms", shot.mtime_ms}, {"name", shot.name}, {"size", shot.size}});
    return out;
}

namespace {

/// What the panel stage does with a request.
enum class PanelRoute {
    // This stage gives no answer and leaves the request to its caller.
    PassOn,
    Preflight,
    EventStream,
    // The four routes that panel_handler answers only after the bearer check.
    Evidence,
    Redirect,
    Index,
    Asset,
    ProtectedResource,
    RootCard,
};

// The order of the tests matters. Exact paths come before the prefixes that would also match them:
// "/panel/" would otherwise count as an asset with an empty name, and "/api/events" would be
// passed on with the rest of "/api".
PanelRoute panel_route(const WebRequest& request) {
    const std::string_view path = request.path;
    // The index.html asset is served without cross-origin headers, so its preflight is not granted
    // here either.
    if (request.method == "OPTIONS")
        return is_panel_path(path) && asset_name(path) != "index.html" ? PanelRoute::Preflight
                                                                       : PanelRoute::PassOn;
    // From here on only GET is handled; other methods, HEAD included, are passed on.
    if (request.method != "GET") return PanelRoute::PassOn;
    if (path == "/api/events" || path == "/api/events/term") return PanelRoute::EventStream;
    if (path == "/api/operation" || path == "/api/browser/pwshot" ||
        path == "/api/browser/pwshots" || path == "/api/browser/actions")
        return PanelRoute::Evidence;
    if (path == "/panel" || path == "/desktop") return PanelRoute::Redirect;
    if (path == "/panel/" || path == "/desktop/") return PanelRoute::Index;
    if (is_panel_path(path)) return PanelRoute::Asset;
    if (path == PROTECTED_RESOURCE_PATH) return PanelRoute::ProtectedResource;
    // The prefix has no closing slash, so "/apis" is passed on as well as "/api/status". What
    // remains after this line, such as "/" or an unknown path, gets the root card.
    if (path.starts_with("/api") || path == "/mcp") return PanelRoute::PassOn;
    return PanelRoute::RootCard;
}

}  // namespace

// Asks the same routing function as panel_handler, so the forecast and the actual handling cannot
// drift apart.
bool panel_passes_on(const WebRequest& request) {
    return panel_route(request) == PanelRoute::PassOn;
}

// Tells whether this stage itself answers the request without proof of who is asking. Index counts
// as not public because its page may carry the device token, and PassOn because the answer is not
// given here.
bool panel_answers_publicly(const WebRequest& request) {
    switch (panel_route(request)) {
        // The routes are listed without a default, so a compiler that warns about unhandled
        // enumerators points here when a route is added and someone must decide whether it is
        // public.
        case PanelRoute::PassOn:
        case PanelRoute::EventStream:
        case PanelRoute::Evidence:
        case PanelRoute::Index:
            return false;
        case PanelRoute::Preflight:
        case PanelRoute::Redirect:
        case PanelRoute::Asset:
        case PanelRoute::ProtectedResource:
        case PanelRoute::RootCard:
            break;
    }
    return true;
}

asio::awaitable<PanelOutcome> panel_handler(const WebState& state, const WebRequest& request,
                                            http::HttpExchange& exchange,
                                            const AnswerLog& log_answer) {
    const std::string_view path = request.path;
    switch (panel_route(request)) {
        case PanelRoute::PassOn:
            co_return PassOn{};
        case PanelRoute::Preflight:
            co_return preflight();
        case PanelRoute::EventStream: {
            const StreamKind kind =
                path == "/api/events" ? StreamKind::Events : StreamKind::Notifications;
            // The stream is served over the exchange within this wait, so the outcome afterwards
            // carries no response for the caller to send.
            co_await serve_event_stream(state, request, exchange, kind, log_answer);
            co_return StreamServed{};
        }
        case PanelRoute::Evidence: {
            // The token and environment are looked up for each request and held in this frame
            // while the check is awaited.
            const auto token = configured_device_token(state);
            const AuthEnv env = process_auth_env();
            auto refusal = co_await check_bearer(*request.request, token, request.peer_ip, env);
            // A refusal is returned before an evidence file or folder is read, so the branches
            // below need no check of their own.
            if (refusal) co_return std::move(*refusal);
            // Only a request that passed the bearer check gets here; panel_index marks the
            // connection the same way after an Owner verdict.
            exchange.connection_proven();
            const auto evidence = state.data_dir / "pwout";
            if (path == "/api/operation") co_return co_await operation_reply(state, request);
            if (path == "/api/browser/pwshot") co_return co_await screenshot_reply(state, request);
            if (path == "/api/browser/pwshots")
                co_return json_reply(
                    json{{"shots", list_screenshots(evidence, SCREENSHOTS_LISTED)}});
            // Only "/api/browser/actions" is left at this point. A path newly routed to Evidence
            // needs its own test above, or it would be answered with the actions list.
            co_return co_await actions_reply(state);
        }
        case PanelRoute::Redirect:
            co_return redirect_to_slash(request);
        case PanelRoute::Index:
            co_return co_await panel_index(state, request, exchange);
        case PanelRoute::Asset: {
            // The name is a view into request.path, which outlives the call below.
            // "/panel/index.html" also comes this way and is served as a plain asset, without the
            // token decision made for "/panel/".
            const std::string_view name = asset_name(path);
            co_return serve_panel_asset(name, panel_asset_content_type(name));
        }
        case PanelRoute::ProtectedResource:
            co_return protected_resource(request);
        case PanelRoute::RootCard:
            break;
    }
    co_return root_card();
}

}  // namespace tarnwick::web
