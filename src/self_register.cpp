// Device self-registration: plan, request over libcurl, outcome, schedule and log line.
#include "self_register.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "logging.h"
#include "text.h"
#include "text_file.h"

namespace tarnwick {

namespace {

/// Error code of an outcome where no HTTP client could be made: nothing was sent, and the
/// cycle only waits.
constexpr std::string_view CLIENT_UNAVAILABLE = "client-unavailable";

// It opens with a blank because self_register_log_line puts it straight after the status text,
// with no separator of its own.
constexpr std::string_view CONFLICT_SUFFIX =
    " (hostname/token conflict — resolve via the console Devices page; backing off)";

// unique_ptr calls its deleter for a non-null pointer alone, so a failed curl_easy_init needs no
// special case.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Runs libcurl's global initialisation once per process; threads that arrive meanwhile wait in
// call_once until it is done. The result is kept, so a failed initialisation is not tried again
// and later calls keep returning false.
bool curl_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

// The answer's body is not used; this keeps libcurl from printing it.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
    // libcurl treats a count other than the one it passed in as a write error and aborts the
    // transfer, so the full size must be reported.
    return size * count;
}

// Redirects count as failures here: self_register_once does not ask libcurl to follow them, so a
// 302 arrives as 302.
bool is_success(int status) {
    return status >= 200 && status <= 299;
}

}  // namespace

// Yields no plan unless URL, token and hostname all hold something besides blanks. Just the URL is
// trimmed here; token and hostname go into the body as passed.
std::optional<SelfRegisterPlan> self_register_plan(const std::optional<std::string>& console_url,
                                                   std::string_view token,
                                                   std::string_view hostname) {
    if (!console_url || is_blank(*console_url) || is_blank(token) || is_blank(hostname)) {
        return std::nullopt;
    }
    // Every trailing slash goes, so a URL ending in "host//" and one ending in "host" give the
    // same request address.
    std::string_view base = trim_unicode(*console_url);
    while (base.ends_with('/')) base.remove_suffix(1);
    // The name is the part before the first dot: "pc1.example.lan" gives "pc1". Without a dot,
    // find returns npos and substr keeps the whole hostname.
    const std::string_view name = hostname.substr(0, hostname.find('.'));
    const nlohmann::json body = {
        {"hostname", hostname},
        {"name", name},
        {"token", token},
    };
    // With the replace handler, invalid UTF-8 in an input becomes U+FFFD; the default handler
    // would throw out of dump.
    return SelfRegisterPlan{
        std::string(base) + std::string(SELF_REGISTER_API_PATH),
        body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
    };
}

// Gaps are not reported here: a blank URL stays unset, a missing token becomes empty and an
// unreadable file leaves the hostname at its default. self_register_plan then decides whether the
// inputs suffice.
SelfRegisterInputs self_register_inputs(const Config& config,
                                        const std::filesystem::path& hostname_file) {
    SelfRegisterInputs inputs;
    if (config.platform.console_url && !is_blank(*config.platform.console_url)) {
        inputs.console_url = std::string(trim_unicode(*config.platform.console_url));
    }
    inputs.token = config.server.device_token.value_or("");
    // The file is read on each call, so a new hostname takes effect with the next cycle; trimming
    // drops a closing line break.
    if (auto text = read_utf8_file(hostname_file)) inputs.hostname = trim_unicode(*text);
    return inputs;
}

// Blocks until the request ends. Any HTTP answer is a value, 4xx and 5xx included; an error means
// that no client could be made or that the transfer failed.
SelfRegisterOutcome self_register_once(const SelfRegisterPlan& plan,
                                       std::chrono::milliseconds timeout) {
    if (!curl_ready()) {
        return fail(Error("libcurl initialisation failed", ErrorKind::Other,
                          std::string(CLIENT_UNAVAILABLE)));
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, "content-type: application/json"));
    // The empty "Expect:" spares larger bodies the 100-continue round trip. Appending to a
    // list returns its head, or null (leaving the list as it was) when out of memory.
    if (!curl || !headers || !curl_slist_append(headers.get(), "Expect:")) {
        return fail(Error("HTTP client could not be created", ErrorKind::Other,
                          std::string(CLIENT_UNAVAILABLE)));
    }

    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_URL, plan.url.c_str());
    // Only web requests: a configured URL must not reach files or other protocols.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit length keeps libcurl from measuring the body with strlen. It does not copy the
    // body, so plan must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, plan.body.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // The limit covers the whole transfer, name lookup and connecting included; zero would switch
    // it off.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        // The buffer started out zeroed, so an empty one means libcurl left no detailed message
        // and the generic text for the code is used.
        return fail(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
}

// A conflict waits as long as a success, since asking sooner would not resolve it. Other statuses,
// such as 302 or 500, and all errors get the retry delay.
std::chrono::seconds self_register_next_delay(const SelfRegisterOutcome& outcome) {
    if (outcome && (is_success(*outcome) || *outcome == SELF_REGISTER_CONFLICT)) {
        return SELF_REGISTER_SETTLED_DELAY;
    }
    return SELF_REGISTER_RETRY_DELAY;
}

std::optional<std::string> self_register_log_line(std::string_view url,
                                                  const SelfRegisterOutcome& outcome) {
    if (!outcome) {
        if (outcome.error().code == CLIENT_UNAVAILABLE) return std::nullopt;
        return fmt::format("[tarnwick-agent] device self-register to {} failed: {}", url,
                           outcome.error().text());
    }
    if (is_success(*outcome)) return std::nullopt;
    return fmt::format("[tarnwick-agent] device self-register to {} → HTTP {}{}", url,
                       http_status_text(*outcome),
                       *outcome == SELF_REGISTER_CONFLICT ? CONFLICT_SUFFIX : "");
}

std::string http_status_text(int status) {
    namespace http = boost::beast::http;
    std::string_view phrase = "<unknown status code>";
    // The range check comes before the cast, which would turn a negative status into a huge
    // unsigned number.
    if (status >= 100 && status <= 999) {
        const http::status known = http::int_to_status(static_cast<unsigned>(status));
        // Beast also names a few server-specific codes that no standard defines.
        const bool standard = known != http::status::unknown &&
                              known != http::status::connection_closed_without_response &&
                              known != http::status::client_closed_request &&
                              known != http::status::network_connect_timeout_error;
        if (standard) {
            const auto reason = http::obsolete_reason(known);
            phrase = std::string_view(reason.data(), reason.size());
        }
    }
    // Pads to three digits: 404 gives "404 Not Found", 7 gives "007 <unknown status code>".
    return fmt::format("{:03} {}", status, phrase);
}

// Does one registration attempt and returns how long the caller should wait before the next; it
// does not sleep itself.
std::chrono::seconds self_register_cycle(const SharedConfig& shared,
                                         const std::filesystem::path& hostname_file,
                                         std::chrono::milliseconds timeout) {
    const SelfRegisterInputs inputs =
        self_register_inputs(server_config_snapshot(shared), hostname_file);
    const auto plan = self_register_plan(inputs.console_url, inputs.token, inputs.hostname);
    // A device that is not fully configured yet waits without a log line, and its inputs are
    // gathered afresh next time.
    if (!plan) return SELF_REGISTER_RETRY_DELAY;
    const SelfRegisterOutcome outcome = self_register_once(*plan, timeout);
    if (auto line = self_register_log_line(plan->url, outcome)) {
        component_logger("self_register")->warn("{}", *line);
    }
    return self_register_next_delay(outcome);
}

}  // namespace tarnwick
