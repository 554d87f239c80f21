// The libcurl client behind every outgoing request: one easy handle per request, redirects
// walked here (so each hop is checked before a credential goes to it, its origin compared with
// the request's own, and its host converted and tested for loopback), bodies kept, capped or
// streamed to the caller, and cancellation through the transfer's progress callback.
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "files/logging.h"
#include "platform/idn.h"
#include "platform/peer_account.h"
#include "text/sanitize.h"

namespace tarnwick::http_client {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool curl_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

/// `url` parsed, with `edit` (a reference resolved against it, a host put in its place) applied
/// to the parsed form when given; nothing when either step fails.
std::unique_ptr<CURLU, UrlDeleter> parsed_url(std::string_view url, CURLUPart edit = CURLUPART_URL,
                                              std::string_view value = {}) {
    if (!curl_ready()) return nullptr;
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return nullptr;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
    const std::string edited(value);
    if (!edited.empty() && curl_url_set(handle.get(), edit, edited.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    return handle;
}

/// One part of a parsed URL.
std::optional<std::string> part_of(const std::unique_ptr<CURLU, UrlDeleter>& handle, CURLUPart part,
                                   unsigned int flags = 0) {
    char* value = nullptr;
    if (!handle || curl_url_get(handle.get(), part, &value, flags) != CURLUE_OK ||
        value == nullptr) {
        return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
}

/// One part of `url`, or of `reference` resolved against `url` when a reference is given.
std::optional<std::string> url_part(std::string_view url, CURLUPart part,
                                    std::string_view reference = {}) {
    return part_of(parsed_url(url, CURLUPART_URL, reference), part);
}

/// `url` with its host replaced by `host`.
std::optional<std::string> with_host(std::string_view url, std::string_view host) {
    return part_of(parsed_url(url, CURLUPART_HOST, host), CURLUPART_URL);
}

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

/// The origin of a URL, as credentials are bound to it: the scheme and the host lower-cased
/// (the host in its ASCII form, with its IPv6 zone when it has one) and the port, the scheme's
/// default when the URL names none.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;

    bool operator==(const Origin&) const = default;
    std::string text() const { return fmt::format("{}://{}:{}", scheme, host, port); }
};

std::optional<Origin> origin_of(std::string_view url) {
    const auto handle = parsed_url(url);
    auto scheme = part_of(handle, CURLUPART_SCHEME);
    const auto raw = part_of(handle, CURLUPART_HOST);
    auto port = part_of(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !raw || !port) return std::nullopt;
    auto ascii = platform::host_to_ascii(*raw);
    if (!ascii) return std::nullopt;
    std::string host = ascii_lower(*ascii);
    if (auto zone = part_of(handle, CURLUPART_ZONEID)) host += "%" + *zone;
    return Origin{ascii_lower(*scheme), std::move(host), std::move(*port)};
}

/// One hop's URL with its host in ASCII form (the transfer never converts a name itself: its
/// conversion depends on the locale), and that host without brackets.
struct HopTarget {
    std::string url;
    std::string host;
};

/// The CURLOPT_CONNECT_TO entry that keeps a loopback form which the transfer would not reach
/// on this machine by itself there, its Host header unchanged: a fully qualified name or
/// address ("localhost.", "127.0.0.1.") goes to name resolution, which could answer anything,
/// and an IPv4-mapped address needs a dual-stack socket, which Windows does not make by
/// default. `host` is without brackets.
std::optional<std::string> loopback_route(const std::string& host, const std::string& port) {
    if (!is_loopback_host(host)) return std::nullopt;
    if (host.find(':') != std::string::npos) {
        boost::system::error_code ec;
        const auto v6 = boost::asio::ip::make_address_v6(host, ec);
        if (ec || !v6.is_v4_mapped()) return std::nullopt;
        const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
        return fmt::format("[{}]:{}:{}:{}", host, port, v4.to_string(), port);
    }
    if (!host.ends_with('.')) return std::nullopt;
    const std::string bare = ascii_lower(std::string_view(host).substr(0, host.size() - 1));
    // The transfer resolves "localhost" to this machine itself, names under it included.
    const bool name = bare == "localhost" || bare.ends_with(".localhost");
    return fmt::format("{}:{}:{}:{}", host, port, name ? "localhost" : bare, port);
}

/// Headers that hold what only the request's own origin may see: credentials and cookies.
bool origin_bound_header(std::string_view name) {
    return credential_header(name) || ascii_lower(trim_ows(name)) == "cookie";
}

std::expected<HopTarget, Error> hop_target(const std::string& url) {
    const auto raw = url_part(url, CURLUPART_HOST);
    if (!raw) return std::unexpected(Error{ErrorKind::InvalidUrl, "invalid URL: " + url});
    auto ascii = platform::host_to_ascii(*raw);
    if (!ascii) {
        return std::unexpected(Error{
            ErrorKind::InvalidUrl, fmt::format("invalid URL: {}: {}", url, ascii.error().text())});
    }
    HopTarget target{url, std::string(unbracketed(*ascii))};
    if (*ascii != *raw) {
        auto rewritten = with_host(url, *ascii);
        if (!rewritten) return std::unexpected(Error{ErrorKind::InvalidUrl, "invalid URL: " + url});
        target.url = std::move(*rewritten);
    }
    return target;
}

/// What one transfer (one hop) collects through its callbacks.
struct Transfer {
    const Request* request = nullptr;
    Response response;
    bool stopped_by_sink = false;
    bool stopped_at_head = false;
    long head_status = 0;
    bool capped = false;
    /// The connection led to another account's program on the owner-only port.
    std::optional<std::string> foreign_server;
    std::FILE* body_file = nullptr;
    std::string_view body_rest;
};

// The owner-only check of one server address: whether a transfer may reach `server`:`port`.
// Other addresses and ports pass; a loopback address on the owner-only port passes only while
// every listener there runs as the device's owner, and is noted as foreign otherwise.
bool owner_only_allows(Transfer& transfer, boost::asio::ip::address server, int port) {
    const auto owner_only = transfer.request->owner_only_port;
    if (server.is_v6() && server.to_v6().is_v4_mapped())
        server = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, server.to_v6());
    if (!owner_only || port != *owner_only || !server.is_loopback()) return true;
    if (platform::loopback_listener_owner(*owner_only, server) == platform::ListenerOwner::Owner)
        return true;
    transfer.foreign_server = server.is_v6() ? fmt::format("[{}]:{}", server.to_string(), port)
                                             : fmt::format("{}:{}", server.to_string(), port);
    return false;
}

// Called before each connection is made: nothing connects to a port that another account
// holds.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN) {
        std::optional<boost::asio::ip::address> server;
        std::optional<int> port;
        if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address->addr);
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
            server = boost::asio::ip::address_v4(bytes);
            port = ntohs(v4->sin_port);
        } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
            server = boost::asio::ip::address_v6(bytes);
            port = ntohs(v6->sin6_port);
        }
        if (server && port && !owner_only_allows(transfer, *server, *port)) return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

// Called once a connection is made or reused, before the request goes out on it: the
// listeners are asked again, so that one that took the port between the first look and the
// connection is caught. (Whoever listens is asked, not the far end of this connection: that
// socket has no owner until the server takes the connection from its queue.)
int on_connected(void* user, char* server_ip, char*, int server_port, int) {
    auto& transfer = *static_cast<Transfer*>(user);
    boost::system::error_code bad;
    const auto server = boost::asio::ip::make_address(server_ip, bad);
    if (bad) return CURL_PREREQFUNC_OK;
    return owner_only_allows(transfer, server, server_port) ? CURL_PREREQFUNC_OK
                                                            : CURL_PREREQFUNC_ABORT;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line (an interim 1xx answer or the next hop) starts a fresh head.
        transfer.response.headers.clear();
        transfer.response.reason.clear();
        transfer.head_status = 0;
        std::string_view rest = trim_ows(line);
        const auto first = rest.find(' ');
        if (first != std::string_view::npos) {
            rest.remove_prefix(first + 1);
            std::from_chars(rest.data(), rest.data() + rest.size(), transfer.head_status);
            const auto second = rest.find(' ');
            if (second != std::string_view::npos) {
                transfer.response.reason = std::string(trim_ows(rest.substr(second + 1)));
            }
        }
        return n;
    }
    const Request& request = *transfer.request;
    if (trim_ows(line).empty() && transfer.head_status >= 200 && request.on_head &&
        !request.on_head(transfer.head_status)) {
        transfer.stopped_at_head = true;
        return 0;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer.response.headers.emplace_back(ascii_lower(trim_ows(line.substr(0, colon))),
                                               std::string(trim_ows(line.substr(colon + 1))));
    }
    return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const Request& request = *transfer.request;
    if (request.on_body) {
        if (!request.on_body(std::string_view(data, n))) {
            transfer.stopped_by_sink = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
    std::string& body = transfer.response.body;
    if (request.max_body_bytes) {
        const std::uint64_t room =
            *request.max_body_bytes > body.size() ? *request.max_body_bytes - body.size() : 0;
        if (n > room) {
            body.append(data, static_cast<std::size_t>(room));
            transfer.capped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    body.append(data, n);
    return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t room = size * count;
    if (transfer.body_file != nullptr) {
        const std::size_t got = std::fread(buffer, 1, room, transfer.body_file);
        if (got == 0 && std::ferror(transfer.body_file)) return CURL_READFUNC_ABORT;
        return got;
    }
    const std::size_t n = std::min(room, transfer.body_rest.size());
    std::copy_n(transfer.body_rest.data(), n, buffer);
    transfer.body_rest.remove_prefix(n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& transfer = *static_cast<Transfer*>(user);
    return transfer.request->cancel.is_cancelled() ? 1 : 0;
}

ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        // The TLS handshake and the check of the peer's certificate, before any of the
        // request is sent.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return ErrorKind::Connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ErrorKind::InvalidUrl;
        case CURLE_ABORTED_BY_CALLBACK:
            return ErrorKind::Aborted;
        default:
            return ErrorKind::Transfer;
    }
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// One hop: `url` with `method`, the request's headers and body, no redirect followed; through
/// the environment's proxy unless `direct`; without the bearer token, cookies and credential
/// headers unless `at_home` (the hop stays at the request's origin); connected to `route`'s
/// target instead of the URL's host when given (loopback_route).
std::expected<Response, Error> perform_hop(const Request& request, const std::string& url,
                                           const std::string& method, bool send_body, bool direct,
                                           bool at_home, const std::optional<std::string>& route) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(Error{ErrorKind::Init, "HTTP client could not be created"});
    CURL* h = curl.get();

    // The empty "Expect:" spares bodies the 100-continue round trip.
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
    bool headers_ok = headers != nullptr;
    auto add_header = [&](const std::string& line) {
        if (headers_ok && !curl_slist_append(headers.get(), line.c_str())) headers_ok = false;
    };
    for (const auto& [name, value] : request.headers) {
        if (at_home || !origin_bound_header(name)) add_header(name + ": " + value);
    }
    if (request.bearer_token && at_home) {
        add_header("Authorization: Bearer " + *request.bearer_token);
    }
    std::unique_ptr<curl_slist, SlistDeleter> connect_to;
    if (route) connect_to.reset(curl_slist_append(nullptr, route->c_str()));
    if (!headers_ok || (route && !connect_to)) {
        return std::unexpected(Error{ErrorKind::Init, "HTTP client could not be created"});
    }

    Transfer transfer;
    transfer.request = &request;
    std::unique_ptr<std::FILE, FileCloser> file;
    curl_off_t body_size = 0;
    if (send_body) {
        if (request.body_file) {
            file.reset(std::fopen(request.body_file->string().c_str(), "rb"));
            if (!file) {
                return std::unexpected(Error{
                    ErrorKind::Transfer,
                    fmt::format("open {}: cannot read the file", request.body_file->string())});
            }
            std::error_code ec;
            const auto size = std::filesystem::file_size(*request.body_file, ec);
            body_size = ec ? -1 : static_cast<curl_off_t>(size);
            transfer.body_file = file.get();
        } else {
            transfer.body_rest = request.body;
            body_size = static_cast<curl_off_t>(request.body.size());
        }
    }

    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only web requests: a URL must not reach files or other protocols.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.connect_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connect_timeout.count()));
    }
    if (direct) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (request.owner_only_port) {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    }

    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (send_body) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
        if (method == "PUT") {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, body_size);
        } else {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode code = curl_easy_perform(h);
    Response& response = transfer.response;
    const bool stopped_on_purpose = transfer.capped || transfer.stopped_at_head ||
                                    (transfer.stopped_by_sink && request.stop_is_ok);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && stopped_on_purpose)) {
        if (transfer.foreign_server) {
            return std::unexpected(
                Error{ErrorKind::Refused,
                      fmt::format("{} is held by a program that does not run as the device's "
                                  "owner: nothing was sent to it",
                                  *transfer.foreign_server)});
        }
        if (code == CURLE_WRITE_ERROR && transfer.stopped_by_sink) {
            return std::unexpected(Error{ErrorKind::Aborted, "transfer stopped by the reader"});
        }
        std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return std::unexpected(Error{kind_of(code), std::move(message)});
    }
    response.truncated = transfer.capped;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.reason.empty()) response.reason = reason_phrase(response.status);
    char* redirect = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
        response.redirect_url = redirect;
    }
    // A transfer ended at the head leaves libcurl no time to note the redirect target.
    if (!response.redirect_url && is_redirect(response.status)) {
        if (auto location = response.header("location")) {
            response.redirect_url = url_part(url, CURLUPART_URL, *location);
        }
    }
    response.effective_url = url;
    return std::move(response);
}

/// True when the request carries a credential in any form.
bool carries_credential(const Request& request) {
    if (request.bearer_token || request.carries_credential) return true;
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [](const auto& header) { return credential_header(header.first); });
}

/// The refusal of a credential bound for `url`, logged the first time for its host.
Error refuse_credential(const std::string& url) {
    const std::string host = url_host(url).value_or(url);
    if (first_notice("http credential refused " + host)) {
        component_logger("http")->warn(
            "[tarnwick-agent] http: not sending a credential to {} over plain http — {}", host,
            CREDENTIAL_RULE);
    }
    return Error{ErrorKind::Refused,
                 fmt::format("refusing to send a credential over plain http to {}: {}", host,
                             CREDENTIAL_RULE)};
}

/// The refusal of a redirect to `there` that would re-send a credential body meant for `here`,
/// logged the first time for `there`.
Error refuse_redirect(const std::string& here, const std::string& there) {
    if (first_notice("http redirect refused " + there)) {
        component_logger("http")->warn(
            "[tarnwick-agent] http: not following a redirect to {}: the request's body carries a "
            "credential meant for {} alone",
            there, here);
    }
    return Error{ErrorKind::Refused,
                 fmt::format("refusing to follow the redirect to {}: the request's body carries "
                             "a credential meant for {} alone; nothing was sent there",
                             there, here)};
}

/// Why the request's headers may not be sent: a name or value (the bearer token included) with
/// a line break or NUL would start a header line of its own. A refused token is logged once
/// per setting.
std::optional<Error> header_refusal(const Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (breaks_header_line(name) || breaks_header_line(value)) {
            return Error{
                ErrorKind::Refused,
                fmt::format("refusing to send header {}: a line break or NUL in a header "
                            "would start a header line of its own",
                            nlohmann::json(name).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace))};
        }
    }
    if (!request.bearer_token || !breaks_header_line(*request.bearer_token)) return std::nullopt;
    const std::string setting =
        request.token_setting.empty() ? "the bearer token" : request.token_setting;
    std::string message = fmt::format("{} holds a line break or NUL; nothing was sent", setting);
    if (first_notice("http token refused " + setting)) {
        component_logger("http")->warn("[tarnwick-agent] http: {}", message);
    }
    return Error{ErrorKind::Refused, std::move(message)};
}

}  // namespace

std::optional<std::string> Response::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return value;
    }
    return std::nullopt;
}

std::expected<Response, Error> perform(const Request& request) {
    if (!curl_ready()) {
        return std::unexpected(Error{ErrorKind::Init, "libcurl initialisation failed"});
    }
    if (auto refusal = header_refusal(request)) return std::unexpected(std::move(*refusal));
    const bool credential = carries_credential(request);
    std::string url = request.url;
    std::string method = request.method.empty() ? "GET" : request.method;
    bool send_body = request.body_file.has_value() || !request.body.empty() || method == "POST" ||
                     method == "PUT";
    std::optional<Origin> home;
    // Set for good by the first hop that leaves the request's origin, as browsers do: what
    // was meant for that origin is not handed back on a later redirect either.
    bool away = false;
    for (long hop = 0;; ++hop) {
        const auto scheme = url_scheme(url);
        if (!scheme) {
            return std::unexpected(
                Error{ErrorKind::InvalidUrl, fmt::format("invalid URL: {}", url)});
        }
        auto target = hop_target(url);
        if (!target) return std::unexpected(std::move(target.error()));
        url = std::move(target->url);
        const auto origin = origin_of(url);
        if (hop == 0) {
            home = origin;
        } else if (!away && (!origin || !home || *origin != *home)) {
            away = true;
        }
        // A 307 or 308 re-sends the body: one that holds a credential stays with its origin.
        if (away && send_body && request.carries_credential) {
            return std::unexpected(
                refuse_redirect(home ? home->text() : request.url, origin ? origin->text() : url));
        }
        // Other schemes than http and https are refused by the transfer itself.
        const bool hop_credential = away ? request.carries_credential : credential;
        if (hop_credential && *scheme == "http" && !token_allowed(url)) {
            return std::unexpected(refuse_credential(url));
        }
        // What is meant for this machine never goes through a proxy.
        const bool direct = request.no_proxy || is_loopback_host(target->host);
        const auto route = origin ? loopback_route(target->host, origin->port) : std::nullopt;
        auto response = perform_hop(request, url, method, send_body, direct, !away, route);
        if (!response || !request.follow_redirects || !is_redirect(response->status) ||
            !response->redirect_url) {
            return response;
        }
        if (hop >= request.max_redirects) {
            return std::unexpected(
                Error{ErrorKind::Transfer,
                      fmt::format("too many redirects (more than {})", request.max_redirects)});
        }
        // As browsers do: 303 always, and 301/302 after a POST, go on as GET without a body.
        const long status = response->status;
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            method = method == "HEAD" ? "HEAD" : "GET";
            send_body = false;
        }
        url = *response->redirect_url;
    }
}

std::string reason_phrase(long status) {
    namespace http = boost::beast::http;
    if (status < 100 || status > 999) return {};
    const http::status known = http::int_to_status(static_cast<unsigned>(status));
    // Beast also names a few server-specific codes that no standard defines.
    if (known == http::status::unknown ||
        known == http::status::connection_closed_without_response ||
        known == http::status::client_closed_request ||
        known == http::status::network_connect_timeout_error) {
        return {};
    }
    return std::string(http::obsolete_reason(known));
}

bool is_loopback_host(std::string_view host) {
    host = unbracketed(host);
    if (host.find(':') != std::string_view::npos) {
        boost::system::error_code ec;
        const auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return false;
        if (v6.is_loopback()) return true;
        return v6.is_v4_mapped() &&
               boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes()[0] ==
                   127;
    }
    // The dot of a fully qualified name ends the same host.
    if (host.ends_with('.')) host.remove_suffix(1);
    const std::string lower = ascii_lower(host);
    if (lower == "localhost" || lower.ends_with(".localhost")) return true;
    // 127.0.0.0/8 in dotted-quad form only; libcurl's parser has normalised other spellings.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::string_view rest = host;
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
        if (rest.empty()) return false;
    }
    return parts == 4;
}

std::optional<std::string> url_host(std::string_view url) {
    const auto raw = url_part(url, CURLUPART_HOST);
    if (!raw) return std::nullopt;
    auto ascii = platform::host_to_ascii(*raw);
    if (!ascii) return std::nullopt;
    return std::string(unbracketed(*ascii));
}

std::optional<std::string> url_scheme(std::string_view url) {
    auto scheme = url_part(url, CURLUPART_SCHEME);
    if (scheme) *scheme = ascii_lower(*scheme);
    return scheme;
}

bool same_origin(std::string_view a, std::string_view b) {
    const auto first = origin_of(a);
    return first && first == origin_of(b);
}

bool token_allowed(std::string_view url) {
    const auto scheme = url_scheme(url);
    if (!scheme) return false;
    if (*scheme == "https") return true;
    if (*scheme != "http") return false;
    const auto host = url_host(url);
    return host && is_loopback_host(*host);
}

bool credential_header(std::string_view name) {
    return is_sensitive_key(name);
}

bool breaks_header_line(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace tarnwick::http_client
