// The page_view tool: target check, page table, fetch and token redaction.
#include "plugins/design/mod.h"

#include <fmt/format.h>

#include "async/blocking.h"
#include "files/text_file.h"
#include "http/client.h"
#include "text/text.h"

namespace tarnwick {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds PAGE_VIEW_TIMEOUT{10};
constexpr std::string_view REDACTED = "<redacted>";
constexpr std::string_view PANEL_TOKEN_MARKER = "__PANEL_TOKEN__";

constexpr std::string_view PAGE_VIEW_DESCRIPTION =
    "View a Tarnwick page's design by fetching its HTML/CSS. Pages: status (/), panel (/panel/), "
    "panel-js, panel-css, panel-html, console (gateway page), console-css (gateway style.css), "
    "console-js, download (download site). Returns up to 64KB of source — read the CSS tokens "
    "(--accent, --bg, radii, glass) and HTML structure to evaluate the design. `target` is "
    "LOOPBACK ONLY (the agent's own port by default); the remote pages come from the configured "
    "console/download URL, and fail explicitly when that is not configured.";

// Used for unknown page names, bad ports and unconfigured sites as well as failed fetches;
// `invalid` covers a missing page name and a target that is not loopback.
std::unexpected<CommandError> internal(std::string text) {
    return std::unexpected(CommandError(CommandError::Internal{std::move(text)}));
}

std::unexpected<CommandError> invalid(std::string text) {
    return std::unexpected(CommandError(CommandError::InvalidParams{std::move(text)}));
}

// Lets page_url append a path that starts with a slash without doubling it. A URL made only of
// slashes becomes empty.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The URL of a page, or the refusal of a remote page whose site is not configured.
std::expected<std::string, CommandError> page_url(const DesignPage& page, const std::string& host,
                                                  std::uint16_t port, const Config& config) {
    if (!page.remote) {
        // An IPv6 host needs brackets in a URL, or its colons would run into the one before the
        // port.
        const std::string shown = host == "::1" ? "[::1]" : host;
        return fmt::format("http://{}:{}{}", shown, port, page.path);
    }
    // Download has a site of its own, so it is told apart by name and its empty table path is not
    // used.
    if (page.name == "download") {
        if (!config.platform.download_url)
            return internal(
                "download page requires platform.download_url (not configured — purely local "
                "install)");
        return without_trailing_slashes(*config.platform.download_url);
    }
    if (!config.platform.console_url)
        return internal(
            "console page requires platform.console_url (not configured — purely local install)");
    // The "console" row has an empty path, so its URL is the configured one without trailing
    // slashes.
    return without_trailing_slashes(*config.platform.console_url) + std::string(page.path);
}

// Keeps the number readable when no reason phrase is known: 299 without one gives "299 <unknown
// status code>".
std::string status_text(long status) {
    const std::string reason = http_client::reason_phrase(status);
    return reason.empty() ? fmt::format("{} <unknown status code>", status)
                          : fmt::format("{} {}", status, reason);
}

// Checks the arguments and target, builds the URL, fetches it, then redacts and reports. `shared`
// is held by reference across the suspension, so it must outlive the coroutine; `arguments` is
// taken by value and lives in its frame.
boost::asio::awaitable<ToolOutcome> page_view(const SharedConfig& shared, json arguments) {
    const auto page_it = arguments.find("page");
    if (!arguments.is_object() || page_it == arguments.end() || !page_it->is_string())
        co_return invalid("page is required — one of the names in the enum");
    const std::string name = page_it->get<std::string>();
    const std::uint16_t configured_port = server_config_snapshot(shared).server.port;

    const auto target_it = arguments.find("target");
    // A target that is absent or not a string falls back to the agent's own port without an error.
    const std::string target = target_it != arguments.end() && target_it->is_string()
                                   ? target_it->get<std::string>()
                                   : fmt::format("127.0.0.1:{}", configured_port);
    const auto parsed = parse_design_target(target, configured_port);
    if (!parsed) co_return internal(fmt::format("bad port in target: {}", target));
    const auto& [host, port] = *parsed;
    // Compared as exact text, with no name lookup. This comes before the page is looked up, so a
    // remote page with another target is refused too, although page_url would ignore that target.
    if (host != "127.0.0.1" && host != "localhost" && host != "::1")
        co_return invalid("design target must be the loopback agent (127.0.0.1[:port])");

    const auto& pages = design_pages();
    const auto row = std::find_if(pages.begin(), pages.end(),
                                  [&](const DesignPage& p) { return p.name == name; });
    if (row == pages.end()) co_return internal(fmt::format("unknown page: {}", name));
    auto url = page_url(*row, host, port, server_config_snapshot(shared));
    if (!url) co_return std::unexpected(url.error());

    http_client::Request request;
    request.url = *url;
    request.timeout = PAGE_VIEW_TIMEOUT;
    // A redirect could lead from the checked loopback address to another host. Left unfollowed, a
    // 3xx answer fails the status check below.
    request.follow_redirects = false;
    request.max_body_bytes = PAGE_VIEW_MAX_BYTES;
    // The lambda borrows `request`, which stays alive in the coroutine's frame until the await
    // completes.
    auto fetched = co_await run_on_own_thread([&] { return http_client::perform(request); });
    if (!fetched) {
        if (fetched.error().kind == http_client::ErrorKind::Init)
            co_return internal(fmt::format("client: {}", fetched.error().message));
        co_return internal(fmt::format("fetch {}: {}", *url, fetched.error().message));
    }
    // An error page would otherwise be returned as if it were the design asked for.
    if (fetched->status < 200 || fetched->status > 299)
        co_return internal(fmt::format("{} answered HTTP {} — this is not the page's source", *url,
                                       status_text(fetched->status)));

    // The body may hold invalid UTF-8 or end in the middle of a character at the size limit, and
    // the JSON library throws when it serialises invalid UTF-8.
    const std::string text = utf8_lossy(fetched->body);
    // Counted after decoding but before redaction, so it can differ from the length of `content`.
    const std::uint64_t bytes = text.size();
    const auto token = server_config_snapshot(shared).server.device_token;
    Redacted redacted = redact_page_token(text, token);
    // Replacement characters and redaction marks can be longer than what they replace, so a body
    // cut at the limit may have grown past it again. Clipping follows redaction so that the
    // inserted marks count towards the limit.
    if (fetched->truncated) redacted.text = clip_utf8(redacted.text, PAGE_VIEW_MAX_BYTES);

    json result = json::object();
    result["bytes"] = bytes;
    result["content"] = std::move(redacted.text);
    result["page"] = name;
    result["redactions"] = redacted.redactions;
    result["truncated"] = fetched->truncated;
    result["url"] = *url;
    co_return result;
}

}  // namespace

// The one table behind both the lookup in page_view and the names offered in the tool's schema. It
// is built on first use and lives until the program ends, so references to its rows stay valid.
// Each row holds the name, whether the page is remote, and its path.
const std::vector<DesignPage>& design_pages() {
    static const std::vector<DesignPage> pages = {
        {"status", false, "/"},
        {"panel", false, "/panel/"},
        {"panel-js", false, "/panel/panel.js"},
        {"panel-css", false, "/panel/panel.css"},
        {"panel-html", false, "/panel/"},
        {"console", true, ""},
        {"console-css", true, "/style.css"},
        {"console-js", true, "/app.js"},
        {"download", true, ""},
    };
    return pages;
}

std::optional<std::pair<std::string, std::uint16_t>> parse_design_target(
    std::string_view target, std::uint16_t default_port) {
    // The last colon splits host and port, so "::1:18080" gives "::1" and 18080. Text without a
    // colon is all host and takes the default port.
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::pair{std::string(target), default_port};
    std::string_view digits = target.substr(colon + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Five digits at most keep `value` at 99999 or below, so it cannot overflow; 65536 passes here
    // and fails the range check after the loop. A colon with nothing after it is refused.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    // The host is not checked here: ":80" gives an empty one, which page_view then refuses.
    return std::pair{std::string(target.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

// Works in one of two ways: a known token is replaced wherever it occurs, and without one the
// quoted value after each panel marker is replaced. Text outside the replaced parts is copied
// unchanged.
Redacted redact_page_token(std::string_view text, const std::optional<std::string>& token) {
    Redacted out;
    // An empty token must not enter this branch: it would match at every position without moving
    // `from`, and the loop would not end.
    if (token && !token->empty()) {
        std::size_t from = 0;
        for (auto at = text.find(*token); at != std::string_view::npos;
             at = text.find(*token, from)) {
            // With the token "abc", the text "xabcyabc" becomes "x<redacted>y<redacted>" and
            // counts 2.
            out.text.append(text.substr(from, at - from)).append(REDACTED);
            from = at + token->size();
            ++out.redactions;
        }
        out.text.append(text.substr(from));
        return out;
    }
    std::size_t from = 0;
    for (auto at = text.find(PANEL_TOKEN_MARKER, from); at != std::string_view::npos;
         at = text.find(PANEL_TOKEN_MARKER, from)) {
        out.text.append(text.substr(from, at - from));
        const std::size_t after = at + PANEL_TOKEN_MARKER.size();
        // The value is what stands between the next two double quotes: __PANEL_TOKEN__ = "abc"
        // becomes __PANEL_TOKEN__ = "<redacted>".
        const auto open = text.find('"', after);
        const auto close = open == std::string_view::npos ? open : text.find('"', open + 1);
        if (close == std::string_view::npos) {
            // With no complete quoted value left, copying resumes at the marker itself, so the
            // rest of the text is kept as it is.
            from = at;
            break;
        }
        out.text.append(text.substr(at, open + 1 - at)).append(REDACTED).push_back('"');
        from = close + 1;
    }
    out.text.append(text.substr(from));
    // In this branch the count says only whether the text changed: three replaced values still
    // give 1, and a value that already read <redacted> gives 0.
    out.redactions = out.text == text ? 0 : 1;
    return out;
}

std::vector<ToolRoute> design_tool_router(const SharedConfig& config) {
    json names = json::array();
    // Taking the names from the table keeps the schema's enum in step with what page_view accepts.
    for (const auto& page : design_pages()) names.push_back(page.name);
    json properties = json::object();
    properties["page"] = json{
        {"description", "Which page to fetch."}, {"enum", std::move(names)}, {"type", "string"}};
    properties["target"] = json{
        {"description", "host:port to fetch from (default 127.0.0.1:18080)."}, {"type", "string"}};
    // The handler keeps this pointer, not a copy, so `config` must outlive the returned routes. In
    // return each call takes its snapshots from the shared configuration at that time.
    const SharedConfig* shared = &config;
    return {ToolRoute{
        .name = "page_view",
        .description = std::string(PAGE_VIEW_DESCRIPTION),
        .input_schema = json{{"properties", std::move(properties)},
                             {"required", json::array({"page"})},
                             {"type", "object"}},
        .handler = [shared](json arguments,
                            CancellationToken) { return page_view(*shared, std::move(arguments)); },
    }};
}

}  // namespace tarnwick
