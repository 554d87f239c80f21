// The boot history: append, trim to the newest records, and the readers.
#include "life/boot_history.h"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "files/atomic.h"
#include "files/json_text.h"
#include "files/text_file.h"
#include "platform/file.h"
#include "text/text.h"

namespace tarnwick {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Keeps one JSON line per start of the agent and answers questions about them. append_boot_history
// builds a record, appends it and then trims the file; boot_history_recent reads the file back
// newest first, and boot_history_summary counts over records the caller already holds.
// parse_history_line is the one test of what a record is, so trimming and reading both pass over
// the header and damaged lines. Nothing here takes a lock; run_journal_boot calls the append while
// holding its own.
const json& history_header() {
    static const json header = {{"type", "boot-history"}, {"version", 1}};
    return header;
}

// Caps instead of wrapping: 18446744073709551 seconds still fits when multiplied by 1000, one
// second more gives the maximum.
std::uint64_t saturating_ms(std::uint64_t seconds) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return seconds > max / 1000 ? max : seconds * 1000;
}

// A clock that was set back yields 0 here, not a huge unsigned difference.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

/// A non-negative integer as an unsigned value, or none.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
    // The parser stores integers without a minus sign as unsigned; the signed branch below serves
    // values built from signed C++ integers. A float such as 5.0 is refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// None stands for both an unreadable marker and a blank one. The trimmed view points into `text`,
// so a copy is returned.
std::optional<std::string> read_release(const fs::path& marker) {
    auto text = read_utf8_file(marker);
    if (!text) return std::nullopt;
    const std::string_view release = trim_unicode(*text);
    if (release.empty()) return std::nullopt;
    return std::string(release);
}

bool append_record(const fs::path& path, const json& record) {
    auto file = platform::File::open_regular_append(path, platform::NewFileMode::OwnerWrites);
    if (!file) return false;
    return append_jsonl_record(*file, path, history_header(), compact_json(record) + "\n")
        .has_value();
}

// Keeps only the records, the newest BOOT_HISTORY_KEEP of them, behind a fresh header.
void trim_history(const fs::path& path) {
    auto text = read_utf8_file_lossy(path);
    if (!text) return;
    std::vector<std::string_view> lines = split_lines(*text);
    // The views in `lines` and `records` point into `*text`, which must stay alive and unchanged
    // until `content` is built.
    std::erase_if(lines, [](std::string_view line) { return is_blank(line); });
    std::vector<std::string_view> records;
    records.reserve(lines.size());
    for (std::string_view line : lines) {
        if (parse_history_line(line)) records.push_back(line);
    }
    // The header is not a record, so in practice every append ends in a rewrite.
    if (lines.size() <= BOOT_HISTORY_KEEP + 1 && records.size() == lines.size()) return;
    // The file runs oldest first, so skipping from the front drops the oldest: 201 records give a
    // drop of 1, and copying starts at records[1].
    const std::size_t drop =
        records.size() > BOOT_HISTORY_KEEP ? records.size() - BOOT_HISTORY_KEEP : 0;
    std::string content = compact_json(history_header()) + "\n";
    for (std::size_t i = drop; i < records.size(); ++i) {
        // Copies the line as it was read, not serialised again, so fields this code does not know
        // are kept.
        content.append(records[i]);
        content += '\n';
    }
    (void)atomic_write(path, AclHardening::None, content);
}

}  // namespace

fs::path boot_history_path(const fs::path& data_dir) {
    return data_dir / "logs" / BOOT_HISTORY_FILE;
}

// With started=100, last=400 and now=460 the record holds ts_ms 460000, uptime_secs 300 and
// gap_secs 60. Without a previous state the last two keys are left out, so a reader can tell
// "unknown" from 0.
json boot_record(BootKind kind, std::string_view verdict, const std::optional<RunState>& previous,
                 std::uint64_t now, const std::optional<std::string>& release) {
    json record = json::object();
    record["ts_ms"] = saturating_ms(now);
    record["kind"] = std::string(boot_kind_word(kind));
    record["detail"] = std::string(verdict);
    if (previous) {
        record["uptime_secs"] = saturating_sub(previous->last, previous->started);
        record["gap_secs"] = saturating_sub(now, previous->last);
    }
    if (release && !is_blank(*release)) record["release"] = std::string(trim_unicode(*release));
    return record;
}

std::optional<json> parse_history_line(std::string_view line) {
    // With exceptions off, a torn line parses to a discarded value, which is not an object and so
    // ends as none.
    json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    auto ts = value.find("ts_ms");
    if (ts == value.end() || !non_negative_integer(*ts)) return std::nullopt;
    return value;
}

void append_boot_history(const fs::path& data_dir, BootKind kind, std::string_view verdict,
                         const std::optional<RunState>& previous, std::uint64_t now,
                         const fs::path& release_marker) {
    const fs::path path = boot_history_path(data_dir);
    std::error_code ec;
    // The error is ignored because a missing folder shows up again when append_record opens the
    // file.
    fs::create_directories(path.parent_path(), ec);
    const json record = boot_record(kind, verdict, previous, now, read_release(release_marker));
    if (!append_record(path, record)) return;
    trim_history(path);
}

std::vector<json> boot_history_recent(const fs::path& data_dir, std::size_t limit) {
    std::vector<json> records;
    auto text = read_utf8_file_lossy(boot_history_path(data_dir));
    if (!text) return records;
    for (std::string_view line : split_lines(*text)) {
        if (auto record = parse_history_line(line)) records.push_back(std::move(*record));
    }
    // Reversing must come before the cut, or the oldest records would be kept. The size check
    // matters too: resize with a larger limit would pad the list with nulls.
    std::reverse(records.begin(), records.end());
    if (records.size() > limit) records.resize(limit);
    return records;
}

json boot_history_summary(const std::vector<json>& records, std::uint64_t window_secs,
                          const UnixClock& clock) {
    const auto is_crash = [](const json& record) {
        auto kind = record.find("kind");
        return kind != record.end() && kind->is_string() && kind->get<std::string>() == "crashed";
    };
    std::uint64_t boots = 0;
    std::uint64_t crashes = 0;
    const std::int64_t now = clock();
    if (now < 0) {
        boots = records.size();
        crashes =
            static_cast<std::uint64_t>(std::count_if(records.begin(), records.end(), is_crash));
    } else {
        // With now=1000 and a window of 600 the cutoff is 400000 ms, and a record at exactly
        // 400000 counts. A window longer than `now` gives cutoff 0, which lets every record in.
        const std::uint64_t cutoff =
            saturating_ms(saturating_sub(static_cast<std::uint64_t>(now), window_secs));
        for (const json& record : records) {
            // A record without a usable time counts as time 0, so it falls out unless the cutoff
            // is 0.
            std::uint64_t ts = 0;
            if (record.is_object()) {
                auto found = record.find("ts_ms");
                if (found != record.end()) ts = non_negative_integer(*found).value_or(0);
            }
            if (ts < cutoff) continue;
            ++boots;
            if (is_crash(record)) ++crashes;
        }
    }
    return json{{"window_secs", window_secs}, {"boots", boots}, {"crashes", crashes}};
}

}  // namespace tarnwick
