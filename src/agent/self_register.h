// Device self-registration: the device announces its public host name, a short display name
// and its device token to the management console, over and over for as long as the agent
// runs. Everything here is blocking; the repeating task runs it on the blocking pool and
// waits between cycles as self_register_next_delay says. The console is contacted only when
// platform.console_url is set.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command-core/config.h"
#include "command-core/result.h"

namespace tarnwick {

/// Appended to the console's base URL.
inline constexpr std::string_view SELF_REGISTER_API_PATH = "/api/devices/self-register";
/// Wait before the first cycle.
inline constexpr std::chrono::seconds SELF_REGISTER_FIRST_DELAY{3};
/// Wait after a cycle that had nothing to send or did not end in a 2xx or 409 answer.
inline constexpr std::chrono::seconds SELF_REGISTER_RETRY_DELAY{60};
/// Wait after a 2xx or 409 answer.
inline constexpr std::chrono::seconds SELF_REGISTER_SETTLED_DELAY{3600};
/// Bound of one whole request (connect, send, receive the answer).
inline constexpr std::chrono::milliseconds SELF_REGISTER_TIMEOUT{10'000};
/// The answer status that means a host name or token conflict on the console's side.
inline constexpr int SELF_REGISTER_CONFLICT = 409;

/// The request of one cycle.
struct SelfRegisterPlan {
    std::string url;
    /// Compact JSON: {"hostname", "name", "token"}.
    std::string body;

    bool operator==(const SelfRegisterPlan&) const = default;
};

/// What one cycle reads: the console URL (trimmed; none when unset or blank), the device
/// token as stored ("" when unset) and the host name (trimmed file content; "" when the file
/// is missing, unreadable or not UTF-8).
struct SelfRegisterInputs {
    std::optional<std::string> console_url;
    std::string token;
    std::string hostname;
};

/// The outcome of one request: the answer's status, or the HTTP client's error text when
/// there was no answer.
using SelfRegisterOutcome = Result<int>;

/// The request to make, or none when the console URL is absent or any of the three texts is
/// blank. URL: the console URL trimmed, trailing "/" removed, then the API path. The token
/// is sent untrimmed; "name" is the host name up to its first ".".
std::optional<SelfRegisterPlan> self_register_plan(const std::optional<std::string>& console_url,
                                                   std::string_view token,
                                                   std::string_view hostname);

/// The inputs of one cycle from a configuration snapshot and the hostname file.
SelfRegisterInputs self_register_inputs(const Config& config,
                                        const std::filesystem::path& hostname_file);

/// Sends the plan's POST with "content-type: application/json" and returns the answer's
/// status (its body is ignored). The body holds the device token, so a console reached over
/// plain http on another host gets nothing (the HTTP client refuses and logs that once).
/// Blocks for at most `timeout`.
SelfRegisterOutcome self_register_once(const SelfRegisterPlan& plan,
                                       std::chrono::milliseconds timeout = SELF_REGISTER_TIMEOUT);

/// The wait before the next cycle after a request: one hour after a 2xx or 409 answer,
/// one minute otherwise.
std::chrono::seconds self_register_next_delay(const SelfRegisterOutcome& outcome);

/// The warning an outcome is logged with, or none for a 2xx answer and for a send the HTTP
/// client refused (it has logged its rule itself).
std::optional<std::string> self_register_log_line(std::string_view url,
                                                  const SelfRegisterOutcome& outcome);

/// A status as "<code> <reason phrase>" ("409 Conflict"), with "<unknown status code>" for
/// a code that has no standard phrase.
std::string http_status_text(int status);

/// One whole cycle: reads the inputs afresh, sends the request when there is a plan and
/// logs the warning; returns the wait before the next cycle. Never sends anything when the
/// configuration names no console.
std::chrono::seconds self_register_cycle(const SharedConfig& shared,
                                         const std::filesystem::path& hostname_file,
                                         std::chrono::milliseconds timeout = SELF_REGISTER_TIMEOUT);

}  // namespace tarnwick
