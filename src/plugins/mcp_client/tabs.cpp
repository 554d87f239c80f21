// The tab selection: list, wait and list again while the list is not ready, select by index.
#include "plugins/mcp_client/tabs.h"

#include <chrono>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "files/json_text.h"
#include "mcp/diag.h"
#include "plugins/mcp_client/browser_child.h"
#include "plugins/mcp_client/session.h"
#include "text/text.h"

namespace tarnwick {

namespace {

using nlohmann::json;

/// Wait after the first tab list, retries after it and the wait before each retry.
constexpr std::chrono::seconds FIRST_LIST_WAIT{3};
// With the first listing this allows at most five, and 3 + 4 * 2 = 11 seconds of waiting on top of
// the requests.
constexpr int TAB_LIST_RETRIES = 4;
constexpr std::chrono::seconds RETRY_WAIT{2};

// The index of a tab line, when `line` is one.
std::optional<std::uint64_t> tab_index(std::string_view line) {
    auto trimmed = trim_unicode(line);
    if (!trimmed.starts_with('-')) return std::nullopt;
    trimmed.remove_prefix(1);
    // Without a colon this is npos and substr takes the whole rest, so "- 3" reads as 3 just as "-
    // 3: title" does.
    const auto colon = trimmed.find(':');
    auto digits = trim_unicode(trimmed.substr(0, colon));
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which would wrap: with value 1844674407370955161 a
        // digit of 5 still fits and gives UINT64_MAX, while 6 is refused.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Hands over lines until `visit` returns false. A line feed at the very end adds no empty last
// line, and a carriage return is taken off only when a line feed follows it.
void for_each_line(std::string_view text, const std::function<bool(std::string_view)>& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        auto line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!visit(line) || nl == std::string_view::npos) return;
        start = nl + 1;
    }
}

// The result is the number written in the line, not the line's position; a wanted line without an
// index is passed over.
std::optional<std::uint64_t> first_tab(std::string_view text,
                                       const std::function<bool(std::string_view)>& wanted) {
    std::optional<std::uint64_t> found;
    for_each_line(text, [&](std::string_view line) {
        if (auto index = tab_index(line); index && wanted(line)) {
            found = index;
            return false;
        }
        return true;
    });
    return found;
}

boost::asio::awaitable<void> pause(std::chrono::seconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<McpOutcome> list_tabs(McpClientSession& session) {
    json params = {{"arguments", {{"action", "list"}}}, {"name", "browser_tabs"}};
    co_return co_await mcp_client_rpc(session, "tools/call", std::move(params),
                                      session.take_request_id(), MCP_TAB_TIMEOUT);
}

// The selection proper, on a session taken out of the slot.
boost::asio::awaitable<void> select_on(McpClientSession& session) {
    mcp_diag(DIAG_SELECT_START);
    auto first = co_await list_tabs(session);
    // A failed first listing ends the selection, while a failed one in the loop below only uses up
    // a retry.
    if (!first) {
        mcp_diag(redacted_for_log(diag_select_list_failed(first.error().to_string())));
        co_return;
    }
    co_await pause(FIRST_LIST_WAIT);
    std::string current;
    // Without a text `current` stays empty, so no tab is found in it and the loop lists again.
    if (auto text = tab_list_text(*first)) {
        current = std::move(*text);
    } else {
        mcp_diag(redacted_for_log(diag_select_raw(compact_json(*first))));
    }
    mcp_diag(redacted_for_log(diag_select_initial(trim_unicode(current))));
    auto found = find_view_tab(current);
    for (int n = 1; n <= TAB_LIST_RETRIES && !found; ++n) {
        co_await pause(RETRY_WAIT);
        mcp_diag(diag_select_retry(n));
        auto listed = co_await list_tabs(session);
        if (!listed) {
            mcp_diag(redacted_for_log(diag_select_retry_failed(listed.error().to_string())));
            // `current` keeps the last text read, which the fallback after the loop may still use.
            continue;
        }
        current = tab_list_text(*listed).value_or("");
        // An empty list over http is treated as a sign of a recycled session. Whether or not the
        // heal succeeds, the remaining retries go on.
        if (current.empty() && session.is_http()) {
            mcp_diag(DIAG_SELECT_EMPTY_HTTP);
            auto healed = co_await mcp_client_heal(session);
            (void)healed;
        }
        found = find_view_tab(current);
    }
    std::string label = "embedded-view";
    if (!found) {
        // The view points into `current`, which must stay unchanged until the last use of
        // `current_line`.
        std::optional<std::string_view> current_line;
        for_each_line(current, [&](std::string_view line) {
            if (line.find("(current)") == std::string_view::npos) return true;
            current_line = line;
            return false;
        });
        // A desktop page is chosen only when the tab marked current is not one already, or when
        // none is marked; otherwise `found` stays empty and nothing is selected.
        if (!current_line || current_line->find("/desktop/") == std::string_view::npos) {
            found = find_desktop_tab(current);
            label = "desktop-view fallback";
        }
    }
    if (!found) {
        mcp_diag(DIAG_SELECT_NONE);
        co_return;
    }
    mcp_diag(diag_select_selecting(label, *found));
    json params = {{"arguments", {{"action", "select"}, {"index", *found}}},
                   {"name", "browser_tabs"}};
    auto selected = co_await mcp_client_rpc(session, "tools/call", std::move(params),
                                            session.take_request_id(), MCP_TAB_TIMEOUT);
    (void)selected;
}

}  // namespace

std::optional<std::string> tab_list_text(const json& value) {
    if (value.is_object() && value.contains("result") && value["result"].is_string()) {
        return value["result"].get<std::string>();
    }
    if (value.is_string()) return value.get<std::string>();
    std::string collected;
    // Texts found under both places are joined in this order. The contains test comes first
    // because at() throws on a path that does not resolve.
    for (const char* pointer : {"/result/content", "/content"}) {
        const json::json_pointer at(pointer);
        if (!value.contains(at) || !value.at(at).is_array()) continue;
        for (const auto& item : value.at(at)) {
            if (item.is_object() && item.contains("text") && item["text"].is_string()) {
                collected += item["text"].get<std::string>();
                collected += '\n';
            }
        }
    }
    // An item with an empty text still adds its line feed, so nothing is returned only when there
    // was no text item.
    if (collected.empty()) return std::nullopt;
    return collected;
}

std::optional<std::uint64_t> find_view_tab(std::string_view text) {
    return first_tab(text, [](std::string_view line) {
        return line.find("http") != std::string_view::npos &&
               line.find("/desktop/") == std::string_view::npos;
    });
}

std::optional<std::uint64_t> find_desktop_tab(std::string_view text) {
    return first_tab(text, [](std::string_view line) {
        return line.find("/desktop/") != std::string_view::npos;
    });
}

boost::asio::awaitable<void> select_embedded_view_tab(bool browser_tabs_present) {
    // Without the tab tool the || stops early and the probe is not run.
    if (!browser_tabs_present || !co_await run_blocking([] { return desktop_cdp_attached(); }))
        co_return;
    auto& slot = mcp_client_slot();
    std::unique_ptr<McpClientSession> session;
    {
        // The lock is held for the move alone, so the pauses and requests that follow do not keep
        // other users of the slot waiting; they find it empty meanwhile.
        auto guard = co_await slot.mutex.lock();
        session = std::move(slot.session);
    }
    if (!session) co_return;
    co_await select_on(*session);
    // `guard` is declared after `session` and so destroyed first: a session dropped here is closed
    // after the lock is released.
    auto guard = co_await slot.mutex.lock();
    // A session connected meanwhile wins; ours is dropped.
    if (!slot.session) slot.session = std::move(session);
}

}  // namespace tarnwick
