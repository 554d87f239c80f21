// The browser actions log, the evidence retention and the operation timeline.
#include "operation.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "atomic.h"
#include "filelog.h"
#include "json_text.h"
#include "platform/file.h"
#include "redact.h"
#include "text_file.h"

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

struct TimedEvent {
    std::uint64_t ts_ms;
    json event;
};

void gather_terminal_events(const fs::path& folder, std::uint64_t since_ms,
                            std::vector<TimedEvent>& out) {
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
        const auto text = read_utf8_file(path);
        if (!text) continue;
        for (std::string_view line : split_lines(*text)) {
            const json record = json::parse(line, nullptr, false);
            if (!record.is_object() || !is_timeline_kind(record)) continue;
            const auto ts = record_ts_ms(record);
            if (!ts || *ts < since_ms) continue;
            out.push_back({*ts, terminal_event(record, session, *ts)});
        }
    }
}

}  // namespace

void append_action(const fs::path& folder, std::uint64_t ts_ms, const json& action) {
    json stamped = action;
    // Scripts and their output quote URLs and headers: credentials stay out of the log (and so
    // out of the panel, which shows it).
    redact_credentials(stamped);
    if (stamped.is_object()) {
        stamped["ts"] = ts_ms;
        stamped["ts_ms"] = ts_ms;
    }
    const std::string line = compact_json(stamped) + "\n";
    const fs::path path = actions_path(folder);
    std::lock_guard lock(g_actions_mutex);
    auto file = platform::File::open_append(path);
    if (!file) return;
    if (auto size = file->size(); size && *size > 0)
        (void)append_jsonl_prepare(*file, path, json());
    (void)file->write_all(line);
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
    std::vector<TimedEvent> gathered;
    gather_terminal_events(sessions_folder, since_ms, gathered);
    for (const json& action : read_actions(evidence_folder, TIMELINE_ACTIONS_LIMIT)) {
        const auto ts = record_ts_ms(action);
        if (!ts || *ts < since_ms) continue;
        gathered.push_back({*ts, browser_event(action, *ts)});
    }
    std::stable_sort(gathered.begin(), gathered.end(),
                     [](const TimedEvent& a, const TimedEvent& b) { return a.ts_ms < b.ts_ms; });

    const std::size_t skip = gathered.size() > limit ? gathered.size() - limit : 0;
    std::vector<json> events;
    events.reserve(gathered.size() - skip);
    for (std::size_t i = skip; i < gathered.size(); ++i)
        events.push_back(std::move(gathered[i].event));
    return events;
}

}  // namespace tarnwick
