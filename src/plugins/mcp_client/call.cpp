// mcp_client_call: forwarding, recovery, page URL, screenshot evidence and the reply shapes.
#include "plugins/mcp_client/call.h"

#include <chrono>

#include <fmt/format.h>

#include "async/blocking.h"
#include "doors/helper_temp.h"
#include "doors/helper_temp_watch.h"
#include "files/json_text.h"
#include "files/operation.h"
#include "files/paths.h"
#include "mcp/diag.h"
#include "platform/file.h"
#include "plugins/results.h"
#include "text/base64.h"
#include "text/redact.h"
#include "text/text.h"

namespace tarnwick {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

/// Largest screenshot file attached to a call's answer.
constexpr std::uint64_t MCP_SCREENSHOT_MAX_BYTES = 64ull << 20;
/// Longest call summary in an action record.
constexpr std::size_t CALL_SUMMARY_MAX_BYTES = 200;
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

bool accepted_page_url(std::string_view v) {
    return (v.size() >= 4 && v.starts_with("http")) || (v.size() >= 6 && v.starts_with("about:")) ||
           (v.size() >= 5 && v.starts_with("data:"));
}

// The last component of `path` read as a Windows path.
std::optional<std::string> final_component(std::string_view path) {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
    const auto cut = path.find_last_of("\\/");
    const auto name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name.empty() || name == "..") return std::nullopt;
    return std::string(name);
}

// The screenshot file named `name`, read (a regular file only) from the evidence folder or
// else from the server's own output folder in the helpers' temporary folder; none when
// neither holds it.
std::optional<std::string> read_screenshot(const fs::path& evidence, const std::string& name) {
    for (const fs::path& folder : {evidence, this_start_helper_temp() / ".playwright-mcp"}) {
        if (auto bytes = platform::read_regular_file(folder / name, MCP_SCREENSHOT_MAX_BYTES))
            return std::move(*bytes);
    }
    return std::nullopt;
}

std::optional<std::string> run_id_arg(const json& args) {
    auto text = str_arg(args, "run_id");
    if (!text) return std::nullopt;
    const auto trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return clip_utf8(trimmed, CALL_SUMMARY_MAX_BYTES);
}

json action_record(std::string script, json screenshots, std::uint64_t duration_ms, int exit_code,
                   const std::optional<std::string>& run_id) {
    return json{{"duration_ms", duration_ms},
                {"exit_code", exit_code},
                {"run_id", run_id ? json(*run_id) : json()},
                {"screenshots", std::move(screenshots)},
                {"script", std::move(script)},
                {"stderr_tail", ""},
                {"stdout_tail", ""},
                {"timed_out", false}};
}

// Appends the action record of one call and announces it; the append's error when it could
// not be written. A plain function: the record is built outside the handler's coroutine frame.
Result<void> record_call_action(const fs::path& evidence, std::string script,
                                std::uint64_t duration_ms, bool remote_error,
                                const std::optional<std::string>& run_id) {
    const json record =
        action_record(std::move(script), json::array(), duration_ms, remote_error ? 1 : 0, run_id);
    auto recorded = append_action(evidence, unix_time_ms(), record);
    if (recorded) notify_actions_changed();
    return recorded;
}

// The reply for a successful result, or for one the server marked as an error.
json reply_for(json result, std::optional<std::string> picture) {
    const bool remote_error =
        result.is_object() && result.contains("isError") && result["isError"] == true;
    const std::string error = remote_error ? join_content_items(result) : std::string();
    json shaped;
    if (picture && result.is_object() && result.contains("content") &&
        result["content"].is_array()) {
        result["content"].push_back(
            {{"data", base64_encode(*picture)}, {"mimeType", "image/png"}, {"type", "image"}});
        shaped = std::move(result);
    } else if (result.is_object() && result.contains("structuredContent") &&
               !result["structuredContent"].is_null()) {
        shaped = result["structuredContent"];
    } else {
        shaped = join_content_items(result);
    }
    if (remote_error) return json{{"error", error}, {"ok", false}, {"result", std::move(shaped)}};
    return json{{"ok", true}, {"result", std::move(shaped)}};
}

}  // namespace

json mcp_call_params(std::string_view tool, const json& arguments) {
    return json{{"arguments", arguments}, {"name", tool}};
}

std::optional<std::string> page_url_from_reply(const json& result) {
    const std::string text = compact_json(result);
    for (std::string_view marker : {"- Page URL: ", "\\n- Page URL: ", "### Page\\n- Page URL: "}) {
        const auto at = text.find(marker);
        if (at == std::string::npos) continue;
        const auto from = at + marker.size();
        const auto end = text.find_first_of("\n\"\\", from);
        const auto value = trim_unicode(std::string_view(text).substr(
            from, end == std::string::npos ? std::string::npos : end - from));
        if (accepted_page_url(value)) return std::string(value);
    }
    return std::nullopt;
}

std::string call_script_text(std::string_view tool, const json& arguments) {
    std::string text;
    if (arguments.is_object()) {
        for (const auto& [key, value] : arguments.items()) {
            if (!text.empty()) text += ' ';
            text +=
                key + "=" + (value.is_string() ? value.get<std::string>() : compact_json(value));
        }
    }
    // Redacted before the cut, so that a cut never leaves part of a credential behind.
    std::string summary = redact_credentials(fmt::format("{} {}", tool, text));
    if (summary.size() > CALL_SUMMARY_MAX_BYTES) {
        summary = clip_utf8(summary, CALL_SUMMARY_MAX_BYTES) + std::string(ELLIPSIS);
    }
    return "mcp: " + summary;
}

namespace {

// The file name of the first Markdown link target "(...)" in `text` that ends in ".png",
// ".jpg" or ".jpeg": how a server given an output folder names the screenshot it wrote there.
std::optional<std::string> linked_picture(std::string_view text) {
    for (auto at = text.find("]("); at != std::string_view::npos; at = text.find("](", at + 2)) {
        const auto s = at + 2;
        const auto e = text.find(')', s);
        if (e == std::string_view::npos) return std::nullopt;
        const std::string_view target = text.substr(s, e - s);
        if (!target.ends_with(".png") && !target.ends_with(".jpg") && !target.ends_with(".jpeg"))
            continue;
        std::string path;
        for (std::size_t k = 0; k < target.size(); ++k) {
            path += target[k];
            if (target[k] == '\\' && k + 1 < target.size() && target[k + 1] == '\\') ++k;
        }
        if (auto name = final_component(path)) return name;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> screenshot_from_reply(const json& result) {
    const std::string text = compact_json(result);
    const auto i = text.find(".playwright-mcp");
    if (i == std::string::npos) return linked_picture(text);
    const auto open = text.rfind('(', i);
    const auto s = open == std::string::npos ? i + 1 : open + 1;
    std::size_t e = std::string::npos;
    for (std::string_view ext : {".png", ".jpg", ".jpeg"}) {
        const auto found = text.find(ext, i);
        if (found != std::string::npos) {
            e = found + ext.size();
            break;
        }
    }
    if (e == std::string::npos || e >= text.size() || text[e] != ')') return std::nullopt;
    std::string path;
    for (std::size_t k = s; k < e; ++k) {
        path += text[k];
        if (text[k] == '\\' && k + 1 < e && text[k + 1] == '\\') ++k;
    }
    return final_component(path);
}

std::string join_content_items(const json& result) {
    std::string joined;
    bool first = true;
    if (!result.is_object() || !result.contains("content") || !result["content"].is_array()) {
        return joined;
    }
    for (const auto& item : result["content"]) {
        if (!item.is_object()) continue;
        const auto type = str_arg(item, "type");
        std::optional<std::string> piece;
        if (type == "text") {
            piece = str_arg(item, "text");
        } else if (type == "image") {
            if (auto data = str_arg(item, "data")) {
                piece = fmt::format("data:{};base64,{}",
                                    str_arg(item, "mimeType").value_or("image/png"), *data);
            }
        }
        if (!piece) continue;
        if (!first) joined += '\n';
        joined += *piece;
        first = false;
    }
    return joined;
}

Result<void> record_mcp_action(const fs::path& path, const std::optional<std::string>& run_id) {
    const auto name = final_component(path.generic_string());
    if (!name) return {};
    auto recorded = append_action(
        pwout_dir(), unix_time_ms(),
        action_record("mcp: screenshot -> " + *name, json::array({*name}), 0, 0, run_id));
    if (recorded) notify_actions_changed();
    return recorded;
}

boost::asio::awaitable<McpOutcome> mcp_client_call(json args, CancellationToken cancel) {
    const auto tool = str_arg(args, "tool");
    if (!args.is_object() || !tool) {
        co_return std::unexpected(
            CommandError(CommandError::InvalidParams{"missing required field: tool"}));
    }
    const auto started = std::chrono::steady_clock::now();
    const json arguments = args.contains("arguments") ? args["arguments"] : json::object();
    const auto run_id = run_id_arg(args);

    // A use of the helpers: a lost temporary folder stops those that were given it, and a
    // browser server stopped so is started again before the call goes to it.
    co_await helper_temp_watcher().check_now();
    auto& slot = mcp_client_slot();
    auto guard = co_await slot.mutex.lock();
    if (!slot.session) {
        co_return std::unexpected(CommandError(
            CommandError::InvalidParams{"not connected — call mcp_client_connect first"}));
    }
    auto& session = *slot.session;
    if (auto renewed = co_await mcp_stdio_renew(session, cancel); !renewed)
        co_return std::unexpected(std::move(renewed.error()));
    auto outcome = co_await mcp_client_rpc(session, "tools/call", mcp_call_params(*tool, arguments),
                                           session.take_request_id(), MCP_CALL_TIMEOUT, cancel);
    if (!outcome && is_session_recycled(outcome.error())) {
        auto healed = co_await mcp_client_heal(session, cancel);
        if (!healed) co_return std::unexpected(std::move(healed.error()));
        outcome = co_await mcp_client_rpc(session, "tools/call", mcp_call_params(*tool, arguments),
                                          session.take_request_id(), MCP_CALL_TIMEOUT, cancel);
    }
    if (!outcome) co_return outcome;
    json result = std::move(*outcome);

    if (*tool == "browser_navigate" && arguments.is_object()) {
        if (auto url = str_arg(arguments, "url")) session.last_page_url() = *url;
    }
    if (auto url = page_url_from_reply(result)) session.last_page_url() = *url;

    const bool remote_error =
        result.is_object() && result.contains("isError") && result["isError"] == true;
    const auto evidence = pwout_dir();
    // The call was made whatever happens to its record: a record that cannot be written is
    // said in the reply, beside the call's result.
    std::optional<Error> unrecorded;
    if (tool->starts_with("browser_")) {
        std::error_code ec;
        fs::create_directories(evidence, ec);
        const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        auto recorded =
            record_call_action(evidence, call_script_text(*tool, arguments),
                               static_cast<std::uint64_t>(duration.count()), remote_error, run_id);
        if (!recorded) unrecorded = std::move(recorded.error());
    }

    std::optional<std::string> picture;
    if (auto name = screenshot_from_reply(result)) {
        // Files the server names: read and copied off the runtime's workers.
        auto take = [&] {
            auto bytes = read_screenshot(evidence, *name);
            if (!bytes) return bytes;
            std::error_code ec;
            fs::create_directories(evidence, ec);
            const auto copy = evidence / ("mcp-" + *name);
            if (!ec && platform::write_regular_file(copy, *bytes)) {
                auto recorded = record_mcp_action(copy, run_id);
                if (!recorded && !unrecorded) unrecorded = std::move(recorded.error());
            }
            return bytes;
        };
        picture = co_await run_blocking(std::move(take));
    }
    json reply = reply_for(std::move(result), std::move(picture));
    if (unrecorded) reply["warning"] = action_not_recorded_text(*unrecorded);
    co_return reply;
}

}  // namespace tarnwick
