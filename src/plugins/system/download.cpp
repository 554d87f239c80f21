// The URL download tool.
#include "plugins/system/download.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "async/blocking.h"
#include "files/paths.h"
#include "files/transfer.h"
#include "http/client.h"
#include "platform/file.h"
#include "platform/temp_folder.h"
#include "plugins/results.h"
#include "plugins/tool_call.h"
#include "text/text.h"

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

struct HostNumberMapping {
    char32_t cp;
    const char* text;
};

#include "plugins/system/host_number_map.inc"

// The length of the UTF-8 sequence at the start of `text` and its code point; none when the
// bytes there are not one well-formed sequence.
std::optional<std::pair<std::size_t, char32_t>> utf8_sequence(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t n = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    if (b0 >= 0xF5 || n == 0 || text.size() < n) return std::nullopt;
    char32_t cp = b0 & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{n, cp};
}

/// The host as URL parsing hands it to its IPv4 test: percent-decoded, then mapped as IDNA
/// maps host names, as far as the characters of an IPv4 number go (fullwidth digits, the
/// ideographic full stop, ASCII capitals and the like become ASCII digits, letters and dots;
/// ignorable code points vanish). Other code points stay as they are: they never make a
/// number.
std::string host_for_number_test(std::string_view raw) {
    const std::string decoded = percent_decoded(raw);
    std::string out;
    out.reserve(decoded.size());
    std::string_view rest = decoded;
    while (!rest.empty()) {
        const auto c = static_cast<unsigned char>(rest[0]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            rest.remove_prefix(1);
            continue;
        }
        const auto sequence = utf8_sequence(rest);
        if (!sequence) {
            out.push_back(rest[0]);
            rest.remove_prefix(1);
            continue;
        }
        const auto [length, cp] = *sequence;
        const auto* found = std::lower_bound(
            std::begin(HOST_NUMBER_MAP), std::end(HOST_NUMBER_MAP), cp,
            [](const HostNumberMapping& m, char32_t value) { return m.cp < value; });
        if (found != std::end(HOST_NUMBER_MAP) && found->cp == cp) {
            out += found->text;
        } else {
            out.append(rest.substr(0, length));
        }
        rest.remove_prefix(length);
    }
    return out;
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

/// The answer of a download dropped because its call was cancelled, by its client or by the
/// agent's stop, before its commit.
ToolOutcome download_cancelled(const CancellationToken& cancel) {
    return std::unexpected(tool_call_cancelled_error(cancel));
}

/// Fetches `url` into `destination`, hop by hop. Blocking. The download is a change only from
/// its commit on: until then a cancellation of the call stops the transfer, removes the staged
/// file and answers as cancelled; once the commit has begun, the answer is its outcome.
ToolOutcome download_blocking(std::string url, const std::filesystem::path& destination,
                              const std::string& destination_text,
                              const CancellationToken& cancel) {
    const auto deadline = std::chrono::steady_clock::now() + DOWNLOAD_TIMEOUT;
    // The folders come first and stay, whatever the network says.
    if (const auto parent = destination.parent_path(); !parent.empty()) {
        std::error_code ec;
        platform::create_user_folders(parent, ec);
        if (ec)
            return tool_error_owned(
                fmt::format("create parent {}: {}", parent.string(), ec.message()));
    }
    for (long hop = 0;; ++hop) {
        if (cancel.is_cancelled()) return download_cancelled(cancel);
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
            // Looked at with every chunk as well as by the client's progress callback, so that a
            // cancelled download writes nothing more.
            if (!state.writer || cancel.is_cancelled()) return false;
            if (auto written = state.writer->write(chunk); !written) {
                state.failure = written.error();
                return false;
            }
            return true;
        };

        auto response = http_client::perform(request);
        // Whatever the transfer came to, a cancelled call commits nothing: the staged file goes
        // with its writer.
        if (cancel.is_cancelled()) return download_cancelled(cancel);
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
            // The point of no return: from here a cancellation waits for the commit's outcome.
            const auto change = begin_tool_change(cancel);
            if (!change) return download_cancelled(cancel);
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
    auto path = required_path_arg(args, "path");
    if (!path) co_return std::unexpected(path.error());
    if (auto refused = refuse_download_url(*url); !refused.empty())
        co_return tool_error_owned(std::move(refused));

    const auto resolved = download_dir_path(downloads_dir(data), std::filesystem::path(*path));
    const std::string destination_text = strip_verbatim_prefix(resolved);
    const std::filesystem::path destination(
        std::u8string(destination_text.begin(), destination_text.end()));

    auto work = [&] {
        // The downloads folder is the agent's data, the owner's alone; a failure here leaves
        // the download to make or refuse the folder itself.
        if (!std::filesystem::path(*path).is_absolute())
            (void)platform::ensure_private_folder(downloads_dir(data));
        return download_blocking(*url, destination, destination_text, cancel);
    };
    co_return co_await run_on_own_thread(work);
}

}  // namespace

bool is_ip_literal_host(std::string_view raw_host) {
    if (raw_host.find(':') != std::string_view::npos) return true;
    // As URL parsing decides: a host whose last label (a trailing dot aside), once decoded
    // and mapped, is a number is read as an IPv4 address.
    const std::string mapped = host_for_number_test(raw_host);
    std::string_view host = mapped;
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
