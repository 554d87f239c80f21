// The JSON API: the dispatcher that runs the handler of a matched route, and the handlers of
// the API routes, grouped by the files that hold them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "web/mod.h"

namespace tarnwick::web {

/// Completes once the client that made the request has gone away. Empty for a request that
/// has no connection of its own to lose (an in-process call): such a request never departs.
using PeerDeparture = std::function<boost::asio::awaitable<void>()>;

/// Runs the handler of the route that `method` and `path` match; the not-found value for ids
/// that the API does not answer. A handler that throws is answered with the coded "internal"
/// error instead. `departed` tells the routes that end with their client (a direct tool call)
/// when it has gone.
boost::asio::awaitable<ApiReply> api_dispatch(const WebState& state, std::string_view method,
                                              std::string_view path,
                                              const std::optional<std::string>& query,
                                              std::string_view body, PeerDeparture departed);

/// api_dispatch without a coroutine, for a request whose route answers without waiting for
/// anything (it reads what the agent holds, or is not found), so that there is no wait to drop
/// it from when its client goes away: the same handlers inside the same guard. Nothing for a
/// route that waits.
std::optional<ApiReply> api_dispatch_at_once(const WebState& state, std::string_view method,
                                             std::string_view path,
                                             const std::optional<std::string>& query);

/// {"error":"not found","ok":false}
nlohmann::json not_found_value();

/// A request body read as one JSON value, or the reader's message when it is not one: bad
/// syntax, invalid UTF-8 and numbers out of range alike. The message is valid UTF-8 (bytes of
/// the body that it quotes are repaired), so a reply can carry it.
std::expected<nlohmann::json, std::string> parse_json_body(std::string_view body);

// The status route (api.cpp).
/// GET /api/status: the compact JSON reply, written without building a JSON tree.
http::Response api_status(const WebState& state);
/// The parsed <install dir>/etc/boxed-versions.json, none when unreadable or not JSON.
std::optional<nlohmann::json> read_boxed_versions(const WebState& state);
/// The trimmed content of <install dir>/etc/.tarnwick-release; none when unreadable or blank.
std::optional<std::string> read_release_file(const WebState& state);

/// The values of the status reply that come from files (the last boot, the release file,
/// boxed-versions.json): read at most once a second rather than on every status request, and
/// afresh when the folders they come from change.
class StatusFileSnapshot {
  public:
    using Clock = std::chrono::steady_clock;
    /// How long a reading serves before the files are read again.
    static constexpr std::chrono::seconds MAX_AGE{1};

    /// The file-backed members of the status reply of `state` ("last_boot", "last_boot_kind",
    /// "release", "boxed_versions", each only when its source gives one), as of `now`.
    nlohmann::json values(const WebState& state, Clock::time_point now);
    /// The same values as held, shared rather than copied.
    std::shared_ptr<const nlohmann::json> held(const WebState& state, Clock::time_point now);

  private:
    std::mutex mutex_;
    std::filesystem::path install_dir_;
    std::filesystem::path data_dir_;
    std::optional<Clock::time_point> read_at_;
    std::shared_ptr<const nlohmann::json> values_;
};

// Read-only routes (api_read.cpp).
nlohmann::json api_spec(const WebState& state);
nlohmann::json api_sessions(const WebState& state);
/// Answers GET /api/sessions/<id> on `exchange`: the session's records, read from its file
/// through a fixed buffer and sent as they are read when they outgrow one piece, so that a
/// large log takes no more memory than a small one; the answer's status.
boost::asio::awaitable<unsigned> serve_session_detail(const WebState& state, std::string_view path,
                                                      http::HttpExchange& exchange);
nlohmann::json api_logs(const WebState& state);
nlohmann::json api_boots(const WebState& state);
nlohmann::json api_vitals_history();
nlohmann::json api_events_poll(const WebState& state, std::uint64_t after);
/// The session id of a /api/sessions/<id>[/...] path: 1 to 64 letters, digits, "-" or "_";
/// else the 400 {"ok":false,"error":"invalid session id"}.
std::variant<std::string, http::Response> parse_session_id(std::string_view path);
/// One entry of /api/logs for `name` in `logs_folder`.
nlohmann::json log_file_entry(const std::filesystem::path& logs_folder, std::string_view name);

// Session control routes (api_sessions.cpp).
ApiReply api_session_control(const WebState& state, const std::string& id, std::string_view body);
ApiReply api_session_approval(const WebState& state, const std::string& id, std::string_view body);
ApiReply api_session_grants(const WebState& state, const std::string& id, std::string_view body);

// Settings routes (api_settings.cpp).
boost::asio::awaitable<ApiReply> api_settings_get(const WebState& state);
ApiReply api_settings_put(const WebState& state, std::string_view body);
/// Whether a cloudflared process runs. Blocking.
bool cloudflared_running();

// Monitor, run, plugin, Playwright and tool routes (api_actions.cpp).
nlohmann::json api_mark_exit(const WebState& state, std::string_view body);
nlohmann::json api_monitors_add(const WebState& state, std::string_view body);
nlohmann::json api_monitors_remove(const WebState& state, std::string_view body);
boost::asio::awaitable<ApiReply> api_monitors_probe(const WebState& state, std::string_view body);
boost::asio::awaitable<ApiReply> api_plugins_status(const WebState& state);
/// Start and stop of the browser server: each runs to its end once asked for, whatever its
/// client does meanwhile; the reply goes to a client that is still there.
boost::asio::awaitable<ApiReply> api_playwright_start(const WebState& state);
boost::asio::awaitable<ApiReply> api_playwright_stop(const WebState& state);
/// Calls the tool `name` with the body as its arguments. The call lives as long as the request
/// and no longer than the agent's run: when `departed` completes first, or the agent stops
/// (stop_tool_route), the call's cancellation token fires and the handler is stopped.
boost::asio::awaitable<ApiReply> api_tool_call(const WebState& state, std::string_view name,
                                               std::string_view body,
                                               const PeerDeparture& departed);
/// The agent stops: every call of api_tool_call that runs now, and every later one, is cut
/// off as the stop's (CancellationToken::cancel_for_stop).
void stop_tool_route();

}  // namespace tarnwick::web
