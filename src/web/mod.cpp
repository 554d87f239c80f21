// The front dispatcher, the reply builders and the request helpers.
#include "web/mod.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "files/filelog.h"
#include "files/json_text.h"
#include "files/rate_limited_log.h"
#include "platform/file.h"
#include "plugins/mod.h"
#include "text/text.h"
#include "web/api.h"
#include "web/panel_stage.h"
#include "web/routes.h"

namespace tarnwick::web {

namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

bool is_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// access.log is written by one background thread in batches. A request only queues its line:
// no file write and no wait on its path. The writer wakes on the first line of a batch, lets
// the lines of the next moment gather, and writes them all in one call, so lines reach the
// file in order and within a second. The size check runs before each line, as if the lines
// were written one by one: once the file is past the small-log limit it is moved aside to
// access.log.old before the next line. The file is opened for each batch and closed after it.
// flush() writes what is queued on the caller's thread; the agent calls it once its runtime
// has ended, so a graceful stop loses no line.
//
// The writer is never destroyed and its thread is detached: a thread joined from a static
// destructor is not safe on every platform, and the agent ends without running them.
class AccessLogWriter {
  public:
    /// How long the writer lets lines gather after the first line of a batch.
    static constexpr std::chrono::milliseconds GATHER{100};

    AccessLogWriter() {
        std::thread([this] { run(); }).detach();
    }

    /// Queues `line` (without its line end) for access.log in `folder`.
    void append(const std::filesystem::path& folder, std::string_view line) {
        bool wake = false;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty() || queue_.back().folder.native() != folder.native())
                queue_.push_back(Batch{folder, {}});
            std::string& text = queue_.back().text;
            text.append(line);
            text.push_back('\n');
            wake = std::exchange(writer_idle_, false);
        }
        if (wake) wake_.notify_one();
    }

    /// Writes every line queued before the call.
    void flush() {
        // The file lock is taken before the queue is: whoever takes a batch writes it before
        // anyone takes the next, which keeps the lines in order.
        std::lock_guard file_lock(file_mutex_);
        std::vector<Batch> batches;
        {
            std::lock_guard lock(queue_mutex_);
            batches.swap(queue_);
        }
        for (const Batch& batch : batches) write_batch(batch);
    }

  private:
    struct Batch {
        std::filesystem::path folder;
        std::string text;  // whole lines, each ended by '\n'
    };

    void run() {
        for (;;) {
            {
                std::unique_lock lock(queue_mutex_);
                while (queue_.empty()) {
                    writer_idle_ = true;
                    wake_.wait(lock);
                }
                writer_idle_ = false;
            }
            std::this_thread::sleep_for(GATHER);
            flush();
        }
    }

    void write_batch(const Batch& batch) {
        open(batch.folder);
        const std::string_view text = batch.text;
        std::size_t from = 0;  // the first byte not yet written
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at) + 1;
            if (!file_) open(batch.folder);
            if (file_ && size_ + (at - from) > SMALL_LOG_LIMIT) {
                write(text.substr(from, at - from));
                from = at;
                if (file_) {
                    file_.reset();
                    const auto log = folder_ / ACCESS_LOG_FILE;
                    (void)platform::rename_replace(log, small_log_old_path(log));
                }
                open(batch.folder);
            }
            if (!file_) from = end;  // no file for this line: it is dropped
            at = end;
        }
        write(text.substr(from));
        // Closed between batches: on Windows an open handle keeps the folder from being
        // removed, and a batch comes at most a few times a second.
        file_.reset();
    }

    void write(std::string_view bytes) {
        if (bytes.empty() || !file_) return;
        if (file_->write_all(bytes)) {
            size_ += bytes.size();
        } else {
            file_.reset();  // reopened for the next line
        }
    }

    void open(const std::filesystem::path& folder) {
        folder_ = folder;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        auto file = platform::File::open_regular_append(folder / ACCESS_LOG_FILE,
                                                        platform::NewFileMode::OwnerWrites);
        if (!file) {
            file_.reset();
            return;
        }
        size_ = file->size().value_or(0);
        file_.emplace(std::move(*file));
    }

    std::mutex queue_mutex_;
    std::condition_variable wake_;
    std::vector<Batch> queue_;
    bool writer_idle_ = false;

    // Held by whoever writes; taken before queue_mutex_.
    std::mutex file_mutex_;
    std::filesystem::path folder_;
    std::optional<platform::File> file_;
    std::uint64_t size_ = 0;
};

AccessLogWriter& access_log_writer() {
    static AccessLogWriter* const writer = new AccessLogWriter;
    return *writer;
}

/// The acting requests in flight now (see API_MAX_IN_FLIGHT).
std::atomic<std::size_t> g_api_in_flight{0};

/// A place among the acting requests in flight; given back when destroyed.
class InFlightSlot {
  public:
    InFlightSlot() = default;
    InFlightSlot(const InFlightSlot&) = delete;
    InFlightSlot& operator=(const InFlightSlot&) = delete;
    ~InFlightSlot() {
        if (held_) g_api_in_flight.fetch_sub(1);
    }
    /// Takes a place; false (nothing taken) when all are taken.
    bool take() {
        if (g_api_in_flight.fetch_add(1) >= API_MAX_IN_FLIGHT) {
            g_api_in_flight.fetch_sub(1);
            return false;
        }
        held_ = true;
        return true;
    }

  private:
    bool held_ = false;
};

/// Reads (GET, HEAD, OPTIONS) answer from what the agent holds and never wait for an outside
/// party, so they take no place among the requests in flight: the status route and the
/// panel's views keep answering while acting requests fill every place.
bool is_acting_method(std::string_view method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// An API reply in a box of its own: awaitable operators would merge the alternatives of a
// bare variant into the variant of the race against the departure.
struct BoxedReply {
    ApiReply reply;
};

asio::awaitable<BoxedReply> boxed_dispatch(const WebState& state, const WebRequest& request,
                                           std::string_view body, PeerDeparture departed) {
    // A named value: GCC 12 destroys an aggregate built around a co_await twice.
    ApiReply reply = co_await api_dispatch(state, request.method, request.path, request.query, body,
                                           std::move(departed));
    co_return BoxedReply{std::move(reply)};
}

// What the access-log line of a request needs.
struct LogContext {
    const std::filesystem::path& logs;
    const WebRequest& request;
    std::chrono::steady_clock::time_point started;
    // Answered by the panel stage without any check.
    bool public_page = false;

    void log(unsigned status) const {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        // A 401 is only ever the refusal of a request without the token.
        const RequestProof proof =
            status == 401 || public_page ? RequestProof::None : RequestProof::Proven;
        access_log_append(logs, request.method, request.path, status,
                          static_cast<std::uint64_t>(elapsed.count()), proof);
    }
};

constexpr std::string_view PAYLOAD_TOO_LARGE = "request body exceeds 1 MB limit";
constexpr std::string_view BODY_READ_ERROR = "failed to read request body";

}  // namespace

http::Response web_response(unsigned status, std::string_view content_type, std::string body) {
    http::Response response{static_cast<bhttp::status>(status), 11};
    response.set(bhttp::field::content_type, content_type);
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

http::Response json_reply(const json& value) {
    return web_response(200, "application/json", compact_json(value));
}

http::Response coded_error_reply(unsigned status, std::string_view code, std::string_view message) {
    const json body{{"code", code}, {"error", message}, {"ok", false}};
    return web_response(status, "application/json", compact_json(body));
}

http::Response invalid_params_reply(std::string_view message) {
    return coded_error_reply(400, "invalid_params", message);
}

std::optional<std::string> json_str_field(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const std::string_view trimmed = trim_unicode(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> query_param(const std::optional<std::string>& query,
                                       std::string_view key) {
    if (!query) return std::nullopt;
    std::string_view rest = *query;
    for (;;) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=')
            return std::string(piece.substr(key.size() + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

std::optional<std::string> request_host(const http::Request& request) {
    const auto field = request.find(bhttp::field::host);
    if (field == request.end()) return std::nullopt;
    const std::string_view value(field->value().data(), field->value().size());
    if (!is_header_text(value)) return std::nullopt;
    const std::string_view trimmed = trim_ascii_space(value);
    return std::string(trimmed.substr(0, trimmed.find(':')));
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_loopback_peer(const PeerIp& peer) {
    if (!peer) return false;
    if (peer->is_v4()) return peer->to_v4().to_bytes()[0] == 127;
    return peer->to_v6() == boost::asio::ip::address_v6::loopback();
}

void access_log_append(const std::filesystem::path& logs_folder, std::string_view method,
                       std::string_view path, unsigned status, std::uint64_t elapsed_ms,
                       RequestProof proof) {
    if (path.starts_with("/panel") || path.starts_with("/desktop")) return;
    if (proof == RequestProof::None) {
        const std::string kind = fmt::format("access.log {} {}", status, logs_folder.string());
        const bool due = refusal_log().admit(kind, [&] {
            return [logs_folder, status](std::uint64_t more) {
                const std::string summary = fmt::format(
                    "{} answers to requests that proved nothing: {} more within a minute, not "
                    "logged one by one",
                    status, more);
                access_log_writer().append(logs_folder, summary);
            };
        });
        if (!due) return;
    }
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "{} {} {} {}ms", method, path, status, elapsed_ms);
    access_log_writer().append(logs_folder, std::string_view(line.data(), line.size()));
}

void access_log_flush() {
    access_log_writer().flush();
}

WebRequest make_web_request(const http::HttpExchange& exchange) {
    const http::Request& request = exchange.request();
    WebRequest out;
    out.method = std::string(request.method_string());
    const std::string_view target(request.target().data(), request.target().size());
    const auto question = target.find('?');
    out.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
    out.request = &request;
    out.peer_ip = exchange_peer_ip(exchange);
    out.is_loopback = is_loopback_peer(out.peer_ip);
    return out;
}

asio::awaitable<void> web_dispatch(std::shared_ptr<const WebState> state,
                                   http::HttpExchange& exchange) {
    const auto started = std::chrono::steady_clock::now();
    const WebRequest request = make_web_request(exchange);
    const std::filesystem::path logs = state->data_dir / "logs";
    const LogContext context{logs, request, started, panel_answers_publicly(request)};
    // One captured reference: the function keeps it without an allocation of its own.
    const AnswerLog log_answer = [&context](unsigned status) { context.log(status); };

    std::optional<http::Response> response;
    if (!panel_passes_on(request)) {
        PanelOutcome panel = co_await panel_handler(*state, request, exchange, log_answer);
        if (std::holds_alternative<StreamServed>(panel)) co_return;
        if (std::holds_alternative<Unanswered>(panel)) {
            exchange.close_unanswered();
            co_return;
        }
        if (auto* reply = std::get_if<http::Response>(&panel)) response = std::move(*reply);
    }

    if (!response) {
        const auto token = configured_device_token(*state);
        const AuthEnv env = process_auth_env();
        // A request with the token passes without a run of the check's coroutine.
        if (!bearer_passes(*request.request, token, request.peer_ip, env))
            response = co_await check_bearer(*request.request, token, request.peer_ip, env);
        if (!response) exchange.connection_proven();
    }
    // Taken before the body is read: a turned-away client never has its body buffered.
    InFlightSlot in_flight;
    if (!response && is_acting_method(request.method) && !in_flight.take())
        response = coded_error_reply(503, "busy", TOO_MANY_IN_FLIGHT);
    if (!response) {
        auto body = co_await exchange.read_body(WEB_BODY_LIMIT);
        if (!body) {
            response = body.error() == http::BodyReadError::TooLarge
                           ? coded_error_reply(413, "payload_too_large", PAYLOAD_TOO_LARGE)
                           : coded_error_reply(400, "body_read_error", BODY_READ_ERROR);
        }
    }
    if (!response) {
        const std::string& body = exchange.request().body();
        const PeerDeparture departed = [&exchange] { return exchange.wait_peer_closed(); };
        ApiReply reply;
        if (match_route(request.method, request.path) == route::SESSION_DETAIL) {
            // A session's records may be many: they go out as they are read.
            const unsigned status = co_await serve_session_detail(*state, request.path, exchange);
            log_answer(status);
            co_return;
        }
        if (auto at_once =
                api_dispatch_at_once(*state, request.method, request.path, request.query)) {
            // No wait to be dropped from.
            reply = std::move(*at_once);
        } else if (match_route(request.method, request.path) == route::TOOL_CALL) {
            // The direct tool call watches its client itself: it cancels its call's token.
            reply = co_await api_dispatch(*state, request.method, request.path, request.query, body,
                                          departed);
        } else {
            // Any other handler is dropped wherever it waits once its client has gone; nobody
            // is left to answer or to log for.
            auto first = co_await (boxed_dispatch(*state, request, body, departed) ||
                                   exchange.wait_peer_closed());
            if (first.index() == 1) co_return;
            reply = std::move(std::get<0>(first).reply);
        }
        if (auto* value = std::get_if<json>(&reply)) {
            response = json_reply(*value);
        } else {
            response = std::move(std::get<http::Response>(reply));
        }
    }
    log_answer(response->result_int());
    co_await exchange.respond(std::move(*response));
}

http::HttpHandler web_handler(std::shared_ptr<const WebState> state) {
    return [state = std::move(state)](http::HttpExchange& exchange) {
        return web_dispatch(state, exchange);
    };
}

}  // namespace tarnwick::web
