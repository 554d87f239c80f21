// The relay poller, its strict job reader and answer writer, and the shared relay status.
#include "remote/relay.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "async/blocking.h"
#include "async/cancellation_asio.h"
#include "files/filelog.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "http/client.h"
#include "http/server.h"
#include "text/base64.h"

namespace tarnwick {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using json = nlohmann::json;

/// A pull answer is one job: its Base64 body within the limit, plus room for the rest.
constexpr std::uint64_t MAX_PULL_BODY = RELAY_MAX_BODY_B64 + 1024 * 1024;

constexpr std::string_view STREAMS_NOT_RELAYED = "relay: event streams are not relayed";

spdlog::logger& log() {
    static const auto logger = component_logger("relay");
    return *logger;
}

std::uint64_t now_ms() {
    return unix_millis(std::chrono::system_clock::now());
}

/// HTTP token characters (method and header names).
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        const bool ok = std::isalnum(c) != 0 ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                            std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

/// A request target: not empty, no white space or control characters.
bool is_target(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

/// A request header value the relay may pass on: no control character but TAB.
bool is_request_value(std::string_view text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

/// A response header value that goes into an answer: TAB and printable ASCII only.
bool is_answer_value(std::string_view text) {
    for (unsigned char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

/// Flags a key given twice in the job object or in its headers object.
class DuplicateKeyCheck {
  public:
    bool operator()(int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                frames_.push_back({event == json::parse_event_t::object_start, {}, pending_key_});
                pending_key_.clear();
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!frames_.empty()) frames_.pop_back();
                break;
            case json::parse_event_t::key: {
                Frame& frame = frames_.back();
                const bool checked = depth == 1 || (depth == 2 && frames_.size() == 2 &&
                                                    frames_[0].object && frame.name == "headers");
                const auto& key = parsed.get_ref<const std::string&>();
                if (checked && !frame.keys.insert(key).second) *duplicate_ = true;
                pending_key_ = key;
                break;
            }
            case json::parse_event_t::value:
                pending_key_.clear();
                break;
        }
        return true;
    }

    explicit DuplicateKeyCheck(bool* duplicate) : duplicate_(duplicate) {}

  private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string name;
    };
    std::vector<Frame> frames_;
    std::string pending_key_;
    bool* duplicate_;
};

std::expected<std::string, std::string> required_string(const json& value, std::string_view key) {
    if (!value.is_string()) return std::unexpected(fmt::format("job {} is not a string", key));
    return value.get<std::string>();
}

std::expected<void, std::string> read_headers(const json& value, Job& job) {
    if (!value.is_object()) return std::unexpected("job headers is not an object");
    for (const auto& [name, field] : value.items()) {
        if (!field.is_string()) {
            return std::unexpected(fmt::format("job header {} is not a string", name));
        }
        job.headers.emplace_back(name, field.get<std::string>());
    }
    return {};
}

RelayAnswer plain_answer(const Job& job, unsigned status, std::string_view text) {
    return RelayAnswer{job.id, status, {}, base64_encode(text)};
}

}  // namespace

bool PullBody::append(std::string_view chunk) {
    // Once a string is longer than any servable body, what it kept goes and the rest of it
    // is not kept.
    const auto count = [this](std::size_t n) {
        string_length_ += n;
        if (!cutting_ && string_length_ > RELAY_MAX_BODY_B64) {
            cutting_ = true;
            cut_ = true;
            text_.resize(string_start_);
        }
    };
    std::size_t i = 0;
    while (i < chunk.size()) {
        if (!in_string_) {
            // Structure is kept as it is, up to the quote that opens the next string.
            const std::size_t quote = chunk.find('"', i);
            const std::size_t end = quote == std::string_view::npos ? chunk.size() : quote + 1;
            text_.append(chunk.substr(i, end - i));
            i = end;
            if (quote != std::string_view::npos) {
                in_string_ = true;
                string_start_ = text_.size();
                string_length_ = 0;
            }
        } else if (escape_) {
            // The character after a backslash, whatever it is.
            escape_ = false;
            if (!cutting_) text_ += chunk[i];
            ++i;
            count(1);
        } else {
            // A run of plain characters, up to the next quote or backslash.
            const std::size_t stop = chunk.find_first_of("\"\\", i);
            const std::size_t end = stop == std::string_view::npos ? chunk.size() : stop;
            if (!cutting_) text_.append(chunk.substr(i, end - i));
            count(end - i);
            i = end;
            if (i == chunk.size()) break;
            if (chunk[i] == '"') {
                in_string_ = false;
                cutting_ = false;
                text_ += '"';
            } else {
                escape_ = true;
                if (!cutting_) text_ += '\\';
            }
            ++i;
        }
    }
    return text_.size() <= limit_;
}

RelayStatus SharedRelayStatus::snapshot() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void SharedRelayStatus::set_configured() {
    std::lock_guard lock(mutex_);
    status_.configured = true;
}

void SharedRelayStatus::record_success(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    status_.last_ok_ms = now;
    status_.consecutive_failures = 0;
    status_.last_error.reset();
}

void SharedRelayStatus::record_failure(std::string text) {
    std::lock_guard lock(mutex_);
    if (status_.consecutive_failures != UINT32_MAX) ++status_.consecutive_failures;
    status_.last_error = std::move(text);
}

std::expected<Job, std::string> read_job(std::string_view body) {
    bool duplicate = false;
    json parsed;
    try {
        parsed = json::parse(body, DuplicateKeyCheck(&duplicate));
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format("unreadable job: {}", e.what()));
    }
    if (duplicate) return std::unexpected("unreadable job: a key is given twice");

    Job job;
    if (parsed.is_array()) {
        if (parsed.size() < 3 || parsed.size() > 5) {
            return std::unexpected("unreadable job: an array job has three to five values");
        }
        const char* names[] = {"id", "method", "path"};
        std::string* fields[] = {&job.id, &job.method, &job.path};
        for (std::size_t i = 0; i < 3; ++i) {
            auto text = required_string(parsed[i], names[i]);
            if (!text) return std::unexpected(text.error());
            *fields[i] = std::move(*text);
        }
        if (parsed.size() > 3) {
            if (auto ok = read_headers(parsed[3], job); !ok) return std::unexpected(ok.error());
        }
        if (parsed.size() > 4) {
            auto text = required_string(parsed[4], "bodyB64");
            if (!text) return std::unexpected(text.error());
            job.body_b64 = std::move(*text);
        }
        return job;
    }
    if (!parsed.is_object()) return std::unexpected("unreadable job: not an object");
    const std::pair<const char*, std::string*> required[] = {
        {"id", &job.id}, {"method", &job.method}, {"path", &job.path}};
    for (const auto& [key, field] : required) {
        const auto it = parsed.find(key);
        if (it == parsed.end()) return std::unexpected(fmt::format("job has no {}", key));
        auto text = required_string(*it, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    if (const auto it = parsed.find("headers"); it != parsed.end()) {
        if (auto ok = read_headers(*it, job); !ok) return std::unexpected(ok.error());
    }
    if (const auto it = parsed.find("bodyB64"); it != parsed.end()) {
        auto text = required_string(*it, "bodyB64");
        if (!text) return std::unexpected(text.error());
        job.body_b64 = std::move(*text);
    }
    return job;
}

std::string write_answer(const RelayAnswer& answer) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : answer.headers) headers[name] = value;
    nlohmann::ordered_json out;
    out["id"] = answer.id;
    out["status"] = answer.status;
    out["headers"] = std::move(headers);
    out["bodyB64"] = answer.body_b64;
    return compact_json(out);
}

std::string decode_relay_body(std::string_view text) {
    auto bytes = base64_decode(text);
    // Canonical only: re-encoding must give the text back (unused bits zero, "=" padding).
    if (!bytes || base64_encode(*bytes) != text) return {};
    return std::move(*bytes);
}

std::string relay_base_url(std::string_view relay_url) {
    while (!relay_url.empty() && relay_url.back() == '/') relay_url.remove_suffix(1);
    return std::string(relay_url);
}

bool relay_is_loopback(std::string_view base_url) {
    return base_url.find("//127.0.0.1") != std::string_view::npos ||
           base_url.find("//localhost") != std::string_view::npos ||
           base_url.find("//[::1]") != std::string_view::npos;
}

asio::awaitable<RelayAnswer> serve_job(const http::HttpHandler& router, const Job& job,
                                       std::chrono::steady_clock::duration limit) {
    if (job.oversized) co_return RelayAnswer{job.id, 413, {}, ""};
    std::string body = decode_relay_body(job.body_b64);
    if (body.size() > RELAY_MAX_BODY) co_return RelayAnswer{job.id, 413, {}, ""};
    if (!is_token(job.method)) {
        co_return plain_answer(job, 400, "relay: could not rebuild the request: invalid method");
    }
    if (!is_target(job.path)) {
        co_return plain_answer(job, 400,
                               "relay: could not rebuild the request: invalid request target");
    }
    // Streams that never end would hold the poller: they are not relayed.
    const std::string_view path = std::string_view(job.path).substr(0, job.path.find('?'));
    if (job.method == "GET" &&
        (path == "/api/events" || path == "/api/events/term" || path == "/mcp")) {
        co_return plain_answer(job, 501, STREAMS_NOT_RELAYED);
    }

    http::Request request;
    request.version(11);
    request.method_string(job.method);
    request.target(job.path);
    for (const auto& [name, value] : job.headers) {
        if (is_token(name) && is_request_value(value)) request.insert(name, value);
    }
    const bool has_body = !body.empty();
    request.body() = std::move(body);
    if (has_body || request.find(bhttp::field::content_length) != request.end()) {
        request.prepare_payload();
    }

    // No peer address: a relayed request is never loopback and never meets the back-off.
    auto outcome = co_await http::call_in_process_bounded(
        router, std::move(request), asio::ip::address_v4::any(), RELAY_MAX_BODY + 1, limit);
    if (!outcome.response) {
        co_return plain_answer(job, 504, "relay: no answer within 60 s");
    }
    const http::Response& response = *outcome.response;
    RelayAnswer answer{job.id, response.result_int(), {}, ""};
    for (const auto& field : response) {
        const std::string_view value(field.value().data(), field.value().size());
        if (!is_answer_value(value)) continue;
        const std::string name =
            lower_ascii(std::string_view(field.name_string().data(), field.name_string().size()));
        auto it = std::find_if(answer.headers.begin(), answer.headers.end(),
                               [&](const auto& entry) { return entry.first == name; });
        if (it != answer.headers.end()) {
            it->second = std::string(value);
        } else {
            answer.headers.emplace_back(name, std::string(value));
        }
    }
    if (!outcome.overflowed && response.body().size() <= RELAY_MAX_BODY) {
        answer.body_b64 = base64_encode(response.body());
    }
    co_return answer;
}

namespace {

struct Poller {
    std::string base;
    std::string token;
    http::HttpHandler router;
    std::shared_ptr<SharedRelayStatus> status;
    CancellationToken shutdown;
    bool no_proxy = false;

    http_client::Request request(std::string method, std::string_view endpoint) const {
        http_client::Request r;
        r.method = std::move(method);
        r.url = base + std::string(endpoint);
        r.timeout = RELAY_REQUEST_TIMEOUT;
        r.no_proxy = no_proxy;
        // Refused over plain http unless the relay is on this machine, and refused unsent when
        // it holds a line break or NUL.
        r.bearer_token = token;
        r.token_setting = "relay_token";
        return r;
    }

    /// One pull: a job, no job (204), or the failure text.
    std::expected<std::optional<Job>, std::string> pull() const {
        auto r = request("GET", "/agent/pull");
        // A job over the body limit is read without its body, so that it can be answered.
        PullBody body(MAX_PULL_BODY);
        bool too_large = false;
        r.on_body = [&body, &too_large](std::string_view chunk) {
            too_large = !body.append(chunk);
            return !too_large;
        };
        r.stop_is_ok = true;
        auto response = http_client::perform(r);
        if (!response) return std::unexpected(response.error().message);
        if (response->status == 204) return std::optional<Job>();
        if (response->status == 401) return std::unexpected("the relay refused this token");
        if (response->status != 200) {
            return std::unexpected(fmt::format("the relay answered {}", response->status));
        }
        if (too_large) return std::unexpected("the relay's job is too large");
        auto job = read_job(body.text());
        if (!job) return std::unexpected(job.error());
        job->oversized = body.cut();
        return std::optional<Job>(std::move(*job));
    }

    void deliver(const RelayAnswer& answer) const {
        auto r = request("POST", "/agent/answer");
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = write_answer(answer);
        r.max_body_bytes = 0;
        auto response = http_client::perform(r);
        if (!response) {
            log().warn("relay: could not deliver an answer: {}", response.error().message);
        } else if (response->status < 200 || response->status > 299) {
            const std::string phrase = http_client::reason_phrase(response->status);
            log().warn("relay: could not deliver an answer: answer rejected: {} {}",
                       response->status, phrase.empty() ? "<unknown status code>" : phrase);
        }
    }
};

asio::awaitable<void> relay_loop(std::shared_ptr<Poller> poller) {
    if (relay_is_loopback(poller->base)) {
        poller->no_proxy = true;
        log().info("relay: {} is loopback — bypassing any configured proxy", poller->base);
    }
    log().info("relay: dialling out to {}", poller->base);
    std::uint64_t delay = RELAY_FIRST_DELAY_MS;
    // Named, not temporaries in the co_await: g++ 12 may destroy those twice.
    const auto pull = [poller] { return poller->pull(); };
    while (!poller->shutdown.is_cancelled()) {
        auto pulled = co_await run_on_own_thread(pull);
        if (pulled) {
            delay = RELAY_FIRST_DELAY_MS;
            poller->status->record_success(now_ms());
            if (*pulled) {
                const Job& job = **pulled;
                const RelayAnswer answer = co_await serve_job(poller->router, job);
                const auto deliver = [poller, &answer] { poller->deliver(answer); };
                co_await run_on_own_thread(deliver);
            }
            continue;
        }
        log().warn("relay: {} — retrying in {}ms", pulled.error(), delay);
        poller->status->record_failure(pulled.error());
        const bool waited =
            co_await sleep_or_cancelled(std::chrono::milliseconds(delay), poller->shutdown);
        if (!waited) break;
        delay = std::min(delay * 2, RELAY_MAX_DELAY_MS);
    }
}

}  // namespace

void spawn_relay(asio::any_io_executor executor, std::string relay_url, std::string relay_token,
                 http::HttpHandler router, std::shared_ptr<SharedRelayStatus> status,
                 CancellationToken shutdown) {
    auto poller =
        std::make_shared<Poller>(Poller{relay_base_url(relay_url), std::move(relay_token),
                                        std::move(router), std::move(status), std::move(shutdown)});
    auto task = relay_loop(std::move(poller));
    asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace tarnwick
