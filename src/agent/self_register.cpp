// Device self-registration: plan, request over libcurl, outcome, schedule and log line.
#include "agent/self_register.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "files/json_text.h"
#include "files/logging.h"
#include "files/text_file.h"
#include "http/client.h"
#include "text/text.h"

namespace tarnwick {

namespace {

/// Error code of an outcome where no HTTP client could be made: nothing was sent, and the
/// cycle only waits.
constexpr std::string_view CLIENT_UNAVAILABLE = "client-unavailable";
/// Error code of a send the client refused because the device token would cross the network
/// in clear; the client has logged the rule once, so the cycle adds no line of its own.
constexpr std::string_view SEND_REFUSED = "send-refused";

// Added to the warning for a 409 only. The "backing off" in it is the settled delay that
// `self_register_next_delay` returns for that status.
constexpr std::string_view CONFLICT_SUFFIX =
    " (hostname/token conflict — resolve via the console Devices page; backing off)";

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

}  // namespace

// Pure text work with no input or output. An empty result is the normal state of a device that is
// not fully set up, not an error, and the cycle treats it as nothing to send.
std::optional<SelfRegisterPlan> self_register_plan(const std::optional<std::string>& console_url,
                                                   std::string_view token,
                                                   std::string_view hostname) {
    if (!console_url || is_blank(*console_url) || is_blank(token) || is_blank(hostname)) {
        return std::nullopt;
    }
    std::string_view base = trim_unicode(*console_url);
    while (base.ends_with('/')) base.remove_suffix(1);
    // When the host name has no dot, `find` gives `npos` and `substr` takes the whole text.
    // "kiosk-7.lan" gives the name "kiosk-7", while "hostname" in the body keeps the full form.
    const std::string_view name = hostname.substr(0, hostname.find('.'));
    const nlohmann::json body = {
        {"hostname", hostname},
        {"name", name},
        {"token", token},
    };
    return SelfRegisterPlan{
        std::string(base) + std::string(SELF_REGISTER_API_PATH),
        compact_json(body),
    };
}

SelfRegisterInputs self_register_inputs(const Config& config,
                                        const std::filesystem::path& hostname_file) {
    // Nothing fails here: a value that is unset or cannot be read stays absent or empty, and
    // `self_register_plan` then declines to build a request.
    SelfRegisterInputs inputs;
    if (config.platform.console_url && !is_blank(*config.platform.console_url)) {
        inputs.console_url = std::string(trim_unicode(*config.platform.console_url));
    }
    inputs.token = config.server.device_token.value_or("");
    if (auto text = read_utf8_file(hostname_file)) inputs.hostname = trim_unicode(*text);
    return inputs;
}

// Any answer counts as a success of the call, a 500 included, since the outcome then holds its
// status. The error side is kept for requests that got no answer.
SelfRegisterOutcome self_register_once(const SelfRegisterPlan& plan,
                                       std::chrono::milliseconds timeout) {
    http_client::Request request;
    request.method = "POST";
    request.url = plan.url;
    request.headers = {{"content-type", "application/json"}};
    request.body = plan.body;
    // The body holds the device token.
    request.carries_credential = true;
    request.timeout = timeout;
    // The answer's body is not used.
    request.max_body_bytes = 0;
    auto response = http_client::perform(request);
    if (!response) {
        // The client's error kinds do not survive into the outcome, so the two that must stay out
        // of the log are marked with a code that `self_register_log_line` compares. Other failures
        // carry only their message and are logged.
        if (response.error().kind == http_client::ErrorKind::Init) {
            return fail(
                Error(response.error().message, ErrorKind::Other, std::string(CLIENT_UNAVAILABLE)));
        }
        if (response.error().kind == http_client::ErrorKind::Refused) {
            return fail(
                Error(response.error().message, ErrorKind::Other, std::string(SEND_REFUSED)));
        }
        return fail(response.error().message);
    }
    return static_cast<int>(response->status);
}

std::chrono::seconds self_register_next_delay(const SelfRegisterOutcome& outcome) {
    // A 409 counts as settled even though it is logged as a warning. So 201 and 409 wait 3600
    // seconds, while 404, 503 and a request without an answer wait 60.
    if (outcome && (is_success(*outcome) || *outcome == SELF_REGISTER_CONFLICT)) {
        return SELF_REGISTER_SETTLED_DELAY;
    }
    return SELF_REGISTER_RETRY_DELAY;
}

std::optional<std::string> self_register_log_line(std::string_view url,
                                                  const SelfRegisterOutcome& outcome) {
    // The error side must be dealt with first, because the status can be read only from an outcome
    // that holds one.
    if (!outcome) {
        if (outcome.error().code == CLIENT_UNAVAILABLE || outcome.error().code == SEND_REFUSED) {
            return std::nullopt;
        }
        return fmt::format("[tarnwick-agent] device self-register to {} failed: {}", url,
                           outcome.error().text());
    }
    // Statuses outside 200 to 299 all produce a line, redirects such as 302 included.
    if (is_success(*outcome)) return std::nullopt;
    return fmt::format("[tarnwick-agent] device self-register to {} → HTTP {}{}", url,
                       http_status_text(*outcome),
                       *outcome == SELF_REGISTER_CONFLICT ? CONFLICT_SUFFIX : "");
}

std::string http_status_text(int status) {
    const std::string phrase = http_client::reason_phrase(status);
    // The code is padded to three digits, so 7 would print as "007".
    return fmt::format("{:03} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

std::chrono::seconds self_register_cycle(const SharedConfig& shared,
                                         const std::filesystem::path& hostname_file,
                                         std::chrono::milliseconds timeout) {
    // The configuration and the host name file are read again in each cycle, so a console URL,
    // token or host name set while the agent runs is picked up by the next cycle without a
    // restart.
    const SelfRegisterInputs inputs =
        self_register_inputs(server_config_snapshot(shared), hostname_file);
    const auto plan = self_register_plan(inputs.console_url, inputs.token, inputs.hostname);
    // No request and no log line in this case, so a device without a console does not fill the log
    // with a warning every minute.
    if (!plan) return SELF_REGISTER_RETRY_DELAY;
    const SelfRegisterOutcome outcome = self_register_once(*plan, timeout);
    if (auto line = self_register_log_line(plan->url, outcome)) {
        // The line is passed as an argument and not as the format string, because it contains the
        // configured URL and error text, where a brace would be read as a placeholder.
        component_logger("self_register")->warn("{}", *line);
    }
    return self_register_next_delay(outcome);
}

}  // namespace tarnwick
