// The read-only API routes: tool catalogue, logged sessions and their records, log tails,
// boot history, vitals history and the event poll.
#include <algorithm>
#include <memory>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "async/blocking.h"
#include "files/json_text.h"
#include "files/session_log.h"
#include "files/text_file.h"
#include "life/boot_history.h"
#include "life/metrics.h"
#include "plugins/mod.h"
#include "web/api.h"

namespace tarnwick::web {

using nlohmann::json;

namespace {

constexpr std::string_view SESSIONS_PREFIX = "/api/sessions/";
// The limit is inclusive: an id of 64 bytes passes and one of 65 is refused.
constexpr std::size_t SESSION_ID_MAX_BYTES = 64;
constexpr std::string_view INVALID_SESSION_ID = R"({"ok":false,"error":"invalid session id"})";
// An upper bound on what one log adds to the reply. log_file_entry may send a few bytes less,
// because it moves the cut forward to the start of a character.
constexpr std::size_t LOG_TAIL_BYTES = 65'536;
constexpr std::array<std::string_view, 4> LOG_NAMES = {"agent.log", "tarnwick-update.log",
                                                       "mcp_diag.log", "startup.log"};
constexpr std::size_t BOOTS_LISTED = 50;
// 86,400 seconds is one day. The summary is worked out from the boots that were listed, so it can
// cover no more than BOOTS_LISTED of them.
constexpr std::uint64_t BOOTS_WINDOW_SECS = 86'400;
// Sent to the client as a fixed figure; api_vitals_history does not derive it from the samples.
constexpr std::uint64_t VITALS_INTERVAL_SECS = 30;

// Plain ASCII ranges, so the locale plays no part. Dots, slashes, backslashes and percent signs
// all fail, which keeps an accepted id to a single path component.
bool is_session_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Tests for presence, not for the value: a held 0 is written as 0, and only an empty value becomes
// null. The key therefore stays in the reply either way.
json optional_number(const auto& value) {
    return value ? json(*value) : json(nullptr);
}

}  // namespace

// Gives either the id or a finished 400 reply. The id ends at the next slash, so
// "/api/sessions/ab-1/control" yields "ab-1", while "/api/sessions/a?x=1" is refused because '?'
// and '=' are not id characters.
std::variant<std::string, http::Response> parse_session_id(std::string_view path) {
    const auto refuse = [] {
        return web_response(400, "application/json", std::string(INVALID_SESSION_ID));
    };
    if (!path.starts_with(SESSIONS_PREFIX)) return refuse();
    std::string_view rest = path.substr(SESSIONS_PREFIX.size());
    // Without a further slash, find gives npos and substr takes all that is left.
    const std::string_view id = rest.substr(0, rest.find('/'));
    if (id.empty() || id.size() > SESSION_ID_MAX_BYTES ||
        !std::ranges::all_of(id, is_session_id_char))
        return refuse();
    return std::string(id);
}

// Joins two registry lists by plugin id. A plugin with no entry in plugin_tools is still listed,
// with an empty tools array.
json api_spec(const WebState& state) {
    json plugins = json::array();
    for (const auto& plugin : state.registry.plugins) {
        const std::string id = plugin->id();
        json tools = json::array();
        // Searched from the back, so if an id occurs more than once the entry added last is the
        // one shown.
        const auto list =
            std::find_if(state.registry.plugin_tools.rbegin(), state.registry.plugin_tools.rend(),
                         [&](const PluginTools& entry) { return entry.id == id; });
        if (list != state.registry.plugin_tools.rend()) {
            for (const auto& route : list->routes) {
                // Each inner pair starts with a string, which makes the JSON library build an
                // object from the braces and not an array of arrays.
                tools.push_back({{"description", route->description},
                                 {"name", route->name},
                                 {"schema", route->input_schema}});
            }
        }
        plugins.push_back({{"description", plugin->description()},
                           {"displayName", plugin->name()},
                           {"name", id},
                           {"tools", std::move(tools)}});
    }
    return json{{"ok", true}, {"plugins", std::move(plugins)}};
}

json api_sessions(const WebState& state) {
    const auto folder = state.data_dir / "sessions";
    const SessionLog log = session_log_open(folder);
    json rows = json::array();
    for (const auto& [id, summary] : session_summaries(log.folder())) {
        json row = {{"id", id}, {"state", summary}};
        // When no kind is found, both keys are left out of the row; they are not sent as null.
        if (auto kind_label = session_kind_label(log.folder(), id)) {
            row["kind"] = kind_label->first;
            row["label"] = kind_label->second;
        }
        rows.push_back(std::move(row));
    }
    return json{{"ok", true}, {"sessions", std::move(rows)}};
}

namespace {

/// A reply up to this size goes whole, with its length; a larger one is sent in pieces of
/// SESSION_PIECE_BYTES as the records are read.
constexpr std::size_t SESSION_WHOLE_REPLY_BYTES = 1'048'576;
// A floor, not a ceiling: a piece ends after the record that reaches this size, so one large
// record is never split between pieces.
constexpr std::size_t SESSION_PIECE_BYTES = 262'144;

/// The body of a found session's reply, made piece by piece: the same text as the reply's JSON
/// value written whole, {"events":[...],"first_seq":N,"found":true,"id":"…","ok":true}.
class SessionDetailBody {
  public:
    SessionDetailBody(std::string id, SessionRecordCursor cursor)
        : id_(std::move(id)), cursor_(std::move(cursor)) {}

    /// The next piece: at least `size` bytes unless the body ends within it; empty after the
    /// end.
    std::string take(std::size_t size) {
        std::string piece;
        if (done_) return piece;
        // first_ is cleared only when a record is written, so `size` must be greater than the 11
        // bytes of this opening; otherwise the next call would write the opening again. Both sizes
        // used here are far larger.
        if (first_) piece = R"({"events":[)";
        while (piece.size() < size) {
            auto record = cursor_.next();
            if (!record) {
                // The keys are written by hand in alphabetical order, the order in which the JSON
                // library writes an object. The id goes through compact_json to get its quotes and
                // escapes.
                piece += R"(],"first_seq":)" + std::to_string(cursor_.first_seq()) +
                         R"(,"found":true,"id":)" + compact_json(json(id_)) + R"(,"ok":true})";
                // Set in the same call that writes the closing text, so the last piece is not
                // empty and the caller needs no extra call to learn of the end.
                done_ = true;
                break;
            }
            // The comma goes before a record, not after it, so a piece may stop after any record
            // without knowing whether another follows. Records a, b, c give a,b,c.
            if (!std::exchange(first_, false)) piece += ',';
            piece += compact_json(*record);
        }
        return piece;
    }

    // True once the closing text has been put into a piece, which is before that piece has been
    // sent.
    bool done() const { return done_; }

  private:
    std::string id_;
    SessionRecordCursor cursor_;
    bool first_ = true;
    bool done_ = false;
};

// Builds a response only to take its header part. No length is set, since the size of a streamed
// body is not known when the header goes out. The 11 means HTTP/1.1.
http::ResponseHeader json_stream_header() {
    http::Response response{boost::beast::http::status::ok, 11};
    response.set(boost::beast::http::field::content_type, "application/json");
    return http::ResponseHeader(std::move(response.base()));
}

}  // namespace

// Returns the status that was sent. An unknown session is a 200 with found set to false; only a
// malformed id gives 400. `exchange` is used up to the end, so it must outlive the coroutine.
boost::asio::awaitable<unsigned> serve_session_detail(const WebState& state,
                                                      std::string_view path,
                                                      http::HttpExchange& exchange) {
    auto parsed = parse_session_id(path);
    if (auto* refusal = std::get_if<http::Response>(&parsed)) {
        // Read before the reply is moved into respond, after which it must not be used.
        const unsigned status = refusal->result_int();
        co_await exchange.respond(std::move(*refusal));
        co_return status;
    }
    const std::string id = std::get<std::string>(parsed);
    // Opening reads the file through once: it and every piece are made on the blocking pool,
    // each a bounded step, never on a worker.
    auto open = [folder = state.data_dir / "sessions", id] {
        return SessionRecordCursor::open(folder, id);
    };
    std::optional<SessionRecordCursor> cursor = co_await run_blocking(std::move(open));
    if (!cursor) {
        http::Response missing = json_reply(json{{"events", json::array()},
                                                 {"first_seq", 0},
                                                 {"found", false},
                                                 {"id", id},
                                                 {"ok", true}});
        co_await exchange.respond(std::move(missing));
        co_return 200;
    }
    // Each blocking job holds a share of the body, so it stays alive while a job runs even if this
    // coroutine is destroyed. The jobs are awaited one after another, so the body needs no lock.
    auto body = std::make_shared<SessionDetailBody>(id, std::move(*cursor));
    auto take_whole = [body] { return body->take(SESSION_WHOLE_REPLY_BYTES); };
    std::string piece = co_await run_blocking(std::move(take_whole));
    // The end was reached within the first piece, so its length is known and it can go as an
    // ordinary reply. Otherwise that same piece becomes the first one of the stream and nothing is
    // read twice.
    if (body->done()) {
        http::Response whole = web_response(200, "application/json", std::move(piece));
        co_await exchange.respond(std::move(whole));
        co_return 200;
    }
    // A peer that has gone stops the reading at its next piece.
    http::ResponseHeader header = json_stream_header();
    bool sent = co_await exchange.begin_stream(std::move(header));
    if (sent) sent = co_await exchange.stream_write(piece);
    while (sent && !body->done()) {
        auto take = [body] { return body->take(SESSION_PIECE_BYTES); };
        piece = co_await run_blocking(std::move(take));
        sent = co_await exchange.stream_write(piece);
    }
    // The status chosen for the header, returned even if the peer left partway.
    co_return 200;
}

// A file that cannot be read still gets an entry. Its log is empty, as for an empty file, and only
// `present` tells the two apart.
json log_file_entry(const std::filesystem::path& logs_folder, std::string_view name) {
    auto text = read_utf8_file(logs_folder / name);
    if (!text) return json{{"log", ""}, {"name", name}, {"present", false}};
    std::string_view tail = *text;
    if (tail.size() > LOG_TAIL_BYTES) {
        tail.remove_prefix(tail.size() - LOG_TAIL_BYTES);
        // Bytes of the form 10xxxxxx continue a UTF-8 character. If the cut falls between C3 and
        // A9, A9 & 0xC0 is 0x80 and the byte is dropped; left in, it would be invalid UTF-8, which
        // the JSON library refuses to write by default.
        while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80)
            tail.remove_prefix(1);
    }
    return json{{"log", tail}, {"name", name}, {"present", true}};
}

json api_logs(const WebState& state) {
    const auto folder = state.data_dir / "logs";
    json logs = json::array();
    for (const auto name : LOG_NAMES) logs.push_back(log_file_entry(folder, name));
    return json{{"dir", folder.string()}, {"logs", std::move(logs)}, {"ok", true}};
}

json api_boots(const WebState& state) {
    auto boots = boot_history_recent(state.data_dir, BOOTS_LISTED);
    // Must come before the return statement, which moves the boots away.
    json summary = boot_history_summary(boots, BOOTS_WINDOW_SECS);
    return json{{"boots", std::move(boots)}, {"ok", true}, {"summary", std::move(summary)}};
}

json api_vitals_history() {
    const auto samples = metrics_history();
    json list = json::array();
    for (const auto& sample : samples) {
        list.push_back({{"cpu_pct", optional_number(sample.cpu_pct)},
                        {"mem_pct", optional_number(sample.mem_pct)},
                        {"mem_total_mb", optional_number(sample.mem_total_mb)},
                        {"ts_ms", sample.ts_ms}});
    }
    std::uint64_t span = 0;
    // Guards the unsigned subtraction: if the clock was set back between the first and last
    // sample, the span stays 0 instead of wrapping to a huge number. Otherwise it is cut to whole
    // seconds: 1,000 ms to 61,500 ms gives 60.
    if (!samples.empty() && samples.back().ts_ms >= samples.front().ts_ms)
        span = (samples.back().ts_ms - samples.front().ts_ms) / 1000;
    return json{{"interval_secs", VITALS_INTERVAL_SECS},
                {"ok", true},
                {"samples", std::move(list)},
                {"span_secs", span}};
}

json api_events_poll(const WebState& state, std::uint64_t after) {
    // The events and both sequence bounds come from this one result, so they belong together; the
    // epoch is asked for separately.
    const EventsSince since = state.events->events_since(after);
    json events = json::array();
    for (const auto& envelope : since.events) events.push_back(envelope);
    return json{{"epoch", state.events->epoch()},
                {"events", std::move(events)},
                {"first_seq", since.first_seq},
                {"last_seq", since.last_seq},
                {"ok", true}};
}

}  // namespace tarnwick::web
