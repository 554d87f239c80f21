// The per-session audit log: record constructors and serialisation, the shared writer table
// with its buffered writers, cap and fallbacks, sequence numbering across handles and restarts,
// retention, restart recovery, the compaction at a session's end, and the readers.
#include "files/session_log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/atomic.h"
#include "files/filelog.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/paths.h"
#include "files/text_file.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/temp_folder.h"
#include "text/text.h"

namespace tarnwick {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view KIND_COMMAND_START = "command/start";
constexpr std::string_view KIND_COMMAND_END = "command/end";
constexpr std::string_view KIND_OUTPUT = "output";
constexpr std::string_view KIND_STATUS = "status";
constexpr std::string_view KIND_APPROVAL = "approval";
constexpr std::string_view HEADER_TYPE = "session";
constexpr std::string_view FILE_EXTENSION = ".jsonl";
constexpr std::string_view COMPACTION_TEMP_EXTENSION = ".jsonl.tmp";

/// Lines the compaction keeps after the header.
constexpr std::size_t COMPACT_MAX_LINES = 2001;
/// Read buffer of the line-by-line readers.
constexpr std::size_t READ_BUFFER_BYTES = 8192;
/// A summary reads at most this many bytes from the end of a file.
constexpr std::uint64_t SUMMARY_TAIL_BYTES = 65536;
/// Bounds of the retention window in days.
constexpr std::uint64_t RETENTION_MIN_DAYS = 1;
constexpr std::uint64_t RETENTION_MAX_DAYS = 36500;
/// Random bytes in the name of a file of records parked in the temporary folder (twice as many
/// hexadecimal digits), beyond any guess.
constexpr std::size_t PARKED_NAME_RANDOM_BYTES = 8;

std::shared_ptr<spdlog::logger> logger() {
    return component_logger("session_log");
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

/// Milliseconds since 1970 on the system clock; 0 before 1970.
std::uint64_t unix_millis_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

/// Paths are built from UTF-8 text so that ids and names mean the same on every platform.
fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

/// A path as UTF-8 text; none when it cannot be converted.
std::optional<std::string> path_utf8(const fs::path& path) {
    try {
        const std::u8string u8 = path.u8string();
        return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// An entry's file name when it is valid UTF-8.
std::optional<std::string> utf8_file_name(const fs::path& path) {
    auto name = path_utf8(path.filename());
    if (!name || !is_valid_utf8(*name)) return std::nullopt;
    return name;
}

fs::path session_file(const fs::path& folder, std::string_view session_id) {
    return folder / utf8_path(fmt::format("{}{}", session_id, FILE_EXTENSION));
}

/// The member's text when `value` is an object holding a string under `key`.
const std::string* string_member(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

/// The member's number when `value` is an object holding an unsigned integer under `key`.
std::optional<std::uint64_t> unsigned_member(const json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

/// The member's number when `value` is an object holding an integer under `key` that fits a
/// signed 64-bit value.
std::optional<std::int64_t> signed_member(const json& value, std::string_view key) {
    if (const auto u = unsigned_member(value, key)) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(*u);
    }
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

bool member_equals(const json& value, std::string_view key, std::string_view expected) {
    const std::string* text = string_member(value, key);
    return text && *text == expected;
}

bool is_header(const json& value) {
    return member_equals(value, "type", HEADER_TYPE);
}

bool take_literal(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

/// A number at the start of `text` as JSON writes a non-negative integer (no leading zero),
/// taken off the text when it fits 64 bits.
std::optional<std::uint64_t> take_unsigned(std::string_view& text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    text.remove_prefix(digits);
    return value;
}

/// The four hexadecimal digits of a unicode escape.
std::optional<unsigned> hex_unit(std::string_view text) {
    if (text.size() < 4) return std::nullopt;
    unsigned unit = 0;
    for (const char c : text.substr(0, 4)) {
        unit <<= 4;
        if (c >= '0' && c <= '9')
            unit |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            unit |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            unit |= static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return unit;
}

/// Whether any byte of the eight is a quote, a backslash or a control character: what ends a
/// plain run inside a JSON string.
bool word_needs_look(std::uint64_t word) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    const auto zero_byte = [&](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    return (zero_byte(word ^ (ONES * '"')) | zero_byte(word ^ (ONES * '\\')) |
            ((word - ONES * 0x20) & ~word & HIGHS)) != 0;
}

/// The length of the JSON string body that starts `text`, up to its closing quote, when the
/// JSON parser takes the body (its UTF-8 aside); none when it does not or never ends.
std::optional<std::size_t> json_string_body(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (!word_needs_look(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') return i;
        if (c < 0x20) return std::nullopt;
        if (c != '\\') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return std::nullopt;
        const char escaped = text[i + 1];
        if (escaped != 'u') {
            if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos)
                return std::nullopt;
            i += 2;
            continue;
        }
        const auto unit = hex_unit(text.substr(i + 2));
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
        i += 6;
        // A high surrogate is valid only with a low one right after it.
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const auto low =
                text.substr(i, 2) == "\\u" ? hex_unit(text.substr(i + 2)) : std::nullopt;
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            i += 6;
        }
    }
    return std::nullopt;
}

/// One line parsed without exceptions; a discarded value when it is not JSON.
json parse_line(std::string_view line) {
    return json::parse(line, nullptr, false);
}

/// Reads a file line by line through a fixed buffer; each line keeps its "\n".
class LineReader {
  public:
    explicit LineReader(platform::File& file) : file_(file) {}

    /// The next line, none at the end of the file.
    Result<std::optional<std::string>> next() {
        std::string line;
        for (;;) {
            if (pos_ == buffer_.size()) {
                buffer_.resize(READ_BUFFER_BYTES);
                auto n = file_.read_at(offset_, buffer_.data(), buffer_.size());
                if (!n) return fail(n.error());
                buffer_.resize(*n);
                pos_ = 0;
                offset_ += *n;
                if (*n == 0) break;
            }
            const std::size_t end = buffer_.find('\n', pos_);
            if (end != std::string::npos) {
                line.append(buffer_, pos_, end + 1 - pos_);
                pos_ = end + 1;
                return line;
            }
            line.append(buffer_, pos_);
            pos_ = buffer_.size();
        }
        if (line.empty()) return std::optional<std::string>{};
        return line;
    }

  private:
    platform::File& file_;
    std::uint64_t offset_ = 0;
    std::string buffer_;
    std::size_t pos_ = 0;
};

/// The first line of a file (with its "\n"); none when it cannot be read or is empty.
std::optional<std::string> read_first_line(const fs::path& path) {
    auto file = platform::File::open_regular_read(path);
    if (!file) return std::nullopt;
    LineReader reader(*file);
    auto line = reader.next();
    if (!line) return std::nullopt;
    return *line;
}

/// Everything from `offset` to the end of the file.
Result<std::string> read_from(platform::File& file, std::uint64_t offset) {
    std::string text;
    for (;;) {
        const std::size_t old = text.size();
        text.resize(old + READ_BUFFER_BYTES);
        auto n = file.read_at(offset + old, text.data() + old, READ_BUFFER_BYTES);
        if (!n) return fail(n.error());
        text.resize(old + *n);
        if (*n == 0) return text;
    }
}

// ---- buffered writers ----

/// A file behind a fixed-size buffer. Lines are buffered until the buffer would overflow or a
/// flush is asked for; whatever is still buffered is written when the writer goes away.
class BufferedWriter {
  public:
    explicit BufferedWriter(platform::File file) : file_(std::move(file)) {
        buffer_.reserve(AUDIT_WRITER_BUFFER_BYTES);
    }
    BufferedWriter(BufferedWriter&& other) noexcept
        : file_(std::move(other.file_)), buffer_(std::exchange(other.buffer_, {})) {}
    BufferedWriter& operator=(BufferedWriter&&) = delete;
    ~BufferedWriter() { (void)flush(); }

    Result<void> write(std::string_view bytes) {
        if (buffer_.size() + bytes.size() > AUDIT_WRITER_BUFFER_BYTES) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        if (bytes.size() >= AUDIT_WRITER_BUFFER_BYTES) return file_.write_all(bytes);
        buffer_.append(bytes);
        return {};
    }

    /// Writes out the buffer. Bytes a failing write did not take stay buffered, so that a
    /// later flush can still deliver them.
    Result<void> flush() {
        while (!buffer_.empty()) {
            auto n = file_.write_some(buffer_);
            if (!n) return fail(n.error());
            if (*n == 0) return fail("failed to write whole buffer");
            buffer_.erase(0, *n);
        }
        return {};
    }

  private:
    platform::File file_;
    std::string buffer_;
};

// ---- process-wide tables ----

/// Tables shared by every log of the process, keyed by folder text, NUL, session id. They
/// are never destroyed, so that logs released during static destruction still find them.
struct ProcessTables {
    std::mutex seq_mutex;
    std::unordered_map<std::string, std::uint64_t> seq_counters;
    std::mutex meta_mutex;
    std::unordered_map<std::string, std::pair<std::string, std::string>> session_meta;
};

ProcessTables& process_tables() {
    static auto* tables = new ProcessTables;
    return *tables;
}

std::string folder_key_prefix(const fs::path& folder) {
    std::string prefix = path_utf8(folder).value_or(std::string());
    prefix.push_back('\0');
    return prefix;
}

std::mutex g_fallback_mutex;
std::optional<AuditFallbackPaths> g_fallback_override;

std::optional<AuditFallbackPaths> fallback_override() {
    std::lock_guard lock(g_fallback_mutex);
    return g_fallback_override;
}

}  // namespace

struct SessionLog::Shared {
    fs::path folder;
    std::string key_prefix;
    std::mutex mutex;
    // Destroying the table flushes and closes every writer.
    std::map<std::string, BufferedWriter, std::less<>> writers;
    /// Sessions whose file is being compacted outside the lock; their records wait for it.
    std::set<std::string, std::less<>> compacting;
    std::condition_variable compacted;

    std::string key(std::string_view session_id) const {
        return key_prefix + std::string(session_id);
    }
};

namespace {

/// The record a line of a session's file holds, repaired as the whole-file reader repairs the
/// file (a line feed is never part of a character, so the repairs are the same); none for the
/// header and for a line that is no JSON.
std::optional<json> kept_record(std::string_view line) {
    json value = is_valid_utf8(line) ? parse_line(line) : parse_line(utf8_lossy(line));
    if (value.is_discarded() || is_header(value)) return std::nullopt;
    return value;
}

/// Visits the records of a session's file in file order, as read_session_records takes them
/// (header and unparsable lines skipped) but line by line in bounded memory: `output` with the
/// sequence number of an output record, known without a parse; `other` with any other record.
/// False when the file cannot be opened or read.
bool for_each_record(const fs::path& path, const std::function<void(std::uint64_t)>& output,
                     const std::function<void(const json&)>& other) {
    auto file = platform::File::open_regular_read(path);
    if (!file) return false;
    const auto length = file->size();
    if (!length) return false;
    const auto scanned =
        scan_lines(*file, *length, AUDIT_LINE_MAX_BYTES, false, [&](std::string_view line) {
            if (const auto seq = output_record_seq(line)) {
                output(*seq);
                return true;
            }
            if (const auto value = kept_record(line)) other(*value);
            return true;
        });
    return scanned.has_value();
}

/// The highest sequence number among the file's records, counted as read_session_records
/// counts it but without keeping them; 0 when there is none or the file cannot be opened.
std::uint64_t highest_seq_on_file(const fs::path& path) {
    std::uint64_t highest = 0;
    (void)for_each_record(
        path, [&](std::uint64_t seq) { highest = std::max(highest, seq); },
        [&](const json& value) {
            if (const auto seq = unsigned_member(value, "seq")) highest = std::max(highest, *seq);
        });
    return highest;
}

/// The highest sequence number in the session's file while the process keeps no counter for
/// the session yet, none once it does. Read without holding any lock.
std::optional<std::uint64_t> uncounted_seq_on_file(const SessionLog::Shared& shared,
                                                   std::string_view session_id) {
    auto& tables = process_tables();
    {
        std::lock_guard lock(tables.seq_mutex);
        if (tables.seq_counters.contains(shared.key(session_id))) return std::nullopt;
    }
    return highest_seq_on_file(session_file(shared.folder, session_id));
}

/// Takes the next sequence number of the session. `on_file` is what uncounted_seq_on_file
/// found; another thread may have made the counter since, so the two are merged. Counters are
/// never removed, so a session without `on_file` has one.
std::uint64_t take_seq(const SessionLog::Shared& shared, std::string_view session_id,
                       std::optional<std::uint64_t> on_file) {
    auto& tables = process_tables();
    std::lock_guard lock(tables.seq_mutex);
    std::uint64_t& counter = tables.seq_counters[shared.key(session_id)];
    if (on_file) counter = std::max(counter, *on_file);
    return ++counter;
}

json session_header(const SessionLog::Shared& shared, std::string_view session_id) {
    // The id and the remembered texts are repaired so that the header always serialises.
    json header = {{"createdAt", unix_millis_now() / 1000},
                   {"id", utf8_lossy(session_id)},
                   {"type", HEADER_TYPE},
                   {"version", 1}};
    auto& tables = process_tables();
    std::lock_guard lock(tables.meta_mutex);
    const auto it = tables.session_meta.find(shared.key(session_id));
    if (it != tables.session_meta.end()) {
        header["kind"] = utf8_lossy(it->second.first);
        header["label"] = utf8_lossy(it->second.second);
    }
    return header;
}

fs::path fallback_temp_folder() {
    if (auto paths = fallback_override()) return paths->temp_folder;
    return platform::temp_folder();
}

/// Made as every temporary file of the agent is: at a fresh random name, created exclusively and
/// private from its creation, so that nothing another account made or named in the shared
/// temporary folder is ever written or read.
Result<platform::File> open_parked_file(std::string_view session_id) {
    auto random = platform::random_hex(PARKED_NAME_RANDOM_BYTES);
    if (!random) return fail(random.error());
    return platform::File::create_new_private(
        fallback_temp_folder() /
        utf8_path(fmt::format("tarnwick-audit-fallback-{}-{}.log", session_id, *random)));
}

/// Opens the session's writer: the real file, prepared with the header when empty; else the
/// null device; else a file in the temporary folder; else none, and the record is dropped.
std::optional<BufferedWriter> open_writer(const SessionLog::Shared& shared,
                                          std::string_view session_id) {
    const fs::path path = session_file(shared.folder, session_id);
    if (auto file = platform::File::open_regular_append(path, platform::NewFileMode::OwnerWrites)) {
        (void)append_jsonl_prepare(*file, path, session_header(shared, session_id));
        return BufferedWriter(std::move(*file));
    }
    logger()->warn("[tarnwick-agent] session log open failed: {}", session_id);

    const auto override_paths = fallback_override();
    const fs::path null_device =
        override_paths ? override_paths->null_device : platform::null_device_path();
    if (auto null = platform::File::open_append(null_device))
        return BufferedWriter(std::move(*null));
    logger()->error("[tarnwick-agent] null-device fallback failed, parking audit in temp");

    auto parked = open_parked_file(session_id);
    if (parked) return BufferedWriter(std::move(*parked));
    const std::string text = fmt::format(
        "[tarnwick-agent] session audit has nowhere to write, dropping event for {}: {}",
        session_id, parked.error().text());
    logger()->error("{}", text);
    std::fputs((text + "\n").c_str(), stderr);
    return std::nullopt;
}

/// Flushes and closes the session's writer when the log holds one; the file stays as it is.
void drop_writer(SessionLog::Shared& shared, std::string_view session_id) {
    std::lock_guard lock(shared.mutex);
    if (const auto it = shared.writers.find(session_id); it != shared.writers.end()) {
        auto node = shared.writers.extract(it);
        (void)node.mapped().flush();
    }
}

/// Removes one writer from a full table, flushing it first; the table keeps no order of use,
/// so the first one met goes.
void evict_one_writer(SessionLog::Shared& shared) {
    auto node = shared.writers.extract(shared.writers.begin());
    (void)node.mapped().flush();
    logger()->warn("[tarnwick-agent] audit writer cap: evicted {}", node.key());
}

SessionLogEntry stamped_entry(std::string kind) {
    SessionLogEntry entry;
    const std::uint64_t ms = unix_millis_now();
    entry.ts = ms / 1000;
    entry.ts_ms = ms;
    entry.kind = std::move(kind);
    return entry;
}

std::optional<std::string> trimmed_clip(const std::optional<std::string>& text, std::size_t limit) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return clip_utf8(trimmed, limit);
}

}  // namespace

// ---- records ----

std::optional<std::uint64_t> output_record_seq(std::string_view line) {
    if (!take_literal(line, R"({"seq":)")) return std::nullopt;
    const auto seq = take_unsigned(line);
    // Numbers past 64 bits, the other members and their order are the parser's to judge.
    if (!seq || !take_literal(line, R"(,"ts":)") || !take_unsigned(line) ||
        !take_literal(line, R"(,"ts_ms":)") || !take_unsigned(line) ||
        !take_literal(line, R"(,"kind":"output","text":")"))
        return std::nullopt;
    const auto body = json_string_body(line);
    if (!body || line.substr(*body + 1) != "}") return std::nullopt;
    return seq;
}

nlohmann::ordered_json to_ordered_json(const SessionLogEntry& entry) {
    nlohmann::ordered_json j;
    j["seq"] = entry.seq;
    j["ts"] = entry.ts;
    j["ts_ms"] = entry.ts_ms;
    j["kind"] = entry.kind;
    if (entry.command) j["command"] = *entry.command;
    if (entry.text) j["text"] = *entry.text;
    if (entry.exit_code) j["exit_code"] = *entry.exit_code;
    if (entry.reason) j["reason"] = *entry.reason;
    if (entry.status) j["status"] = *entry.status;
    if (entry.duration_ms) j["duration_ms"] = *entry.duration_ms;
    if (entry.intent) j["intent"] = *entry.intent;
    if (entry.plan_step) j["plan_step"] = *entry.plan_step;
    if (entry.considered) j["considered"] = *entry.considered;
    if (entry.run_id) j["run_id"] = *entry.run_id;
    return j;
}

std::string session_log_line(const SessionLogEntry& entry) {
    std::string line;
    line.reserve(128 + (entry.text ? entry.text->size() : 0) +
                 (entry.command ? entry.command->size() : 0));
    fmt::format_to(std::back_inserter(line), R"({{"seq":{},"ts":{},"ts_ms":{},"kind":)", entry.seq,
                   entry.ts, entry.ts_ms);
    append_json_string(line, entry.kind);
    const auto key = [&](std::string_view name) {
        line += ",\"";
        line += name;
        line += "\":";
    };
    const auto text = [&](std::string_view name, const std::optional<std::string>& value) {
        if (!value) return;
        key(name);
        append_json_string(line, *value);
    };
    const auto number = [&](std::string_view name, const auto& value) {
        if (!value) return;
        key(name);
        fmt::format_to(std::back_inserter(line), "{}", *value);
    };
    text("command", entry.command);
    text("text", entry.text);
    number("exit_code", entry.exit_code);
    text("reason", entry.reason);
    text("status", entry.status);
    number("duration_ms", entry.duration_ms);
    text("intent", entry.intent);
    number("plan_step", entry.plan_step);
    if (entry.considered) {
        key("considered");
        line.push_back('[');
        for (std::size_t i = 0; i < entry.considered->size(); ++i) {
            if (i > 0) line.push_back(',');
            append_json_string(line, (*entry.considered)[i]);
        }
        line.push_back(']');
    }
    text("run_id", entry.run_id);
    line += "}\n";
    return line;
}

SessionLogEntry command_start_entry(std::uint64_t seq, std::string command,
                                    std::optional<std::string> intent,
                                    std::optional<std::vector<std::string>> considered,
                                    std::optional<std::uint32_t> plan_step,
                                    std::optional<std::string> run_id) {
    SessionLogEntry entry = stamped_entry(std::string(KIND_COMMAND_START));
    entry.seq = seq;
    entry.command = std::move(command);
    entry.intent = trimmed_clip(intent, AUDIT_INTENT_MAX_BYTES);
    if (considered) {
        auto labels = collect_considered_labels(*considered, AUDIT_CONSIDERED_MAX);
        if (!labels.empty()) entry.considered = std::move(labels);
    }
    if (plan_step && *plan_step != 0) entry.plan_step = plan_step;
    entry.run_id = trimmed_clip(run_id, AUDIT_RUN_ID_MAX_BYTES);
    return entry;
}

SessionLogEntry command_end_entry(std::uint64_t seq, std::optional<std::int32_t> exit_code,
                                  std::optional<std::string> reason) {
    SessionLogEntry entry = stamped_entry(std::string(KIND_COMMAND_END));
    entry.seq = seq;
    entry.exit_code = exit_code;
    entry.reason = std::move(reason);
    return entry;
}

SessionLogEntry session_status_entry(std::uint64_t seq, std::string text) {
    SessionLogEntry entry = stamped_entry(std::string(KIND_STATUS));
    entry.seq = seq;
    entry.status = std::move(text);
    return entry;
}

SessionLogEntry plan_entry(std::uint64_t seq, const std::vector<std::string>& steps) {
    SessionLogEntry entry = stamped_entry("plan");
    entry.seq = seq;
    if (!steps.empty()) {
        std::string text;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i > 0) text.push_back('\n');
            text += fmt::format("{}. {}", i + 1, steps[i]);
        }
        entry.text = std::move(text);
    }
    entry.status = std::to_string(steps.size());
    return entry;
}

SessionLogEntry goal_entry(std::uint64_t seq, std::string text) {
    SessionLogEntry entry = stamped_entry("goal");
    entry.seq = seq;
    entry.text = std::move(text);
    return entry;
}

SessionLogEntry control_entry(std::uint64_t seq, std::string text) {
    SessionLogEntry entry = stamped_entry("control");
    entry.seq = seq;
    entry.status = std::move(text);
    return entry;
}

SessionLogEntry approval_entry(std::uint64_t seq, std::string state, std::string_view detail) {
    SessionLogEntry entry = stamped_entry(std::string(KIND_APPROVAL));
    entry.seq = seq;
    entry.status = std::move(state);
    if (!detail.empty()) entry.text = clip_utf8(detail, AUDIT_APPROVAL_DETAIL_MAX_BYTES);
    return entry;
}

std::string cap_output_text(std::string_view text) {
    if (text.size() <= AUDIT_TEXT_MAX_BYTES) return std::string(text);
    const std::string kept = clip_utf8(text, AUDIT_TEXT_MAX_BYTES);
    return fmt::format("{}\u2026[truncated {} bytes]", kept, text.size() - kept.size());
}

// ---- the writer handle ----

const fs::path& SessionLog::folder() const {
    return shared_->folder;
}

SessionLog session_log_open(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    auto shared = std::make_shared<SessionLog::Shared>();
    shared->folder = folder;
    shared->key_prefix = folder_key_prefix(folder);
    return SessionLog(std::move(shared));
}

void session_log_append(const SessionLog& log, std::string_view session_id, SessionLogEntry entry) {
    auto& shared = *log.shared();
    // The file is read before any lock is taken; under the locks only the counter is touched.
    const auto on_file = uncounted_seq_on_file(shared, session_id);

    // The number is taken and the line written under the writer lock, so that the file holds
    // the records in the order of their numbers: the compaction keeps what follows the last
    // command start in file order. Lock order: the writer lock, then the numbering lock.
    std::unique_lock lock(shared.mutex);
    shared.compacted.wait(lock, [&] { return !shared.compacting.contains(session_id); });
    entry.seq = take_seq(shared, session_id, on_file);
    const std::uint64_t ms = unix_millis_now();
    entry.ts = ms / 1000;
    entry.ts_ms = ms;
    const std::string line = session_log_line(entry);

    auto it = shared.writers.find(session_id);
    if (it == shared.writers.end()) {
        if (shared.writers.size() >= AUDIT_WRITER_CAP) evict_one_writer(shared);
        auto writer = open_writer(shared, session_id);
        if (!writer) return;
        it = shared.writers.emplace(std::string(session_id), std::move(*writer)).first;
    }
    (void)it->second.write(line);
    if (entry.kind != KIND_OUTPUT) (void)it->second.flush();
}

void remember_session_meta(const SessionLog& log, std::string_view session_id,
                           std::string_view kind, std::string_view label) {
    auto& tables = process_tables();
    std::lock_guard lock(tables.meta_mutex);
    tables.session_meta[log.shared()->key(session_id)] = {std::string(kind), std::string(label)};
}

void record_command_start(const SessionLog& log, std::string_view session_id,
                          std::string_view command, std::optional<std::string> intent,
                          std::optional<std::vector<std::string>> considered,
                          std::optional<std::uint32_t> plan_step,
                          std::optional<std::string> run_id) {
    session_log_append(log, session_id,
                       command_start_entry(0, cap_output_text(command), std::move(intent),
                                           std::move(considered), plan_step, std::move(run_id)));
}

void record_output(const SessionLog& log, std::string_view session_id, std::string_view text) {
    SessionLogEntry entry = stamped_entry(std::string(KIND_OUTPUT));
    entry.text = cap_output_text(text);
    session_log_append(log, session_id, std::move(entry));
}

void record_status(const SessionLog& log, std::string_view session_id, std::string text) {
    session_log_append(log, session_id, session_status_entry(0, std::move(text)));
}

void record_plan(const SessionLog& log, std::string_view session_id,
                 const std::vector<std::string>& steps, std::optional<std::string> run_id) {
    SessionLogEntry entry = plan_entry(0, steps);
    entry.run_id = trimmed_clip(run_id, AUDIT_RUN_ID_MAX_BYTES);
    session_log_append(log, session_id, std::move(entry));
}

void record_goal(const SessionLog& log, std::string_view session_id, std::string text) {
    session_log_append(log, session_id, goal_entry(0, std::move(text)));
}

void record_control(const SessionLog& log, std::string_view session_id, std::string text) {
    session_log_append(log, session_id, control_entry(0, std::move(text)));
}

void record_approval(const SessionLog& log, std::string_view session_id, std::string state,
                     std::string_view detail) {
    session_log_append(log, session_id, approval_entry(0, std::move(state), detail));
}

void record_approval_once(std::string_view session_id, std::string state, std::string_view detail) {
    record_approval_once(sessions_dir(), session_id, std::move(state), detail);
}

void record_approval_once(const fs::path& folder, std::string_view session_id, std::string state,
                          std::string_view detail) {
    const SessionLog log = session_log_open(folder);
    record_approval(log, session_id, std::move(state), detail);
}

void session_log_flush(const SessionLog& log) {
    auto& shared = *log.shared();
    std::lock_guard lock(shared.mutex);
    for (auto& [key, writer] : shared.writers) (void)writer.flush();
}

std::size_t session_log_writer_count(const SessionLog& log) {
    auto& shared = *log.shared();
    std::lock_guard lock(shared.mutex);
    return shared.writers.size();
}

void set_audit_fallback_paths_for_test(std::optional<AuditFallbackPaths> paths) {
    std::lock_guard lock(g_fallback_mutex);
    g_fallback_override = std::move(paths);
}

struct SessionRecordCursor::State {
    /// Where a record lies in the file, and its place in sequence order: numbered records by
    /// number, unnumbered ones after them, records of one place in file order.
    struct Place {
        bool unnumbered = false;
        std::uint64_t seq = 0;
        std::uint64_t offset = 0;

        auto operator<=>(const Place&) const = default;
    };

    State(platform::File opened, std::uint64_t length)
        : file(std::move(opened)), lines(file, length, AUDIT_LINE_MAX_BYTES) {}

    /// Reads the file once to learn whether its records are in sequence order (as the log
    /// writes them) and its first number; when they are not, reads it again for the places
    /// to visit them in. False when the file cannot be read.
    bool survey() {
        bool numbered_seen = false, unnumbered_seen = false;
        std::uint64_t last = 0;
        const bool read = for_each_line([&](const Place& place) {
            if (place.unnumbered) {
                unnumbered_seen = true;
                return;
            }
            if (unnumbered_seen || (numbered_seen && place.seq < last)) in_file_order = false;
            first_seq = numbered_seen ? std::min(first_seq, place.seq) : place.seq;
            numbered_seen = true;
            last = place.seq;
        });
        if (!read) return false;
        if (!in_file_order) {
            if (!for_each_line([&](const Place& place) { places.push_back(place); })) return false;
            std::sort(places.begin(), places.end());
        }
        lines.seek(0);
        return true;
    }

    /// The place of every record of the file, in file order.
    bool for_each_line(const std::function<void(const Place&)>& visit) {
        lines.seek(0);
        for (;;) {
            auto line = lines.next();
            if (!line) return false;
            if (!*line) return true;
            const auto& [text, offset] = **line;
            // An output record's number is known without a parse.
            if (const auto seq = output_record_seq(text)) {
                visit({false, *seq, offset});
            } else if (const auto value = kept_record(text)) {
                const auto number = unsigned_member(*value, "seq");
                visit({!number, number.value_or(0), offset});
            }
        }
    }

    std::optional<json> next() {
        for (;;) {
            if (!in_file_order) {
                if (next_place == places.size()) return std::nullopt;
                lines.seek(places[next_place++].offset);
            }
            auto line = lines.next();
            if (!line || !*line) return std::nullopt;
            if (auto value = kept_record((*line)->text)) return value;
        }
    }

    platform::File file;
    LineScanner lines;
    std::uint64_t first_seq = 0;
    bool in_file_order = true;
    std::vector<Place> places;
    std::size_t next_place = 0;
};

SessionRecordCursor::SessionRecordCursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
SessionRecordCursor::~SessionRecordCursor() = default;
SessionRecordCursor::SessionRecordCursor(SessionRecordCursor&&) noexcept = default;
SessionRecordCursor& SessionRecordCursor::operator=(SessionRecordCursor&&) noexcept = default;

std::optional<SessionRecordCursor> SessionRecordCursor::open(const fs::path& folder,
                                                             std::string_view session_id) {
    auto file = platform::File::open_regular_read(session_file(folder, session_id));
    if (!file) return std::nullopt;
    const auto length = file->size();
    if (!length) return std::nullopt;
    auto state = std::make_unique<State>(std::move(*file), *length);
    if (!state->survey()) return std::nullopt;
    return SessionRecordCursor(std::move(state));
}

std::optional<json> SessionRecordCursor::next() {
    return state_->next();
}

std::uint64_t SessionRecordCursor::first_seq() const {
    return state_->first_seq;
}

std::optional<SessionRecords> read_session_records(const fs::path& folder,
                                                   std::string_view session_id) {
    auto cursor = SessionRecordCursor::open(folder, session_id);
    if (!cursor) return std::nullopt;
    SessionRecords result;
    while (auto record = cursor->next()) {
        if (const auto seq = unsigned_member(*record, "seq"))
            result.highest_seq = std::max(result.highest_seq, *seq);
        result.records.push_back(std::move(*record));
    }
    return result;
}

// ---- retention, recovery and close ----

namespace {

/// How old a candidate file is: by its header's creation second, else by its last write.
/// None when neither can be read.
std::optional<std::chrono::nanoseconds> file_age(const fs::directory_entry& entry,
                                                 std::chrono::nanoseconds now) {
    using std::chrono::nanoseconds;
    if (const auto first = read_first_line(entry.path())) {
        if (const auto created = unsigned_member(parse_line(*first), "createdAt")) {
            // Capped where nanoseconds since 1970 would overflow; such a header lies in the
            // future either way.
            const auto since = std::chrono::duration_cast<nanoseconds>(
                std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                    *created, std::numeric_limits<std::int64_t>::max() / 1'000'000'000))));
            return now > since ? now - since : nanoseconds::zero();
        }
    }
    std::error_code ec;
    const auto written = entry.last_write_time(ec);
    if (ec) return std::nullopt;
    const auto since = std::max(std::chrono::duration_cast<nanoseconds>(
                                    std::chrono::file_clock::to_sys(written).time_since_epoch()),
                                nanoseconds::zero());
    return now > since ? now - since : nanoseconds::zero();
}

bool is_command_end(const json& record) {
    if (member_equals(record, "kind", KIND_COMMAND_END)) return true;
    if (!member_equals(record, "kind", KIND_STATUS)) return false;
    const std::string* status = string_member(record, "status");
    return status &&
           (*status == "closed" || *status == "backgrounded" || status->starts_with("exited:"));
}

bool is_approval_resolved(const std::string& state) {
    return state == "approved" || state == "refused" || state == "expired" || state == "abandoned";
}

/// Where a record stands in sequence order: numbered records by number, unnumbered ones after
/// them; records of one place in file order.
struct RecordPlace {
    bool unnumbered = false;
    std::uint64_t seq = 0;
    std::uint64_t line = 0;

    auto operator<=>(const RecordPlace&) const = default;
};

/// What restart recovery needs to know of a session's records.
struct RecoveryScan {
    std::uint64_t highest_seq = 0;
    std::optional<RecordPlace> last_start;
    std::optional<RecordPlace> last_end;
    /// The detail of the last asked approval when no resolution follows it.
    std::optional<std::string> unanswered;
};

/// The session's file read as read_session_records reads it, keeping only what recovery looks
/// at: the highest number, the last command start and end, and the last approval asked or
/// resolved, each by its place in sequence order. None when the file cannot be read.
std::optional<RecoveryScan> scan_for_recovery(const fs::path& path) {
    RecoveryScan scan;
    std::uint64_t line = 0;
    std::optional<RecordPlace> last_approval;
    const auto later = [](std::optional<RecordPlace>& last, const RecordPlace& place) {
        if (!last || *last < place) {
            last = place;
            return true;
        }
        return false;
    };
    const bool read = for_each_record(
        path,
        [&](std::uint64_t seq) {
            scan.highest_seq = std::max(scan.highest_seq, seq);
            ++line;
        },
        [&](const json& record) {
            const auto seq = unsigned_member(record, "seq");
            if (seq) scan.highest_seq = std::max(scan.highest_seq, *seq);
            const RecordPlace place{!seq, seq.value_or(0), line++};
            if (member_equals(record, "kind", KIND_COMMAND_START)) later(scan.last_start, place);
            if (is_command_end(record)) later(scan.last_end, place);
            if (!member_equals(record, "kind", KIND_APPROVAL)) return;
            const std::string* state = string_member(record, "status");
            if (!state || (*state != "asked" && !is_approval_resolved(*state))) return;
            if (!later(last_approval, place)) return;
            if (*state == "asked") {
                const std::string* text = string_member(record, "text");
                scan.unanswered = text ? *text : std::string();
            } else {
                scan.unanswered.reset();
            }
        });
    if (!read) return std::nullopt;
    return scan;
}

/// True when a line of an audit file is a record whose kind is a command start. Lines that
/// do not parse (a torn write) are never starts.
bool is_command_start_line(std::string_view line) {
    // The records are serialised without escaping '/' or letters, so a start's line holds its
    // kind as written; the other lines need no parse.
    if (line.find(KIND_COMMAND_START) == std::string_view::npos) return false;
    return member_equals(parse_line(line), "kind", KIND_COMMAND_START);
}

/// Rewrites the file as its header and the records from the last command start on (at most
/// COMPACT_MAX_LINES lines). Leaves the file as it is when it cannot be read whole or holds
/// no record.
void compact_session_file(const fs::path& path) {
    auto file = platform::File::open_regular_read(path);
    if (!file) return;
    LineReader reader(*file);
    auto header = reader.next();
    if (!header || !*header) return;

    struct HeldLine {
        std::string bytes;
        bool start;
    };
    std::deque<HeldLine> held;
    bool met_start = false;
    for (;;) {
        auto line = reader.next();
        if (!line) return;
        if (!*line) break;
        const bool start = is_command_start_line(**line);
        if (start) {
            if (met_start) held.clear();
            met_start = true;
        }
        held.push_back({std::move(**line), start});
        if (held.size() > COMPACT_MAX_LINES) {
            // The command start at the front is kept as the anchor of the records after it.
            if (met_start && held.front().start)
                held.erase(held.begin() + 1);
            else
                held.pop_front();
        }
    }
    file->close();
    if (held.empty()) return;

    std::vector<std::string> lines;
    lines.reserve(held.size());
    for (auto& h : held) lines.push_back(std::move(h.bytes));
    (void)atomic_write_session_log(path, AclHardening::None, **header, lines);
}

}  // namespace

std::uint64_t prune_stale(const SessionLog& log, std::uint64_t days, const WallClock& clock) {
    using namespace std::chrono;
    const auto now =
        duration_cast<nanoseconds>((clock ? clock() : system_clock::now()).time_since_epoch());
    if (now < nanoseconds::zero()) return 0;

    std::error_code ec;
    fs::directory_iterator it(log.folder(), ec);
    if (ec) return 0;

    // A window reaching back before 1970 ends there.
    const seconds window = std::chrono::days(
        static_cast<std::int64_t>(std::clamp(days, RETENTION_MIN_DAYS, RETENTION_MAX_DAYS)));
    const seconds max_age = std::min(window, duration_cast<seconds>(now));

    std::uint64_t deleted = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = utf8_file_name(it->path());
        if (!name ||
            !(name->ends_with(FILE_EXTENSION) || name->ends_with(COMPACTION_TEMP_EXTENSION)))
            continue;
        // Only files are deleted; a folder with such a name is none of this log's.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        const auto age = file_age(*it, now);
        if (!age || *age <= max_age) continue;
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec) && !remove_ec) ++deleted;
    }
    return deleted;
}

std::vector<std::string> recover_interrupted_sessions(const SessionLog& log) {
    std::vector<std::string> marked;
    auto& shared = *log.shared();
    for (const std::string& id : list_session_ids(shared.folder)) {
        const auto found = scan_for_recovery(session_file(shared.folder, id));
        if (!found) continue;
        if (found->highest_seq > 0) {
            auto& tables = process_tables();
            std::lock_guard lock(tables.seq_mutex);
            auto& counter = tables.seq_counters[shared.key(id)];
            counter = std::max(counter, found->highest_seq);
        }
        bool appended = false;
        if (found->last_start && (!found->last_end || *found->last_start > *found->last_end)) {
            session_log_append(log, id, command_end_entry(0, std::nullopt, "interrupted"));
            appended = true;
        }
        if (found->unanswered) {
            session_log_append(log, id, approval_entry(0, "abandoned", *found->unanswered));
            appended = true;
        }
        if (appended) {
            // The session is over: its writer would only hold a handle and a place under
            // the cap for the rest of the process.
            drop_writer(shared, id);
            marked.push_back(id);
        }
    }
    return marked;
}

void close_session_log(const SessionLog& log, std::string_view session_id) {
    auto& shared = *log.shared();
    std::unique_lock lock(shared.mutex);
    const auto it = shared.writers.find(session_id);
    if (it == shared.writers.end()) return;
    // The writer is flushed and closed before the replacement: on Windows a replacing rename
    // fails while another handle holds the target open. The compaction runs without the lock,
    // so that the other sessions' records are not held up; this session's wait until the
    // file is replaced, so nothing is appended through this log in between.
    {
        auto node = shared.writers.extract(it);
        (void)node.mapped().flush();
    }
    const auto marked = shared.compacting.emplace(session_id).first;
    lock.unlock();
    struct Unmark {
        SessionLog::Shared& shared;
        decltype(marked) at;
        ~Unmark() {
            {
                std::lock_guard relock(shared.mutex);
                shared.compacting.erase(at);
            }
            shared.compacted.notify_all();
        }
    } unmark{shared, marked};
    compact_session_file(session_file(shared.folder, session_id));
}

// ---- readers ----

std::vector<std::string> list_session_ids(const fs::path& folder) {
    std::vector<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return ids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = utf8_file_name(it->path());
        // A name that is nothing but the extension has no extension at all.
        if (!name || name->size() <= FILE_EXTENSION.size() || !name->ends_with(FILE_EXTENSION))
            continue;
        ids.push_back(name->substr(0, name->size() - FILE_EXTENSION.size()));
    }
    return ids;
}

std::optional<std::pair<std::string, std::string>> session_kind_label(const fs::path& folder,
                                                                      std::string_view session_id) {
    const auto first = read_first_line(session_file(folder, session_id));
    if (!first || !is_valid_utf8(*first)) return std::nullopt;
    const json header = parse_line(*first);
    const std::string* kind = string_member(header, "kind");
    if (!kind) return std::nullopt;
    const std::string* label = string_member(header, "label");
    return std::pair{*kind, label ? *label : std::string()};
}

void to_json(json& j, const SessionSummary& summary) {
    j = json::object();
    j["exit_code"] = summary.exit_code ? json(*summary.exit_code) : json(nullptr);
    j["kind"] = summary.kind;
    j["reason"] = summary.reason ? json(*summary.reason) : json(nullptr);
    j["status"] = summary.status ? json(*summary.status) : json(nullptr);
    j["ts"] = summary.ts;
}

std::optional<SessionSummary> summarize_session(const fs::path& folder,
                                                std::string_view session_id) {
    auto file = platform::File::open_regular_read(session_file(folder, session_id));
    if (!file) return std::nullopt;
    const auto length = file->size();
    if (!length) return std::nullopt;
    const auto tail = read_from(*file, saturating_sub(*length, SUMMARY_TAIL_BYTES));
    if (!tail) return std::nullopt;

    const std::string text = utf8_lossy(*tail);
    auto lines = split_lines(text);
    // Reading from the middle of the file may have begun inside a record.
    if (*length > SUMMARY_TAIL_BYTES && !lines.empty()) lines.erase(lines.begin());

    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (is_blank(*line)) continue;
        const json record = parse_line(*line);
        if (record.is_discarded() || is_header(record)) continue;

        SessionSummary summary;
        summary.exit_code = signed_member(record, "exit_code");
        if (const std::string* kind = string_member(record, "kind")) summary.kind = *kind;
        if (const std::string* reason = string_member(record, "reason")) summary.reason = *reason;
        if (const std::string* status = string_member(record, "status")) summary.status = *status;
        summary.ts = unsigned_member(record, "ts").value_or(0);
        return summary;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, SessionSummary>> session_summaries(const fs::path& folder) {
    std::vector<std::pair<std::string, SessionSummary>> summaries;
    for (std::string& id : list_session_ids(folder)) {
        if (auto summary = summarize_session(folder, id))
            summaries.emplace_back(std::move(id), std::move(*summary));
    }
    return summaries;
}

}  // namespace tarnwick
