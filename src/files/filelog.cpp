// JSON Lines appends, small logs and the rolling agent.log writer.
#include "files/filelog.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/atomic.h"
#include "files/json_text.h"
#include "files/paths.h"
#include "files/text_file.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t SECONDS_PER_DAY = 86'400;

// Serialises the size test and the move aside of the small logs, so that two threads that
// both see an oversized file do not both rename: the second rename would move the fresh file
// over the predecessor the first one just made.
std::mutex g_small_log_move_mutex;

std::uint64_t unix_seconds_or_zero(std::int64_t seconds) {
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// The log's file name without its trailing ".log" endings, followed by a dot: the prefix of
// every rolled file of that log.
std::string rolled_prefix(const fs::path& log) {
    std::string stem = log.filename().string();
    while (stem.ends_with(".log")) stem.resize(stem.size() - 4);
    return stem + ".";
}

}  // namespace

namespace {

// What goes before the next record of an open JSON Lines file: the header when the file is
// empty, a line feed when its last line was torn, else nothing.
Result<std::string> jsonl_prefix(platform::File& file, const fs::path& path,
                                 const nlohmann::json& header) {
    auto length = file.size();
    if (!length) return fail(length.error());
    if (*length == 0) return header.is_null() ? std::string() : compact_json(header) + "\n";
    auto torn = last_byte_not_newline(path);
    if (!torn) return fail(torn.error());
    return *torn ? std::string("\n") : std::string();
}

}  // namespace

Result<void> append_jsonl_prepare(platform::File& file, const fs::path& path,
                                  const nlohmann::json& header) {
    auto prefix = jsonl_prefix(file, path, header);
    if (!prefix) return fail(prefix.error());
    return file.write_all(*prefix);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t retention_cutoff_ms(std::uint64_t days, std::uint64_t now_ms) {
    constexpr std::uint64_t MS_PER_DAY = SECONDS_PER_DAY * 1000;
    const std::uint64_t span =
        std::clamp<std::uint64_t>(days, 1, JSONL_RETENTION_MAX_DAYS) * MS_PER_DAY;
    return now_ms > span ? now_ms - span : 0;
}

std::optional<std::uint64_t> record_ts_ms(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find("ts_ms");
    if (it == record.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::uint64_t prune_jsonl_before(const fs::path& path, std::uint64_t cutoff_ms) {
    auto text = read_utf8_file_lossy(path);
    if (!text) return 0;
    std::string kept;
    kept.reserve(text->size());
    std::uint64_t dropped = 0;
    for (std::string_view line : split_lines(*text)) {
        const auto ts = record_ts_ms(nlohmann::json::parse(line, nullptr, false));
        if (ts && *ts < cutoff_ms) {
            ++dropped;
            continue;
        }
        kept.append(line);
        kept += '\n';
    }
    if (dropped == 0) return 0;
    if (!atomic_write(path, AclHardening::None, kept)) return 0;
    return dropped;
}

Result<void> append_jsonl_record(platform::File& file, const fs::path& path,
                                 const nlohmann::json& header, std::string_view line) {
    // A torn last line is ended first, or the new line would be lost with it; the ending goes
    // with the record, so a failed append takes both back.
    auto text = jsonl_prefix(file, path, header);
    if (!text) return fail(text.error());
    text->append(line);
    return platform::append_whole(file, *text, platform::AppendSync::No);
}

Result<void> append_jsonl_line(const fs::path& path, std::string_view line) {
    auto file = platform::File::open_regular_append(path, platform::NewFileMode::OwnerWrites);
    if (!file) return fail(file.error());
    return append_jsonl_record(*file, path, nlohmann::json(), line);
}

Result<bool> last_byte_not_newline(const fs::path& path) {
    auto file = platform::File::open_regular_read(path);
    if (!file) return fail(file.error());
    auto length = file->size();
    if (!length) return fail(length.error());
    if (*length == 0) return false;
    char last = 0;
    auto n = file->read_at(*length - 1, &last, 1);
    if (!n) return fail(n.error());
    // A file truncated since its length was read needs no repair.
    if (*n == 0) return false;
    return last != '\n';
}

fs::path small_log_old_path(const fs::path& log) {
    fs::path old = log;
    old.replace_extension("log.old");
    return old;
}

void append_log_line(std::string_view file_name, std::string_view line) {
    append_log_line(logs_dir(), file_name, line);
}

void append_log_line(const fs::path& logs_folder, std::string_view file_name,
                     std::string_view line) {
    std::error_code ec;
    fs::create_directories(logs_folder, ec);
    const fs::path log = logs_folder / file_name;
    {
        std::lock_guard lock(g_small_log_move_mutex);
        auto length = fs::file_size(log, ec);
        if (!ec && length > SMALL_LOG_LIMIT)
            (void)platform::rename_replace(log, small_log_old_path(log));
    }
    auto file = platform::File::open_regular_append(log, platform::NewFileMode::OwnerWrites);
    if (!file) return;
    // Line and line feed in one write, so that concurrent appenders never interleave.
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    (void)file->write_all(text);
}

std::int64_t system_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

fs::path rolled_log_path(const fs::path& path, std::uint64_t unix_seconds) {
    fs::path rolled = path;
    rolled.replace_extension(fmt::format("log.{}.old", unix_seconds));
    return rolled;
}

RollingLogWriter::RollingLogWriter(fs::path path, platform::File file, std::uint64_t size,
                                   std::uint64_t day, UnixClock clock)
    : path_(std::move(path)),
      file_(std::move(file)),
      size_(size),
      day_(day),
      clock_(std::move(clock)) {}

std::uint64_t RollingLogWriter::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

Result<std::shared_ptr<RollingLogWriter>> open_agent_log(const fs::path& path, UnixClock clock) {
    auto file = platform::File::open_regular_append(path, platform::NewFileMode::OwnerWrites);
    if (!file) return fail(file.error());
    const std::uint64_t size = file->size().value_or(0);
    const std::uint64_t day = unix_seconds_or_zero(clock()) / SECONDS_PER_DAY;
    return std::shared_ptr<RollingLogWriter>(
        new RollingLogWriter(path, std::move(*file), size, day, std::move(clock)));
}

Result<void> RollingLogWriter::roll_locked() {
    const std::uint64_t now = unix_seconds_or_zero(clock_());
    // A failed rename leaves the file where it is; the open below then appends to it again.
    (void)platform::rename_replace(path_, rolled_log_path(path_, now));
    auto fresh = platform::File::open_regular_append(path_, platform::NewFileMode::OwnerWrites);
    if (!fresh) return fail(fresh.error());
    file_ = std::move(*fresh);
    size_ = 0;
    day_ = now / SECONDS_PER_DAY;
    prune_locked();
    return {};
}

void RollingLogWriter::prune_locked() {
    fs::path folder = path_.parent_path();
    if (folder.empty()) folder = ".";
    const std::string prefix = rolled_prefix(path_);
    std::vector<fs::path> rolled;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".old")) rolled.push_back(it->path());
    }
    // Ten-digit second counts sort oldest first.
    std::sort(rolled.begin(), rolled.end());
    for (std::size_t i = 0; i + AGENT_LOG_KEEP < rolled.size(); ++i) fs::remove(rolled[i], ec);
}

Result<std::size_t> rolling_log_write(RollingLogWriter& writer, std::string_view bytes) {
    std::lock_guard lock(writer.mutex_);
    const std::uint64_t today = unix_seconds_or_zero(writer.clock_()) / SECONDS_PER_DAY;
    if (saturating_add(writer.size_, bytes.size()) > AGENT_LOG_LIMIT || today != writer.day_) {
        if (auto rolled = writer.roll_locked(); !rolled) return fail(rolled.error());
    }
    auto n = writer.file_.write_some(bytes);
    if (!n) return fail(n.error());
    writer.size_ = saturating_add(writer.size_, *n);
    return *n;
}

Result<void> rolling_log_write_all(RollingLogWriter& writer, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = rolling_log_write(writer, bytes);
        if (!n) return fail(n.error());
        if (*n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(*n);
    }
    return {};
}

}  // namespace tarnwick
