// The upload tool.
#include "plugins/system/upload.h"

#include <cstdlib>

#include <fmt/format.h>

#include "files/text_file.h"
#include "http/client.h"
#include "platform/dir_listing.h"
#include "platform/file.h"
#include "plugins/results.h"
#include "plugins/system/files.h"

namespace tarnwick::system_tools {

namespace {

using nlohmann::json;

std::optional<std::string> env_text(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. An
    // unset variable and one that is not valid UTF-8 both give nullopt, while one set to nothing
    // gives an empty text.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are, a space as "+",
// every other byte as %XX.
std::string form_urlencode(std::string_view text) {
    std::string out;
    // Read as unsigned char so that bytes from 0x80 up format as two hex digits and not as
    // negative numbers. "a b&é" becomes "a+b%26%C3%A9"; escaping "&" keeps a file name from
    // starting another query parameter.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string file_name_text(const std::filesystem::path& path) {
    // u8string gives UTF-8 on every platform but in char8_t, so its bytes are copied into a plain
    // string. Only the last part of the path is used; the folders are not sent.
    const std::u8string name = path.filename().u8string();
    return utf8_lossy(std::string(name.begin(), name.end()));
}

}  // namespace

std::string gateway_base_url(const std::optional<std::string>& variable) {
    return variable ? *variable : std::string(DEFAULT_GATEWAY_URL);
}

std::string gateway_device_token(const std::optional<std::string>& variable) {
    return variable.value_or("");
}

std::string upload_url(std::string_view base, std::string_view file_name) {
    std::string url = fmt::format("{}/api/upload", base);
    // The query mark is searched in the whole URL, the base included, to choose the separator. For
    // the file "a b.txt" and a base without a query the URL ends in "/api/upload?name=a+b.txt".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "name=" + form_urlencode(file_name);
    return url;
}

ToolOutcome file_upload(const json& args) {
    auto path = required_path_arg(args, "path");
    // A missing or unusable path argument is returned as the outcome's error, while the later
    // failures are answers built by tool_error or tool_error_owned.
    if (!path) return std::unexpected(std::move(path.error()));
    const auto file_path = path_from_utf8(*path);
    if (auto found = platform::stat_following(file_path); !found) {
        if (found.error().code == platform::LINK_LOOP)
            return tool_error_owned(fmt::format("link loop: {}", *path));
        return tool_error_owned(fmt::format("file not found: {}", *path));
    }
    auto meta = platform::stat_following(file_path);
    if (!meta) return tool_error_owned(fmt::format("metadata: {}", meta.error().message));
    if (meta->kind == platform::EntryKind::Dir || meta->kind == platform::EntryKind::Link)
        return tool_error("not a file");
    // A pipe, socket, device or kernel pseudo file is never opened: its read may never end.
    if (meta->kind != platform::EntryKind::File)
        return tool_error_owned(
            fmt::format("not a file: {}", platform::kind_description(meta->kind)));
    // The limit itself is allowed: a file of exactly 104857600 bytes passes and one byte more is
    // refused before anything is read into memory.
    if (meta->size > UPLOAD_MAX_BYTES)
        return tool_error_owned(
            fmt::format("file too large ({} bytes, max {})", meta->size, UPLOAD_MAX_BYTES));
    // The limit is given to the read as well, because the file may have grown since its size was
    // taken.
    auto content = platform::read_regular_file(file_path, UPLOAD_MAX_BYTES);
    if (!content) return tool_error_owned(fmt::format("read: {}", content.error().message));

    // The gateway settings are looked at only after the file was read, so a bad path is reported
    // even where no gateway is configured.
    const auto variable = env_text(GATEWAY_URL_VAR);
    if (!variable)
        return tool_error_owned(fmt::format(
            "no upload gateway configured: set {} to the gateway's base URL", GATEWAY_URL_VAR));
    const std::string base = gateway_base_url(variable);
    const std::string token = gateway_device_token(env_text(DEVICE_TOKEN_VAR));
    const std::string url = upload_url(base, file_name_text(file_path));
    // A base without a scheme or host, such as an empty variable, is stopped here, before the
    // token rule is applied to the URL.
    const auto scheme = http_client::url_scheme(url);
    if (!scheme || !http_client::url_host(url))
        return tool_error_owned(fmt::format("bad upload url: {} is not an absolute URL", url));
    // This has to stay ahead of the request, which carries the token from the moment it is sent.
    if (!http_client::token_allowed(url))
        return tool_error_owned(fmt::format(
            "upload refused: the device token is sent only over https (plain http only to a "
            "loopback host), not to {}",
            url));

    http_client::Request request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"X-Content-Type", "application/octet-stream"}};
    // Moved, not copied, as the content can be 100 MiB; `content` must not be read after this.
    request.body = std::move(*content);
    request.bearer_token = token;
    // The agent puts its configured device token into that variable at start.
    request.token_setting = "device_token";
    request.follow_redirects = true;
    request.timeout = UPLOAD_TIMEOUT;
    auto reply = http_client::perform(request);
    if (!reply) return tool_error_owned(fmt::format("upload failed: {}", reply.error().message));
    if (reply->status < 200 || reply->status > 299)
        return tool_error_owned(fmt::format("upload returned {} {}", reply->status,
                                            http_client::reason_phrase(reply->status)));
    // At this point the gateway has answered with a 2xx status, so a parse error means its reply
    // was unreadable and not that the upload was turned down.
    json body;
    try {
        body = json::parse(reply->body);
    } catch (const json::exception& e) {
        return tool_error_owned(fmt::format("parse response: {}", e.what()));
    }
    // These defaults stand when the reply is valid JSON but no object, or lacks a usable field:
    // the answer is then still ok, with an empty URL or 0 bytes. The size is the gateway's figure,
    // not the one measured here.
    std::string download_url;
    std::uint64_t bytes = 0;
    if (body.is_object()) {
        if (auto u = str_arg(body, "url")) download_url = std::move(*u);
        bytes = non_negative_int_arg(body, "size").value_or(0);
    }
    json result = json::object();
    result["ok"] = true;
    result["url"] = std::move(download_url);
    result["bytes"] = bytes;
    return result;
}

}  // namespace tarnwick::system_tools
