// The relay poller: asks a relay server for HTTP requests that remote clients left there
// (jobs), serves each through the agent's own router in process, exactly like a request from
// the listener but with no peer address, and posts the answer back. Also the strict job
// reader, the answer writer and the shared relay status that the status route shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancellation.h"
#include "http/exchange.h"

namespace tarnwick {

/// Largest request body taken from a job, and largest response body put into an answer.
inline constexpr std::size_t RELAY_MAX_BODY = 8 * 1024 * 1024;
/// Length of the Base64 text of RELAY_MAX_BODY bytes: a longer string in a pulled job cannot
/// be a servable body.
inline constexpr std::size_t RELAY_MAX_BODY_B64 = (RELAY_MAX_BODY + 2) / 3 * 4;
/// Each pull and each answer request as a whole.
inline constexpr std::chrono::seconds RELAY_REQUEST_TIMEOUT{45};
/// First back-off delay after a failed pull, and the delay after a success.
inline constexpr std::uint64_t RELAY_FIRST_DELAY_MS = 500;
inline constexpr std::uint64_t RELAY_MAX_DELAY_MS = 30'000;
/// How long a relayed request may take; then its answer holds what it had sent.
inline constexpr std::chrono::seconds RELAY_SERVE_LIMIT{60};

/// The relay connection as the status route shows it.
struct RelayStatus {
    bool configured = false;
    std::optional<std::uint64_t> last_ok_ms;
    std::uint32_t consecutive_failures = 0;
    std::optional<std::string> last_error;

    /// Connected: a pull succeeded and none failed since.
    bool connected() const { return last_ok_ms.has_value() && consecutive_failures == 0; }
};

/// The relay status shared by the poller and the web state.
class SharedRelayStatus {
  public:
    RelayStatus snapshot() const;
    void set_configured();
    /// A successful pull at `now_ms`.
    void record_success(std::uint64_t now_ms);
    /// A failed pull with its text.
    void record_failure(std::string text);

  private:
    mutable std::mutex mutex_;
    RelayStatus status_;
};

/// One relayed request as the relay hands it out.
struct Job {
    std::string id;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body_b64;
    /// The pull held a string longer than RELAY_MAX_BODY_B64, which was dropped as it arrived
    /// (see PullBody): the job is answered 413 without being served.
    bool oversized = false;
};

/// The body of a pull as it arrives. Every JSON string longer than RELAY_MAX_BODY_B64
/// characters is emptied on the way (strings are told by their quotes and escapes alone; the
/// JSON reader reads what is kept), so that a job whose body is over the limit is still read,
/// and answered, without being held whole.
class PullBody {
  public:
    /// Takes the next piece; false once the kept text is larger than `limit`.
    bool append(std::string_view chunk);
    /// What was kept.
    const std::string& text() const { return text_; }
    /// True when a string was emptied.
    bool cut() const { return cut_; }

    explicit PullBody(std::size_t limit) : limit_(limit) {}

  private:
    std::size_t limit_;
    std::string text_;
    bool in_string_ = false;
    bool escape_ = false;
    bool cutting_ = false;
    bool cut_ = false;
    std::size_t string_start_ = 0;
    std::size_t string_length_ = 0;
};

/// Reads a job body strictly: the object form (exact keys, no key twice, no nulls, nothing
/// but white space after it; unknown keys skipped) or the array form of three to five values.
std::expected<Job, std::string> read_job(std::string_view body);

/// The agent's answer to one job.
struct RelayAnswer {
    std::string id;
    unsigned status = 0;
    /// Lower-case names, one value each.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body_b64;
};

/// The answer as compact JSON with the keys id, status, headers, bodyB64 in that order.
std::string write_answer(const RelayAnswer& answer);

/// The bytes of a padded, canonical Base64 text; empty for anything else.
std::string decode_relay_body(std::string_view text);

/// `relay_url` without its trailing "/" characters.
std::string relay_base_url(std::string_view relay_url);

/// True when the base URL names a loopback relay ("//127.0.0.1", "//localhost" or "//[::1]"
/// anywhere, exact case).
bool relay_is_loopback(std::string_view base_url);

/// Serves one job through `router` and returns its answer: 413 for a body over the limit (or
/// an oversized job),
/// 400 for a request that cannot be rebuilt, 501 for the never-ending streams, else the
/// router's answer (bounded by `limit`, with the body dropped when it is over the limit).
boost::asio::awaitable<RelayAnswer> serve_job(
    const http::HttpHandler& router, const Job& job,
    std::chrono::steady_clock::duration limit = RELAY_SERVE_LIMIT);

/// Starts the poller as a detached task: pulls from `relay_url`, serves each job through
/// `router`, answers, backs off after failures, and ends when `shutdown` is cancelled.
void spawn_relay(boost::asio::any_io_executor executor, std::string relay_url,
                 std::string relay_token, http::HttpHandler router,
                 std::shared_ptr<SharedRelayStatus> status, CancellationToken shutdown);

}  // namespace tarnwick
