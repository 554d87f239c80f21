// The memory store: records and their lines, opening and appending, limits and compaction,
// saves and updates.
#include "plugins/memory/store.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <thread>

#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "async/blocking.h"
#include "files/atomic.h"
#include "files/filelog.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/text_file.h"
#include "platform/file.h"
#include "plugins/memory/store_access.h"
#include "text/text.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t SECONDS_PER_DAY = 86'400;
constexpr std::uint64_t MS_PER_DAY = SECONDS_PER_DAY * 1000;
/// Compaction is considered from this many records on, tombstones included.
constexpr std::size_t COMPACTION_MIN_RECORDS = 4;
// Three bytes in UTF-8; cut_memory_content takes this size off the cap to make room for the mark.
constexpr std::string_view ELLIPSIS = "\u2026";
/// A file from this size on is parsed in LOAD_CHUNKS chunks side by side.
constexpr std::size_t PARALLEL_LOAD_MIN_BYTES = 1 << 20;
// More chunks than the eight threads run_parallel uses at most, so a thread that gets short lines
// claims further chunks instead of idling.
constexpr std::size_t LOAD_CHUNKS = 32;

std::shared_ptr<spdlog::logger> log() {
    return component_logger("memory");
}

// Members of a record line, in field order.
enum Field : unsigned {
    // The value of a field is both its position in FIELD_NAMES and its bit in the reader's seen_
    // mask. OTHER comes last, so that it equals the number of known names.
    ID,
    TITLE,
    CONTENT,
    TAGS,
    NAMESPACE,
    SOURCE,
    RUN_ID,
    CREATED_AT,
    UPDATED_AT,
    DELETED,
    OTHER,
};

// Must keep the order of Field: RecordReader::key casts the position of a found name straight to
// the enum.
constexpr std::array<std::string_view, OTHER> FIELD_NAMES = {
    "id",     "title",  "content",    "tags",       "namespace",
    "source", "run_id", "created_at", "updated_at", "deleted"};

// The remaining members may be missing from a line; the record then keeps the defaults of
// MemoryRecord, such as the namespace "shared" and deleted = false.
constexpr unsigned REQUIRED_FIELDS =
    (1u << ID) | (1u << TITLE) | (1u << CONTENT) | (1u << CREATED_AT) | (1u << UPDATED_AT);

// Reads one record line from the JSON reader's events: exactly one object whose known members
// have their types, no member given twice, members of other names skipped whatever they hold.
class RecordReader {
  public:
    // The values go straight into the caller's record, so a refused line leaves it partly filled;
    // parse_memory_record_line returns none in that case. An event handler that returns false ends
    // the parse.
    explicit RecordReader(MemoryRecord& record) : r_(record) {}

    // Meaningful only after a successful parse: key() sets the bit before the value arrives, and a
    // value of the wrong type is what makes the parse fail.
    bool complete() const { return (seen_ & REQUIRED_FIELDS) == REQUIRED_FIELDS; }

    // Among the known members only run_id may be null, which reads the same as leaving it out.
    bool null() {
        if (depth_ != 1) return skipping();
        if (field_ == RUN_ID) {
            r_.run_id.reset();
            return true;
        }
        return field_ == OTHER;
    }
    bool boolean(bool v) {
        if (depth_ != 1) return skipping();
        if (field_ == DELETED) {
            r_.deleted = v;
            return true;
        }
        return field_ == OTHER;
    }
    // The JSON library reports negative integers here, so a negative time makes the line
    // unreadable.
    bool number_integer(nlohmann::json::number_integer_t) {
        return depth_ == 1 ? field_ == OTHER : skipping();
    }
    // Times must arrive as unsigned integers. One written as 1.5 or too large for 64 bits is
    // reported as a float and refused there.
    bool number_unsigned(nlohmann::json::number_unsigned_t v) {
        if (depth_ != 1) return skipping();
        if (field_ == CREATED_AT) r_.created_at = v;
        if (field_ == UPDATED_AT) r_.updated_at = v;
        return field_ == CREATED_AT || field_ == UPDATED_AT || field_ == OTHER;
    }
    bool number_float(nlohmann::json::number_float_t, const std::string&) {
        return depth_ == 1 ? field_ == OTHER : skipping();
    }
    bool string(std::string& v) {
        // Tested before the depth, because the strings of the tags array arrive at depth 2, where
        // skipping() would refuse them.
        if (in_tags_) {
            r_.tags.push_back(std::move(v));
            return true;
        }
        if (depth_ != 1) return skipping();
        switch (field_) {
            case ID:
                r_.id = std::move(v);
                return true;
            case TITLE:
                r_.title = std::move(v);
                return true;
            case CONTENT:
                r_.content = std::move(v);
                return true;
            case NAMESPACE:
                r_.namespace_ = std::move(v);
                return true;
            case SOURCE:
                r_.source = std::move(v);
                return true;
            case RUN_ID:
                r_.run_id = std::move(v);
                return true;
            case OTHER:
                return true;
            // TAGS, CREATED_AT, UPDATED_AT and DELETED given as a string.
            default:
                return false;
        }
    }
    // JSON text has no binary values; the library's event interface still asks for the handler.
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        // No known member takes an object. Deeper inside a skipped member field_ is still OTHER,
        // so nesting there is accepted to any depth.
        if (in_tags_ || (depth_ == 1 && field_ != OTHER)) return false;
        ++depth_;
        return true;
    }
    bool start_array(std::size_t) {
        // The line itself must be an object, and a tag cannot be an array.
        if (depth_ == 0 || in_tags_) return false;
        if (depth_ == 1) {
            if (field_ == TAGS) {
                in_tags_ = true;
                r_.tags.clear();
            } else if (field_ != OTHER) {
                return false;
            }
        }
        ++depth_;
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool end_array() {
        // While in_tags_ is set no nested array can open, so the array ending here is the tags
        // array itself; for the end of a skipped array the flag is already clear.
        in_tags_ = false;
        --depth_;
        return true;
    }
    bool key(std::string& k) {
        // Names inside skipped values are not looked at, so they neither change field_ nor count
        // as repeats.
        if (depth_ != 1) return true;
        const auto known = std::find(FIELD_NAMES.begin(), FIELD_NAMES.end(), k);
        if (known != FIELD_NAMES.end()) {
            field_ = static_cast<Field>(known - FIELD_NAMES.begin());
            // A second "title", for example, finds its bit set and ends the parse, so neither of
            // the two values is picked.
            if (seen_ & (1u << field_)) return false;
            seen_ |= 1u << field_;
            return true;
        }
        field_ = OTHER;
        // Unknown names have no bit in seen_, so they are remembered by text: {"x":1,"x":2} is
        // refused just as a repeated known name is.
        if (std::find(other_keys_.begin(), other_keys_.end(), k) != other_keys_.end()) return false;
        other_keys_.push_back(std::move(k));
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    // A value inside a member of another name is skipped; a tag that is no string, or a
    // value at the top level, is a wrong type.
    bool skipping() const { return !in_tags_ && depth_ > 1; }

    MemoryRecord& r_;
    // Number of open objects and arrays: 0 outside the record, 1 among its own members, more
    // inside tags or a skipped value.
    unsigned depth_ = 0;
    // The member whose value comes next. It changes only at depth 1, so it holds while a nested
    // value is passed over.
    Field field_ = OTHER;
    unsigned seen_ = 0;
    bool in_tags_ = false;
    std::vector<std::string> other_keys_;
};

// A record as a JSON object: members in field order with an ordered JSON type, in byte order
// of their names with the plain one.
template <class Json>
Json record_json(const MemoryRecord& record) {
    Json j = Json::object();
    j["id"] = record.id;
    j["title"] = record.title;
    j["content"] = record.content;
    j["tags"] = record.tags;
    j["namespace"] = record.namespace_;
    j["source"] = record.source;
    if (record.run_id) j["run_id"] = *record.run_id;
    j["created_at"] = record.created_at;
    j["updated_at"] = record.updated_at;
    j["deleted"] = record.deleted;
    return j;
}

// Only content counts towards the byte limit, not titles or tags. A tombstone counts 0 although it
// keeps its content, so measure a record before marking it deleted.
std::uint64_t live_length(const MemoryRecord& record) {
    return record.deleted ? 0 : record.content.size();
}

// Stops at 0 where an unsigned subtraction would wrap to a huge number, which as a byte total
// would evict everything.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

std::uint64_t compute_live_bytes(const MemoryIndex& index) {
    std::uint64_t total = 0;
    for (const auto& [id, entry] : index.records) total += live_length(entry.record);
    return total;
}

// Puts `record` into the index, keeping live_bytes current.
void put_record(MemoryIndex& index, MemoryRecord record) {
    // Measured before the record is moved from. Replacing a live record of 10 bytes by one of 25
    // takes a total of 100 to 90 and then to 115.
    const std::uint64_t added = live_length(record);
    auto [it, inserted] = index.records.try_emplace(record.id);
    if (!inserted)
        index.live_bytes = saturating_sub(index.live_bytes, live_length(it->second.record));
    it->second.record = std::move(record);
    // The search text was made from the old title, content and tags.
    it->second.folded_ready = false;
    index.live_bytes += added;
    index.recency_dirty = true;
}

// Runs work(i) for every i below `count`, on the calling thread and on helpers from the
// blocking pool, and returns when all are done. Every thread claims the next index itself, so
// the caller only ever waits for work that a running thread has claimed.
void run_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
    struct Progress {
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable finished;
        std::size_t done = 0;
    };
    // Shared ownership, because a helper may start only after run_parallel has returned and must
    // still find the counter.
    auto progress = std::make_shared<Progress>();
    // `work` is captured by reference. That holds because it is called only for a claimed index
    // below `count`, and the caller does not return before every such call has been counted as
    // done.
    const auto run = [progress, &work, count] {
        for (;;) {
            // The atomic step hands each index to one thread. The counter may run past `count`,
            // which only tells later threads to stop.
            const std::size_t i = progress->next.fetch_add(1);
            // A helper that starts late finds nothing left and never touches `work`.
            if (i >= count) return;
            work(i);
            // Counting under the mutex also makes what work(i) wrote visible to the caller once
            // its wait ends.
            std::lock_guard lock(progress->mutex);
            if (++progress->done == count) progress->finished.notify_all();
        }
    };
    // `count` must be at least 1, since the subtraction is unsigned. A count of 1 gives no
    // helpers; 32 chunks on a machine with 16 threads give 7 helpers beside the caller.
    // hardware_concurrency may answer 0, which the clamp raises to 1.
    const std::size_t helpers =
        std::min<std::size_t>(count, std::clamp(std::thread::hardware_concurrency(), 1u, 8u)) - 1;
    // Nothing waits for a helper to start: with a busy pool the calling thread works through all
    // indexes by itself.
    for (std::size_t h = 0; h < helpers; ++h) boost::asio::post(blocking_pool(), run);
    run();
    std::unique_lock lock(progress->mutex);
    progress->finished.wait(lock, [&] { return progress->done == count; });
}

void load_lines(MemoryIndex& index, std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    // Parsing dominates a large file's load: chunks of lines are parsed side by side, then
    // their records go into the index in file order, so that the last line of an id wins.
    const std::size_t chunks = text.size() < PARALLEL_LOAD_MIN_BYTES ? 1 : LOAD_CHUNKS;
    // Each chunk writes only its own slot of these two vectors, so the parsing needs no lock.
    std::vector<std::vector<MemoryRecord>> parsed(chunks);
    std::vector<std::uint64_t> unreadable(chunks, 0);
    run_parallel(chunks, [&](std::size_t c) {
        const std::size_t begin = lines.size() * c / chunks;
        const std::size_t end = lines.size() * (c + 1) / chunks;
        for (std::size_t i = begin; i < end; ++i) {
            const std::string_view line = lines[i];
            // Header and blank lines hold no record by design, so they must not count as
            // unreadable and cause a backup copy.
            if (is_memory_header_line(line) || is_blank(line)) continue;
            if (auto record = parse_memory_record_line(line)) {
                parsed[c].push_back(std::move(*record));
            } else {
                ++unreadable[c];
            }
        }
    });
    for (std::size_t c = 0; c < chunks; ++c) {
        for (auto& record : parsed[c]) put_record(index, std::move(record));
        index.unreadable_lines += unreadable[c];
    }
    index.live_bytes = compute_live_bytes(index);
    index.recency_dirty = true;
    if (index.unreadable_lines > 0)
        log()->warn(
            "memory: {} of {} line(s) of {} hold no readable record and were skipped; the file "
            "is copied aside before a compaction drops them",
            index.unreadable_lines, lines.size(), MEMORY_FILE_NAME);
}

std::uint64_t days_ms(std::uint64_t days) {
    // The cap keeps the product far from overflow: 36,500 days are 3,153,600,000,000 ms.
    return std::min(days, MEMORY_RETENTION_MAX_DAYS) * MS_PER_DAY;
}

// Recency order: newest change first, then id.
bool recency_before(const MemoryEntry* a, const MemoryEntry* b) {
    // Ids are unique in the index, so the tie-break gives one definite order whatever order the
    // hash map is walked in.
    if (a->record.updated_at != b->record.updated_at)
        return a->record.updated_at > b->record.updated_at;
    return a->record.id < b->record.id;
}

// Eviction order: oldest change first, then id.
bool eviction_before(const MemoryEntry* a, const MemoryEntry* b) {
    if (a->record.updated_at != b->record.updated_at)
        return a->record.updated_at < b->record.updated_at;
    return a->record.id < b->record.id;
}

// A tombstone made in the index whose line is still to be appended, with the record as it
// was before, for putting back when the line cannot be written.
struct PendingTombstone {
    MemoryRecord before;
    // Also compared with the index after a failed append, to see whether the record has changed
    // since.
    MemoryRecord tombstone;
};

// Marks the record in place and keeps its content, so that a later update can restore it. The
// totals are left to the caller, who must adjust live_bytes and set recency_dirty.
void tombstone_memory_record(MemoryRecord& record, std::uint64_t now,
                             std::vector<PendingTombstone>& pending) {
    MemoryRecord before = record;
    record.deleted = true;
    record.updated_at = now;
    pending.push_back({std::move(before), record});
}

// The next free name for the copy of a file that holds unreadable lines.
fs::path backup_path(const fs::path& file, std::uint64_t now) {
    constexpr int ATTEMPTS = 100;
    fs::path candidate;
    // The first name tried is like memory.jsonl.1700000000.bak, the next ends in -1.bak. If all
    // 100 are taken, the last one is returned, and the copy then fails on the existing file, which
    // stops the compaction.
    for (int i = 0; i < ATTEMPTS; ++i) {
        candidate = file;
        candidate += i == 0 ? fmt::format(".{}.bak", now) : fmt::format(".{}-{}.bak", now, i);
        std::error_code ec;
        if (!fs::exists(candidate, ec) && !ec) break;
    }
    return candidate;
}

// Writes every record it finds, tombstones too, so the caller takes those out first. The index
// must stay locked throughout, because `order` points into it.
Result<void> atomic_write_memory_store(const fs::path& path, const MemoryIndex& index) {
    std::vector<const MemoryRecord*> order;
    order.reserve(index.records.size());
    for (const auto& [id, entry] : index.records) order.push_back(&entry.record);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->created_at < b->created_at; });
    auto writer = AtomicFileWriter::begin(path, AclHardening::None);
    if (!writer) return fail(writer.error());
    std::string header(MEMORY_FILE_HEADER);
    header += '\n';
    if (auto w = writer->write(header); !w) return w;
    for (const auto* record : order) {
        std::string line = memory_record_line(*record);
        line += '\n';
        if (auto w = writer->write(line); !w) return w;
    }
    return writer->commit();
}

}  // namespace

MemoryStore::MemoryStore(fs::path dir, MemoryLimits limits, MemoryClock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)), limits_(limits) {}

MemoryLimits MemoryStore::limits() const {
    std::shared_lock lock(limits_mutex_);
    return limits_;
}

// Changes no record by itself. Limits have their own mutex, which enforce_memory_limits takes
// while it holds the index lock, so code holding this one must not go for the index.
void MemoryStore::set_limits(const MemoryLimits& limits) {
    std::unique_lock lock(limits_mutex_);
    limits_ = limits;
}

MemoryLimits memory_limits_from_config(const MemoryConfig& config) {
    MemoryLimits limits;
    // Unset and 0 both keep the default. A limit of 0 entries let through here would have
    // enforce_memory_limits turn every record into a tombstone.
    if (config.max_entries.value_or(0) != 0) limits.max_entries = *config.max_entries;
    if (config.max_bytes.value_or(0) != 0) limits.max_bytes = *config.max_bytes;
    if (config.retention_days.value_or(0) != 0) limits.retention_days = config.retention_days;
    return limits;
}

std::uint64_t memory_unix_seconds(std::chrono::system_clock::time_point t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The counter tells apart ids minted at the same clock reading. A time of 1700000000.5 s with
// counter 1000007 gives "m-1700000000-500000000-000007".
std::string mint_memory_id(std::chrono::system_clock::time_point now, std::uint64_t counter) {
    constexpr std::uint64_t COUNTER_MODULUS = 1'000'000;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    std::uint64_t seconds = 0;
    std::uint64_t nanos = 0;
    // A clock set before 1970 leaves both parts at 0, and the counter alone varies.
    if (ns.count() >= 0) {
        seconds = static_cast<std::uint64_t>(ns.count() / 1'000'000'000);
        nanos = static_cast<std::uint64_t>(ns.count() % 1'000'000'000);
    }
    return fmt::format("m-{}-{:09}-{:06}", seconds, nanos, counter % COUNTER_MODULUS);
}

std::string cut_memory_content(std::string_view content, std::uint64_t cap) {
    if (content.size() <= cap) return std::string(content);
    // Below 4 bytes there is no room for a character and the mark, and a cap under 3 would make
    // the subtraction below wrap. With cap 8, ten ASCII letters become the first five and the
    // 3-byte mark.
    if (cap < ELLIPSIS.size() + 1) return clip_utf8(content, cap);
    std::string out = clip_utf8(content, cap - ELLIPSIS.size());
    out.append(ELLIPSIS);
    return out;
}

std::string memory_record_line(const MemoryRecord& record) {
    return compact_json(record_json<nlohmann::ordered_json>(record));
}

nlohmann::json memory_record_json(const MemoryRecord& record) {
    return record_json<nlohmann::json>(record);
}

std::optional<MemoryRecord> parse_memory_record_line(std::string_view line) {
    MemoryRecord record;
    RecordReader reader(record);
    try {
        // False for malformed JSON, for text after the object and for any event the reader
        // refused.
        if (!nlohmann::json::sax_parse(line.begin(), line.end(), &reader)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!reader.complete()) return std::nullopt;
    return record;
}

// A plain text search, cheaper than parsing. Record content that quotes a header does not match,
// because its quotes are escaped within the JSON string and a backslash then stands before the
// closing quote of "type".
bool is_memory_header_line(std::string_view line) {
    constexpr std::string_view TYPE = "\"type\":";
    constexpr std::string_view MEMORY = "\"memory\"";
    for (auto at = line.find(TYPE); at != std::string_view::npos; at = line.find(TYPE, at + 1)) {
        std::string_view rest = line.substr(at + TYPE.size());
        // Accepts both "type":"memory" and "type": "memory", but no wider spacing.
        if (rest.starts_with(' ')) rest.remove_prefix(1);
        if (rest.starts_with(MEMORY)) return true;
    }
    return false;
}

// Takes no lock itself; for an open store go through MemoryStoreAccess::append. `line` must hold
// no line feed, or it would be read back as two lines; compact JSON escapes those.
bool append_memory_lines(const fs::path& dir, std::string_view line) {
    const fs::path path = dir / MEMORY_FILE_NAME;
    auto file = platform::File::open_regular_append(path, platform::NewFileMode::OwnerWrites);
    if (!file) {
        log()->error("memory: could not open {} for append ({})", path.string(),
                     file.error().text());
        return false;
    }
    // Parsed once, on the first append, and reused by later ones.
    static const nlohmann::json header = nlohmann::json::parse(MEMORY_FILE_HEADER);
    // The line and its line feed in one write, so that concurrent lines never mix.
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    if (auto written = append_jsonl_record(*file, path, header, text); !written) {
        log()->error("memory: write failed ({}) -- the record is NOT persisted",
                     written.error().text());
        return false;
    }
    return true;
}

// The mutex is not recursive, so the caller must not hold it. Holding the index lock is fine: the
// order is index first, then append.
bool MemoryStoreAccess::append(MemoryStore& store, std::string_view line) {
    std::lock_guard lock(store.append_mutex_);
    return append_memory_lines(store.dir_, line);
}

// Call with the index locked. The pointers survive a rehash of the map but not the removal of
// their entry, so code that adds or removes entries or changes updated_at must set recency_dirty,
// and `recency` must not be read before this has run.
void MemoryStoreAccess::rebuild_recency(MemoryIndex& index) {
    if (!index.recency_dirty) return;
    index.recency.clear();
    index.recency.reserve(index.records.size());
    for (auto& [id, entry] : index.records) index.recency.push_back(&entry);
    std::sort(index.recency.begin(), index.recency.end(), recency_before);
    index.recency_dirty = false;
}

std::shared_ptr<MemoryStore> open_memory_store(const fs::path& dir, const MemoryLimits& limits,
                                               MemoryClock clock) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto store = std::make_shared<MemoryStore>(dir, limits, std::move(clock));
    const fs::path path = store->file();
    auto bytes = platform::read_regular_file(path);
    // A missing file passes both branches and leaves an empty store that is not degraded, so its
    // first append can create the file.
    if (!bytes && bytes.error().kind != ErrorKind::NotFound) {
        log()->error(
            "memory: could NOT read {} ({}) -- treating the store as DEGRADED, not empty; "
            "compaction is refused so an unreadable file is never overwritten",
            path.string(), bytes.error().text());
        MemoryStoreAccess::locked(*store).index.degraded = true;
    } else if (bytes) {
        // The JSON reader refuses ill-formed UTF-8, so without the conversion one bad byte would
        // cost the whole record.
        if (!is_valid_utf8(*bytes)) *bytes = utf8_lossy(*bytes);
        auto locked = MemoryStoreAccess::locked(*store);
        load_lines(locked.index, *bytes);
    }
    // The limits may be lower than at the last run. They are applied first, so that the compaction
    // also removes the tombstones made here; unlike maybe_compact_memory it runs from the first
    // tombstone on.
    enforce_memory_limits(*store);
    compact_memory_store(*store);
    return store;
}

std::uint64_t memory_live_count(const MemoryStore& store) {
    auto locked = MemoryStoreAccess::locked(store);
    return static_cast<std::uint64_t>(
        std::count_if(locked.index.records.begin(), locked.index.records.end(),
                      [](const auto& item) { return !item.second.record.deleted; }));
}

std::uint64_t memory_live_bytes(const MemoryStore& store) {
    // Reads the running total, whereas memory_live_count walks all records.
    return MemoryStoreAccess::locked(store).index.live_bytes;
}

bool memory_store_degraded(const MemoryStore& store) {
    return MemoryStoreAccess::locked(store).index.degraded;
}

// Works in two phases: under the index lock it picks the victims and marks them in memory, then it
// releases the lock and appends their lines. It takes the lock itself, so the caller must not hold
// it.
void enforce_memory_limits(MemoryStore& store, const std::optional<std::string>& spared) {
    std::vector<PendingTombstone> pending;
    {
        auto locked = MemoryStoreAccess::locked(store);
        MemoryIndex& index = locked.index;
        const MemoryLimits limits = store.limits();
        const std::uint64_t now = memory_unix_seconds(store.now());

        std::uint64_t live = 0;
        for (const auto& [id, entry] : index.records) live += entry.record.deleted ? 0 : 1;
        if (live > limits.max_entries || index.live_bytes > limits.max_bytes) {
            // The victims in the order in which single evictions would choose them.
            std::vector<MemoryEntry*> candidates;
            for (auto& [id, entry] : index.records)
                if (!entry.record.deleted && (!spared || id != *spared))
                    candidates.push_back(&entry);
            std::sort(candidates.begin(), candidates.end(), eviction_before);
            // Both loops share this iterator, so the byte rule goes on where the count rule
            // stopped. With limits of 3 entries and 100 bytes, five records of 40 bytes lose two
            // to the count, leaving 120 bytes, and one more to the bytes, leaving 80.
            auto next = candidates.begin();
            while (live > limits.max_entries && next != candidates.end()) {
                // Must come before the marking, after which live_length answers 0. The loop also
                // ends when only the spared record is left.
                index.live_bytes = saturating_sub(index.live_bytes, live_length((*next)->record));
                tombstone_memory_record((*next++)->record, now, pending);
                --live;
            }
            while (index.live_bytes > limits.max_bytes && next != candidates.end()) {
                index.live_bytes = saturating_sub(index.live_bytes, live_length((*next)->record));
                tombstone_memory_record((*next++)->record, now, pending);
            }
            index.recency_dirty = true;
        }
        if (limits.retention_days) {
            // Clamps instead of overflowing when the clock reads an extreme time.
            const std::uint64_t now_ms = now > std::numeric_limits<std::uint64_t>::max() / 1000
                                             ? std::numeric_limits<std::uint64_t>::max()
                                             : now * 1000;
            // At 1,700,000,000 s with 30 days the cutoff is 1,700,000,000,000 - 2,592,000,000 ms,
            // or 1,697,408,000 s; a record changed exactly then stays. A retention reaching back
            // before 1970 gives 0, and nothing expires.
            const std::uint64_t cutoff =
                saturating_sub(now_ms, days_ms(*limits.retention_days)) / 1000;
            for (auto& [id, entry] : index.records) {
                if (!entry.record.deleted && entry.record.updated_at < cutoff) {
                    tombstone_memory_record(entry.record, now, pending);
                    index.recency_dirty = true;
                }
            }
            // The retention loop does not adjust the total as it goes, so it is summed up again
            // here.
            index.live_bytes = compute_live_bytes(index);
        }
    }
    for (auto& [before, tombstone] : pending) {
        if (MemoryStoreAccess::append(store, memory_record_line(tombstone))) continue;
        // The file still holds the record live: so does the index, unless it changed since.
        auto locked = MemoryStoreAccess::locked(store);
        // Looked up again by id, since the lock was released in between and a compaction may have
        // removed the entry.
        const auto it = locked.index.records.find(before.id);
        // All fields are compared, so a record that was updated meanwhile keeps its newer state.
        // put_record also adds the restored content back to live_bytes.
        if (it != locked.index.records.end() && it->second.record == tombstone)
            put_record(locked.index, std::move(before));
    }
}

void maybe_compact_memory(MemoryStore& store) {
    {
        // Released at the end of this block, because compact_memory_store takes the same
        // non-recursive mutex. It collects the tombstones afresh, so a change in between does no
        // harm.
        auto locked = MemoryStoreAccess::locked(store);
        const auto& records = locked.index.records;
        if (records.size() < COMPACTION_MIN_RECORDS) return;
        const auto tombstones = std::count_if(records.begin(), records.end(), [](const auto& item) {
            return item.second.record.deleted;
        });
        // Doubling avoids rounding: of 5 records, 2 tombstones are too few (4 < 5) and 3 are
        // enough.
        if (static_cast<std::size_t>(tombstones) * 2 < records.size()) return;
    }
    compact_memory_store(store);
}

std::uint64_t compact_memory_store(MemoryStore& store) {
    // Held until the file is replaced, so that no insert or update can slip in between the records
    // written and the index.
    auto locked = MemoryStoreAccess::locked(store);
    MemoryIndex& index = locked.index;
    if (index.degraded) {
        log()->error(
            "memory: refusing to compact -- the store could not be read at startup, so the "
            "in-memory index is empty and rewriting would ERASE the file");
        return 0;
    }
    // Ids are collected first, because extracting entries while walking the map would invalidate
    // the iterator in use.
    std::vector<std::string> tombstone_ids;
    for (const auto& [id, entry] : index.records)
        if (entry.record.deleted) tombstone_ids.push_back(id);
    // Without tombstones the file is not rewritten, even if it holds outdated lines of updated
    // records.
    if (tombstone_ids.empty()) return 0;

    const fs::path path = store.file();
    if (index.unreadable_lines > 0) {
        // The rewrite drops the lines that held no record: keep the file as it is first.
        const fs::path backup = backup_path(path, memory_unix_seconds(store.now()));
        std::error_code ec;
        // With copy_options::none an existing target is an error, so an earlier backup is not
        // overwritten.
        fs::copy_file(path, backup, fs::copy_options::none, ec);
        if (ec) {
            log()->error(
                "memory: not compacting -- {} holds {} unreadable line(s) and could not be "
                "copied to {} ({})",
                path.string(), index.unreadable_lines, backup.string(), ec.message());
            return 0;
        }
        log()->warn("memory: {} held {} unreadable line(s); the file was copied to {}",
                    path.string(), index.unreadable_lines, backup.string());
        // The copy now holds those lines, so a retry after a failed rewrite makes no second one.
        index.unreadable_lines = 0;
    }

    using Node = std::unordered_map<std::string, MemoryEntry>::node_type;
    // Whole map nodes are moved out rather than erased, so that a failed write can put them back
    // unchanged. live_bytes stays right either way, as tombstones count 0.
    std::vector<Node> removed;
    removed.reserve(tombstone_ids.size());
    for (const auto& id : tombstone_ids) removed.push_back(index.records.extract(id));
    // `recency` may still point at the extracted entries, which are destroyed when this function
    // returns after a successful write.
    index.recency_dirty = true;

    Result<void> written;
    {
        // Taken after the index lock, as in insert_memory. It keeps out the tombstone lines that
        // enforce_memory_limits appends without the index lock while the file is being replaced.
        std::lock_guard append_lock(MemoryStoreAccess::append_mutex(store));
        written = atomic_write_memory_store(path, index);
    }
    if (!written) {
        // The old file still has the tombstones, so the index takes them back and a later
        // compaction can try again.
        for (auto& node : removed) index.records.insert(std::move(node));
        return 0;
    }
    log()->info("[tarnwick-agent] memory compact: removed {} tombstone(s)", removed.size());
    return removed.size();
}

std::optional<std::string> insert_memory(MemoryStore& store, MemoryRecord record) {
    const std::uint64_t max_bytes = store.limits().max_bytes;
    // Capped by max_bytes too, so that the new record fits the byte limit alone and evicting the
    // others is enough to meet it.
    record.content =
        cut_memory_content(record.content, std::min(max_bytes, MEMORY_CONTENT_MAX_BYTES));
    retain_nonblank(record.tags);
    // The line and the id are taken before the record is moved into the index.
    const std::string line = memory_record_line(record);
    const std::string id = record.id;
    {
        // Indexed only once its line is in the file, so that what the queries find is what
        // the next start loads.
        auto locked = MemoryStoreAccess::locked(store);
        if (!MemoryStoreAccess::append(store, line)) return std::nullopt;
        // A record whose id is already present replaces the old one, just as the later line wins
        // on load.
        put_record(locked.index, std::move(record));
    }
    // Runs after the lock above is released, since both calls take it themselves. Sparing the id
    // matters when the record carries an old updated_at, which would make it the first victim.
    enforce_memory_limits(store, id);
    maybe_compact_memory(store);
    return id;
}

MemoryUpdateOutcome update_memory(MemoryStore& store, const std::string& id,
                                  const MemoryChanges& changes) {
    const std::uint64_t now = memory_unix_seconds(store.now());
    {
        // Held from the copy to the append and the write-back, so that two updates of one
        // record cannot lose each other's change and the file's last line for the id is the
        // version the index holds.
        auto locked = MemoryStoreAccess::locked(store);
        MemoryIndex& index = locked.index;
        const auto it = index.records.find(id);
        if (it == index.records.end()) return MemoryUpdateOutcome::NotFound;
        const std::uint64_t max_bytes = store.limits().max_bytes;
        // All changes go to a copy, so each early return below leaves the index as it was.
        MemoryRecord copy = it->second.record;
        if (changes.title) copy.title = *changes.title;
        if (changes.content)
            copy.content =
                cut_memory_content(*changes.content, std::min(max_bytes, MEMORY_CONTENT_MAX_BYTES));
        if (changes.tags) {
            copy.tags = *changes.tags;
            retain_nonblank(copy.tags);
        }
        if (changes.namespace_) copy.namespace_ = *changes.namespace_;
        // Setting this to false restores a tombstone with the content it kept, as long as no
        // compaction has dropped it.
        if (changes.deleted) copy.deleted = *changes.deleted;
        copy.updated_at = now;
        // A record that would be live and alone beyond the byte limit (a restore after the
        // limit was lowered) would be evicted at once: refuse instead of reporting success.
        if (live_length(copy) > max_bytes) return MemoryUpdateOutcome::OverByteLimit;
        // The change reaches the index only once its line is in the file.
        if (!MemoryStoreAccess::append(store, memory_record_line(copy)))
            return MemoryUpdateOutcome::NotPersisted;
        put_record(index, std::move(copy));
    }
    // Other records changed in the same second tie with this one, and the id would then decide who
    // is evicted; sparing it keeps the update just reported.
    enforce_memory_limits(store, id);
    maybe_compact_memory(store);
    return MemoryUpdateOutcome::Persisted;
}

}  // namespace tarnwick
