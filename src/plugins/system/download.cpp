// The URL download tool.
#include "plugins/system/download.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "async/blocking.h"
#include "http/client.h"
#include "paths.h"
#include "plugins/results.h"
#include "transfer.h"

namespace tarnwick {

using nlohmann::json;

namespace {

json string_property(std::string_view description) {
    json property = json::object();
    property["description"] = description;
    property["type"] = "string";
    return property;
}

json download_schema() {
    json properties = json::object();
    properties["url"] = string_property(
        "HTTP or HTTPS URL to download (a relay URL from system_file_upload counts). IP-literal "
        "hosts are rejected (SSRF guard) \u2014 use a hostname.");
    properties["path"] = string_property(
        "Destination path on the device (absolute recommended, e.g. "
        "D:\\Tarnwick\\downloads\\file.zip). Parent dirs are auto-created.");
    json schema = json::object();
    schema["properties"] = std::move(properties);
    schema["required"] = json::array({"url", "path"});
    schema["type"] = "object";
    return schema;
}

constexpr std::string_view DOWNLOAD_DESCRIPTION =
    "Receive a file onto THIS device (the agent host) from a URL \u2014 the device fetches it "
    "directly, so the bytes NEVER pass through the AI context (this is how a 100 MB firmware "
    "image moves; system_file_write is only for \u22644 MiB inline text). Pair with "
    "system_file_upload: the sender uploads to the Tarnwick relay and hands back the one-time "
    "URL, this tool lands it. Returns {ok, path, bytes}. Destination is any absolute path "
    "(parents are created; relative = <data dir>/downloads).";

/// "0x" followed by hexadecimal digits (none at all reads as zero), as URL parsing reads an
/// IPv4 number.
bool is_hex_number(std::string_view part) {
    if (part.size() < 2 || part[0] != '0' || (part[1] != 'x' && part[1] != 'X')) return false;
    part.remove_prefix(2);
    return std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isxdigit(c); });
}

/// What one hop's callbacks leave behind: the open ".part" file once a 2xx head came, and the
/// transfer failure that stopped the body.
struct DownloadState {
    std::optional<PartFileWriter> writer;
    std::optional<TransferError> failure;
    bool head_refused = false;
};

std::string transfer_error_text(const TransferError& error) {
    if (error.kind == TransferError::Kind::TooLarge)
        return fmt::format("file too large (>{} bytes)", error.limit);
    return error.text;
}

/// Fetches `url` into `destination`, hop by hop. Blocking.
json download_blocking(std::string url, const std::filesystem::path& destination,
                       const std::string& destination_text, const CancellationToken& cancel) {
    const auto deadline = std::chrono::steady_clock::now() + DOWNLOAD_TIMEOUT;
    // The folders come first and stay, whatever the network says.
    if (const auto parent = destination.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return tool_error_owned(
                fmt::format("create parent {}: {}", parent.string(), ec.message()));
    }
    for (long hop = 0;; ++hop) {
        DownloadState state;
        http_client::Request request;
        request.url = url;
        request.cancel = cancel;
        request.stop_is_ok = true;
        request.timeout = std::max(std::chrono::milliseconds(1),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        request.on_head = [&](long status) {
            if (status < 200 || status > 299) {
                state.head_refused = true;
                return false;
            }
            auto writer = PartFileWriter::open(destination, TRANSFER_LIMIT_BYTES);
            if (!writer) {
                state.failure = writer.error();
                return false;
            }
            state.writer.emplace(std::move(*writer));
            return true;
        };
        request.on_body = [&](std::string_view chunk) {
            if (!state.writer) return false;
            if (auto written = state.writer->write(chunk); !written) {
                state.failure = written.error();
                return false;
            }
            return true;
        };

        auto response = http_client::perform(request);
        if (state.failure) return tool_error_owned(transfer_error_text(*state.failure));
        if (!response) {
            if (response.error().kind == http_client::ErrorKind::Init)
                return tool_error_owned("HTTP client init failed: " + response.error().message);
            if (state.writer)
                return tool_error_owned(
                    transfer_error_text(state.writer->fail_read(response.error().message)));
            return tool_error_owned("download failed: " + response.error().message);
        }
        const long status = response->status;
        if (status >= 200 && status <= 299) {
            if (!state.writer) {
                // An answer without a body still makes its (empty) file.
                auto writer = PartFileWriter::open(destination, TRANSFER_LIMIT_BYTES);
                if (!writer) return tool_error_owned(transfer_error_text(writer.error()));
                state.writer.emplace(std::move(*writer));
            }
            auto written = state.writer->commit();
            if (!written) return tool_error_owned(transfer_error_text(written.error()));
            return json{{"bytes", *written}, {"ok", true}, {"path", destination_text}};
        }
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect || !response->redirect_url) {
            const auto phrase = http_client::reason_phrase(status);
            return tool_error_owned(phrase.empty()
                                        ? fmt::format("upstream returned {}", status)
                                        : fmt::format("upstream returned {} {}", status, phrase));
        }
        if (hop >= DOWNLOAD_MAX_REDIRECTS)
            return tool_error_owned(fmt::format(
                "download failed: too many redirects (more than {})", DOWNLOAD_MAX_REDIRECTS));
        // Every hop passes the same checks as the URL the client gave.
        url = *response->redirect_url;
        if (auto refused = refuse_download_url(url); !refused.empty())
            return tool_error_owned(std::move(refused));
    }
}

boost::asio::awaitable<ToolOutcome> system_file_download(json args, std::filesystem::path data,
                                                         CancellationToken cancel) {
    auto url = required_str_arg(args, "url");
    if (!url) co_return std::unexpected(url.error());
    auto path = required_str_arg(args, "path");
    if (!path) co_return std::unexpected(path.error());
    if (auto refused = refuse_download_url(*url); !refused.empty())
        co_return tool_error_owned(std::move(refused));

    const auto resolved = download_dir_path(downloads_dir(data), std::filesystem::path(*path));
    const std::string destination_text = strip_verbatim_prefix(resolved);
    const std::filesystem::path destination(
        std::u8string(destination_text.begin(), destination_text.end()));

    auto work = [&] { return download_blocking(*url, destination, destination_text, cancel); };
    co_return co_await run_blocking(work);
}

}  // namespace

bool is_ip_literal_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;
    // As URL parsing decides: a host whose last label (a trailing dot aside) is a number is
    // read as an IPv4 address.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const auto last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isdigit(c); }))
        return true;
    return is_hex_number(last);
}

std::string refuse_download_url(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return "url must start with http:// or https://";
    auto host = http_client::url_host(url);
    if (!host) return fmt::format("invalid url: cannot parse {}", url);
    if (host->empty()) return "url has no host";
    if (is_ip_literal_host(*host)) return std::string(IP_URL_BLOCKED);
    return {};
}

std::filesystem::path download_dir_path(const std::filesystem::path& downloads,
                                        const std::filesystem::path& path) {
    if (path.is_absolute()) return path;
    return downloads / path;
}

std::string strip_verbatim_prefix(const std::filesystem::path& path) {
    const auto utf8 = path.u8string();
    std::string text(utf8.begin(), utf8.end());
    if (text.starts_with(R"(\\?\UNC\)")) return R"(\\)" + text.substr(8);
    if (text.starts_with(R"(\\?\)")) return text.substr(4);
    return text;
}

ToolRoute system_file_download_route(std::filesystem::path data) {
    ToolHandler handler = [data = std::move(data)](
                              json args,
                              CancellationToken cancel) -> boost::asio::awaitable<ToolOutcome> {
        return system_file_download(std::move(args), data, std::move(cancel));
    };
    return ToolRoute{"system_file_download", std::string(DOWNLOAD_DESCRIPTION), download_schema(),
                     std::move(handler)};
}

}  // namespace tarnwick
