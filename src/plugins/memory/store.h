// The memory store: the device-local knowledge base behind the memory tools. Records live in
// an in-memory index and every change is appended as one line to memory.jsonl in the memory
// folder; the file is read back at start (the last line of each id wins), kept within the
// entry, byte and retention limits by tombstones, and rewritten without the tombstones by
// compaction. An unreadable file makes a degraded store that never replaces it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "command-core/config.h"

namespace tarnwick {

/// One knowledge record. Times are Unix seconds.
struct MemoryRecord {
    std::string id;
    std::string title;
    std::string content;
    std::vector<std::string> tags;
    /// The record's `namespace`.
    std::string namespace_ = "shared";
    std::string source = "unknown";
    std::optional<std::string> run_id;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    bool deleted = false;

    bool operator==(const MemoryRecord&) const = default;
};

inline constexpr std::uint64_t DEFAULT_MEMORY_MAX_ENTRIES = 10'000;
inline constexpr std::uint64_t DEFAULT_MEMORY_MAX_BYTES = 64ull * 1024 * 1024;
/// Largest content a save or an update stores, in bytes.
inline constexpr std::uint64_t MEMORY_CONTENT_MAX_BYTES = 32'768;
/// Longest retention that counts, in days.
inline constexpr std::uint64_t MEMORY_RETENTION_MAX_DAYS = 36'500;
/// Content bytes a search result keeps.
inline constexpr std::size_t MEMORY_SNIPPET_MAX_BYTES = 4096;
/// An export keeps its record lines below this many bytes.
inline constexpr std::size_t MEMORY_EXPORT_MAX_BYTES = 4 * 1024 * 1024;
/// The first line of memory.jsonl.
inline constexpr std::string_view MEMORY_FILE_HEADER = R"({"type":"memory","version":1})";
inline constexpr std::string_view MEMORY_FILE_NAME = "memory.jsonl";

/// The store's limits; `max_entries` and `max_bytes` are at least 1, `retention_days` when
/// present at least 1.
struct MemoryLimits {
    std::uint64_t max_entries = DEFAULT_MEMORY_MAX_ENTRIES;
    std::uint64_t max_bytes = DEFAULT_MEMORY_MAX_BYTES;
    std::optional<std::uint64_t> retention_days;

    bool operator==(const MemoryLimits&) const = default;
};

/// The wall clock of the store and its tools, injectable for tests.
using MemoryClock = std::function<std::chrono::system_clock::time_point()>;

/// One record of the index with its search text, made on first use.
struct MemoryEntry {
    MemoryRecord record;
    /// The lower-cased title, content and tags, and each lower-cased tag; valid when
    /// `folded_ready` is set, cleared by every change of those fields.
    std::string folded;
    std::vector<std::string> folded_tags;
    bool folded_ready = false;
};

/// The mutex-guarded state of the store.
struct MemoryIndex {
    std::unordered_map<std::string, MemoryEntry> records;
    /// Every entry of `records` in recency order; valid while `recency_dirty` is clear.
    std::vector<MemoryEntry*> recency;
    bool recency_dirty = true;
    /// Content bytes of the live records.
    std::uint64_t live_bytes = 0;
    /// Set at open when the file exists but cannot be read; never cleared.
    bool degraded = false;
    /// Lines of the file read at open that held no record; a compaction first keeps a copy
    /// of the file while this is not 0.
    std::uint64_t unreadable_lines = 0;
};

/// The one memory store of the process, shared by the memory tools and the web API.
class MemoryStore {
  public:
    MemoryStore(std::filesystem::path dir, MemoryLimits limits, MemoryClock clock);
    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;

    /// The memory folder.
    const std::filesystem::path& dir() const { return dir_; }
    /// memory.jsonl in the memory folder.
    std::filesystem::path file() const { return dir_ / MEMORY_FILE_NAME; }
    /// The current time from the store's clock.
    std::chrono::system_clock::time_point now() const { return clock_(); }

    /// A copy of the limits, taken under their read lock.
    MemoryLimits limits() const;
    /// Replaces the limits under their write lock; the caller then runs
    /// enforce_memory_limits.
    void set_limits(const MemoryLimits& limits);

  private:
    friend struct MemoryStoreAccess;

    std::filesystem::path dir_;
    MemoryClock clock_;
    mutable std::shared_mutex limits_mutex_;
    MemoryLimits limits_;
    mutable std::mutex index_mutex_;
    // Guarded by index_mutex_, also for readers of a const store.
    mutable MemoryIndex index_;
    // Keeps concurrent lines from mixing in the file; taken after the index mutex.
    std::mutex append_mutex_;
};

/// The limits of the configuration's `memory` section: each value when set and not 0, else
/// 10000 entries, 64 MiB and no expiry.
MemoryLimits memory_limits_from_config(const MemoryConfig& config);

/// Opens the store of `dir`: creates the folder, reads memory.jsonl (a missing file is an
/// empty store, an unreadable one a degraded store), applies the limits and compacts. Never
/// fails.
std::shared_ptr<MemoryStore> open_memory_store(
    const std::filesystem::path& dir, const MemoryLimits& limits,
    MemoryClock clock = [] { return std::chrono::system_clock::now(); });

/// Number of live records.
std::uint64_t memory_live_count(const MemoryStore& store);
/// Content bytes of the live records.
std::uint64_t memory_live_bytes(const MemoryStore& store);
/// Whether memory.jsonl could not be read at open.
bool memory_store_degraded(const MemoryStore& store);

/// Appends `line` and a line feed to memory.jsonl in `dir` (the header first into an empty
/// file, a line feed first after a torn last line). False, with an error logged, when the
/// line could not be written.
bool append_memory_lines(const std::filesystem::path& dir, std::string_view line);

/// The record's line in memory.jsonl: compact JSON in field order, `run_id` left out when
/// absent.
std::string memory_record_line(const MemoryRecord& record);

/// A record as a JSON object value (members in byte order of their names), as the tools
/// answer with it.
nlohmann::json memory_record_json(const MemoryRecord& record);

/// The record of one line of memory.jsonl; none when the line is no record (not JSON, a
/// required member missing, a member repeated, a value of the wrong type).
std::optional<MemoryRecord> parse_memory_record_line(std::string_view line);

/// Whether a line of memory.jsonl is a header line.
bool is_memory_header_line(std::string_view line);

/// A new record id from a clock reading and a counter value:
/// "m-<seconds>-<nanoseconds, 9 digits>-<counter mod 1000000, 6 digits>".
std::string mint_memory_id(std::chrono::system_clock::time_point now, std::uint64_t counter);

/// Unix seconds of `t`; 0 before 1970.
std::uint64_t memory_unix_seconds(std::chrono::system_clock::time_point t);

/// `content` cut to at most `cap` bytes on a character boundary, ending in "…" when cut and
/// `cap` is at least 4.
std::string cut_memory_content(std::string_view content, std::uint64_t cap);

/// Turns live records into tombstones until the count and byte limits hold and no live record
/// is older than the retention, `spared` excepted from the count and byte rules, and appends
/// the tombstones to the file; a record whose tombstone cannot be written stays live, as the
/// file has it.
void enforce_memory_limits(MemoryStore& store, const std::optional<std::string>& spared = {});

/// Compacts when at least 4 records are held and tombstones are at least half of them.
void maybe_compact_memory(MemoryStore& store);

/// Rewrites memory.jsonl with the header and the live records (oldest created first) and
/// drops the tombstones; refuses on a degraded store. Returns how many tombstones went.
std::uint64_t compact_memory_store(MemoryStore& store);

/// Stores a new record (content capped, blank tags dropped): appends its line and, once it is
/// written, indexes the record, applies the limits sparing it and maybe compacts. The id when
/// the line was written; none, with nothing changed, when it could not be.
std::optional<std::string> insert_memory(MemoryStore& store, MemoryRecord record);

/// The changes of one update; an absent member leaves its field as it is.
struct MemoryChanges {
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> namespace_;
    std::optional<bool> deleted;
};

enum class MemoryUpdateOutcome {
    NotFound,
    /// Changed, in the index and in the file.
    Persisted,
    /// The line could not be written: nothing changed.
    NotPersisted,
    /// Refused, nothing changed: the record would be live with more content than max_bytes.
    OverByteLimit,
};

/// Changes the record `id` (live or tombstone): appends its new state and, once that is
/// written, puts it into the index, holding the index lock from the copy to the write-back;
/// then applies the limits sparing it and maybe compacts.
MemoryUpdateOutcome update_memory(MemoryStore& store, const std::string& id,
                                  const MemoryChanges& changes);

/// A search.
struct MemoryQuery {
    std::string text;
    std::optional<std::string> namespace_;
    std::optional<std::string> tag;
    std::uint64_t limit = 0;
};

/// The words of a query: split at white space, lower-cased, empty ones dropped.
std::vector<std::string> query_words(std::string_view text);

/// Live records whose title, content and tags hold every word, newest change first, with the
/// content cut to a snippet.
std::vector<MemoryRecord> search_memories(MemoryStore& store, const MemoryQuery& query);

/// Records newest change first, tombstones only when `include_deleted`.
std::vector<MemoryRecord> list_memories(MemoryStore& store,
                                        const std::optional<std::string>& namespace_,
                                        const std::optional<std::string>& tag, std::uint64_t limit,
                                        bool include_deleted);

/// Every record (tombstones included) as JSON lines with its texts sanitized again, newest
/// change first, kept below 4 MiB with a closing line that counts the records left out.
std::string export_memories(MemoryStore& store, const std::optional<std::string>& namespace_);

}  // namespace tarnwick
