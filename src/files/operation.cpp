// The browser actions log, the evidence retention and the operation timeline.
#include "files/operation.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/atomic.h"
#include "files/filelog.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/session_log.h"
#include "files/text_file.h"
#include "platform/file.h"
#include "text/redact.h"

namespace tarnwick {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view SESSION_LOG_EXTENSION = ".jsonl";

// Orders the appends against each other and against the whole retention.
std::mutex g_actions_mutex;

std::mutex g_sink_mutex;
EventSink g_actions_sink;

fs::path actions_path(const fs::path& folder) {
    return folder / ACTIONS_LOG_FILE_NAME;
}

enum class EvidenceKind { None, Screenshot, Script };

// Byte-wise and case-sensitive, as the browser tools name their files; ".png" alone counts.
EvidenceKind evidence_kind(std::string_view name) {
    if (name.ends_with(".png")) return EvidenceKind::Screenshot;
    if (name.starts_with("pwai_") && name.ends_with(".js")) return EvidenceKind::Script;
    return EvidenceKind::None;
}

/// The entry's name as UTF-8, invalid sequences replaced.
std::string lossy_file_name(const fs::path& path) {
    const std::u8string u8 = path.filename().u8string();
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

/// Milliseconds since 1970 of the entry's last write; 0 for a time before 1970, none when it
/// cannot be read.
std::optional<std::uint64_t> modified_ms(const fs::directory_entry& entry) {
    std::error_code ec;
    const auto written = entry.last_write_time(ec);
    if (ec) return std::nullopt;
    return unix_millis(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(written)));
}

json member_or_null(const json& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? json(nullptr) : *it;
}

bool is_timeline_kind(const json& record) {
    const auto it = record.find("kind");
    if (it == record.end() || !it->is_string()) return false;
    const auto& kind = it->get_ref<const std::string&>();
    return kind == "goal" || kind == "plan" || kind == "control" || kind == "approval" ||
           kind == "command/start" || kind == "command/end";
}

json terminal_event(const json& record, const std::string& session, std::uint64_t ts_ms) {
    json event = json::object();
    for (const char* key : {"command", "considered", "duration_ms", "exit_code", "intent", "kind",
                            "plan_step", "run_id", "seq", "status", "text"})
        event[key] = member_or_null(record, key);
    event["session"] = session;
    event["source"] = "terminal";
    event["ts_ms"] = ts_ms;
    return event;
}

json browser_event(const json& record, std::uint64_t ts_ms) {
    json event = json::object();
    for (const char* key :
         {"duration_ms", "exit_code", "run_id", "screenshots", "script", "timed_out"})
        event[key] = member_or_null(record, key);
    event["kind"] = "action";
    event["session"] = nullptr;
    event["source"] = "browser";
    event["ts_ms"] = ts_ms;
    return event;
}

/// The events a stable sort by time would put last, at most `limit` of them: each event comes
/// with its time and the order in which it was gathered, which breaks ties as the stable sort
/// does. Holds no more than `limit` events, however many are offered.
class NewestEvents {
  public:
    explicit NewestEvents(std::size_t limit) : limit_(limit) {}

    /// Whether an event of this time and order would be kept; asked before the event is built.
    bool wants(std::uint64_t ts_ms, std::uint64_t order) const {
        if (limit_ == 0) return false;
        return kept_.size() < limit_ || Key{ts_ms, order} > kept_.front().key;
    }

    void add(std::uint64_t ts_ms, std::uint64_t order, json event) {
        if (!wants(ts_ms, order)) return;
        if (kept_.size() == limit_) {
            std::pop_heap(kept_.begin(), kept_.end(), newer);
            kept_.pop_back();
        }
        kept_.push_back({{ts_ms, order}, std::move(event)});
        std::push_heap(kept_.begin(), kept_.end(), newer);
    }

    void merge(NewestEvents&& other) {
        for (auto& e : other.kept_) add(e.key.ts_ms, e.key.order, std::move(e.event));
        other.kept_.clear();
    }

    std::size_t limit() const { return limit_; }

    /// The kept events, oldest first.
    std::vector<json> take_oldest_first() {
        std::sort(kept_.begin(), kept_.end(),
                  [](const Kept& a, const Kept& b) { return a.key < b.key; });
        std::vector<json> events;
        events.reserve(kept_.size());
        for (auto& e : kept_) events.push_back(std::move(e.event));
        kept_.clear();
        return events;
    }

  private:
    struct Key {
        std::uint64_t ts_ms;
        std::uint64_t order;
        auto operator<=>(const Key&) const = default;
    };
    struct Kept {
        Key key;
        json event;
    };
    // Heap order with the oldest kept event at the front.
    static bool newer(const Kept& a, const Kept& b) { return a.key > b.key; }

    std::size_t limit_;
    std::vector<Kept> kept_;
};

/// The timeline events of one session log, line by line: "output" records (the bulk of a log)
/// are passed over without a parse. A log that cannot be read or is not valid UTF-8 as a whole
/// gives none.
void gather_session_log(const fs::path& path, const std::string& session, std::uint64_t since_ms,
                        std::uint64_t& order, NewestEvents& newest) {
    auto file = platform::File::open_regular_read(path);
    if (!file) return;
    const auto length = file->size();
    if (!length) return;
    NewestEvents found(newest.limit());
    const auto scanned =
        scan_lines(*file, *length, AUDIT_LINE_MAX_BYTES, true, [&](std::string_view line) {
            if (output_record_seq(line)) return true;
            const json record = json::parse(line, nullptr, false);
            if (!record.is_object() || !is_timeline_kind(record)) return true;
            const auto ts = record_ts_ms(record);
            if (!ts || *ts < since_ms) return true;
            const std::uint64_t at = order++;
            if (found.wants(*ts, at)) found.add(*ts, at, terminal_event(record, session, *ts));
            return true;
        });
    if (scanned && scanned->valid_utf8) newest.merge(std::move(found));
}

void gather_terminal_events(const fs::path& folder, std::uint64_t since_ms, std::uint64_t& order,
                            NewestEvents& newest) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        // The temporaries of an unfinished rewrite end in ".tmp" and stay out.
        if (path.extension() != SESSION_LOG_EXTENSION) continue;
        const std::u8string stem = path.stem().u8string();
        const std::string session(reinterpret_cast<const char*>(stem.data()), stem.size());
        if (!is_valid_utf8(session)) continue;
        if (since_ms != 0) {
            // A file last written more than a second before the poll's start holds nothing
            // new for it.
            const auto modified = modified_ms(*it);
            if (!modified) continue;
            if (*modified + 1000 < since_ms) continue;
        }
        gather_session_log(path, session, since_ms, order, newest);
    }
}

}  // namespace

Result<void> append_action(const fs::path& folder, std::uint64_t ts_ms, const json& action) {
    json stamped = action;
    // Scripts and their output quote URLs and headers: credentials stay out of the log (and so
    // out of the panel, which shows it).
    redact_credentials(stamped);
    if (stamped.is_object()) {
        stamped["ts"] = ts_ms;
        stamped["ts_ms"] = ts_ms;
    }
    const fs::path path = actions_path(folder);
    std::lock_guard lock(g_actions_mutex);
    auto written = append_jsonl_line(path, compact_json(stamped) + "\n");
    if (written) return {};
    Error error = written.error().with_text(
        fmt::format("cannot write {}: {}", path.string(), written.error().text()));
    component_logger("operation")
        ->error("[tarnwick-agent] browser action NOT recorded: {}", error.text());
    return fail(std::move(error));
}

std::string action_not_recorded_text(const Error& error) {
    return fmt::format(
        "the action was done but NOT recorded in the actions log, so the operator's timeline "
        "does not show it: {}",
        error.text());
}

void set_actions_notification_sink(EventSink sink) {
    std::lock_guard lock(g_sink_mutex);
    if (!g_actions_sink) g_actions_sink = std::move(sink);
}

void notify_actions_changed() {
    EventSink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_actions_sink;
    }
    if (sink) sink(json{{"ev", "browser-actions-changed"}});
}

std::vector<json> read_actions(const fs::path& folder, std::size_t limit) {
    std::vector<json> newest;
    if (limit == 0) return newest;
    std::size_t taken = 0;
    (void)for_each_line_from_end(actions_path(folder), [&](std::string_view line) {
        json value = json::parse(line, nullptr, false);
        if (!value.is_discarded()) newest.push_back(std::move(value));
        return ++taken < limit;
    });
    return newest;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.find("..") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

EvidencePruned prune_evidence(const fs::path& folder, std::uint64_t days, std::uint64_t now_ms) {
    EvidencePruned pruned;
    std::lock_guard lock(g_actions_mutex);
    const std::uint64_t cutoff = retention_cutoff_ms(days, now_ms);

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const EvidenceKind kind = evidence_kind(lossy_file_name(it->path()));
        if (kind == EvidenceKind::None) continue;
        // A symbolic link is removed as the link itself, whatever it points at.
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
        if (type_ec) continue;
        const auto modified = modified_ms(*it);
        if (!modified || *modified == 0 || *modified >= cutoff) continue;
        std::error_code remove_ec;
        if (!fs::remove(it->path(), remove_ec) || remove_ec) continue;
        ++(kind == EvidenceKind::Screenshot ? pruned.screenshots : pruned.scripts);
    }

    pruned.action_lines = prune_jsonl_before(actions_path(folder), cutoff);
    return pruned;
}

std::vector<json> operation_timeline(const fs::path& sessions_folder,
                                     const fs::path& evidence_folder, std::uint64_t since_ms,
                                     std::size_t limit) {
    // Every event gets its place in the order of gathering, which settles equal times.
    std::uint64_t order = 0;
    NewestEvents newest(limit);
    gather_terminal_events(sessions_folder, since_ms, order, newest);
    for (const json& action : read_actions(evidence_folder, TIMELINE_ACTIONS_LIMIT)) {
        const auto ts = record_ts_ms(action);
        if (!ts || *ts < since_ms) continue;
        const std::uint64_t at = order++;
        if (newest.wants(*ts, at)) newest.add(*ts, at, browser_event(action, *ts));
    }
    return newest.take_oldest_first();
}

}  // namespace tarnwick
