// The memory store's queries: word search with snippets, filtered listing and the export,
// all walking the index in recency order under the index lock.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "plugins/memory/store.h"
#include "plugins/memory/store_access.h"
#include "text/sanitize.h"
#include "text/text.h"

namespace tarnwick {

namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

// The lower-cased search text of an entry: title, content and the joined tags, each
// lower-cased on its own, separated by single spaces; made once per version of the record.
void ensure_folded(MemoryEntry& entry) {
    // Code that changes the record must clear this flag, or searches go on matching the old text.
    // The function writes to the entry, so it has to run under the index lock.
    if (entry.folded_ready) return;
    const MemoryRecord& r = entry.record;
    std::string tags;
    for (std::size_t i = 0; i < r.tags.size(); ++i) {
        if (i > 0) tags += ' ';
        tags += r.tags[i];
    }
    // Title "Build", content "Use Ninja" and tags "CI" and "Linux" give "build use ninja ci
    // linux".
    entry.folded = to_lower_unicode(r.title);
    entry.folded += ' ';
    entry.folded += to_lower_unicode(r.content);
    entry.folded += ' ';
    entry.folded += to_lower_unicode(tags);
    entry.folded_tags.clear();
    for (const auto& tag : r.tags) entry.folded_tags.push_back(to_lower_unicode(tag));
    // Set last, so that an exception on the way leaves the entry to be folded afresh next time.
    entry.folded_ready = true;
}

// Compares whole tags, not parts of them, and expects `folded_tag` in lower case already. Without
// a filter the entry is not folded at all.
bool has_tag(MemoryEntry& entry, const std::optional<std::string>& folded_tag) {
    if (!folded_tag) return true;
    ensure_folded(entry);
    return std::find(entry.folded_tags.begin(), entry.folded_tags.end(), *folded_tag) !=
           entry.folded_tags.end();
}

std::optional<std::string> folded(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return to_lower_unicode(*text);
}

// How common a byte is in text, roughly (English letter frequencies; higher is more common).
int byte_commonness(unsigned char c) {
    // The space scores 27, "e" 26 and "z" 1. Bytes not listed, such as digits, score 1, and those
    // of multi-byte characters 2.
    constexpr std::string_view BY_FREQUENCY = " etaoinsrhldcumfpgwybvkxjqz";
    const auto at = BY_FREQUENCY.find(static_cast<char>(c));
    if (at != std::string_view::npos) return static_cast<int>(BY_FREQUENCY.size() - at);
    return c >= 0x80 ? 2 : 1;
}

// A search word and the position of its least common byte, the byte the scan looks for.
struct Word {
    explicit Word(std::string w) : text(std::move(w)) {
        // Of equally rare bytes the first one wins. In "ninja" the "j" scores 3 and the others at
        // least 21, so the anchor is 3.
        for (std::size_t i = 1; i < text.size(); ++i)
            if (byte_commonness(static_cast<unsigned char>(text[i])) <
                byte_commonness(static_cast<unsigned char>(text[anchor])))
                anchor = i;
    }

    // Whether the word occurs in `haystack`: memchr finds each place of the anchor byte and
    // the word is compared around it.
    bool found_in(std::string_view haystack) const {
        // Keeps the unsigned subtraction below from wrapping.
        if (text.size() > haystack.size()) return false;
        const char* const begin = haystack.data();
        const std::size_t last_start = haystack.size() - text.size();
        std::size_t from = anchor;
        // The range searched holds just the anchor places at which the whole word fits, which
        // keeps the memcmp inside the haystack. For "ninja" in "use ninja", last_start is 4 and
        // the scan covers bytes 3 to 7; the "j" at 7 puts the word's start at 4, where it matches.
        while (from <= last_start + anchor) {
            const void* hit =
                std::memchr(begin + from, text[anchor], last_start + anchor + 1 - from);
            if (!hit) return false;
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
            if (std::memcmp(begin + at - anchor, text.data(), text.size()) == 0) return true;
            from = at + 1;
        }
        return false;
    }

    std::string text;
    std::size_t anchor = 0;
};

}  // namespace

std::vector<std::string> query_words(std::string_view text) {
    std::vector<std::string> words;
    for (const auto piece : split_unicode_whitespace(text)) {
        std::string word = to_lower_unicode(piece);
        // A Word needs at least one byte to serve as its anchor, so empty pieces must not get
        // through.
        if (!word.empty()) words.push_back(std::move(word));
    }
    return words;
}

std::vector<MemoryRecord> search_memories(MemoryStore& store, const MemoryQuery& query) {
    std::vector<MemoryRecord> results;
    // The loop tests the limit after adding a result, so a limit of 0 has to be handled here.
    if (query.limit == 0) return results;
    std::vector<Word> words;
    for (auto& w : query_words(query.text)) words.emplace_back(std::move(w));
    const auto tag = folded(query.tag);

    // Held until the function returns, because `recency` holds pointers to the index's entries and
    // the folding writes to them.
    auto locked = MemoryStoreAccess::locked(store);
    MemoryStoreAccess::rebuild_recency(locked.index);
    for (MemoryEntry* entry : locked.index.recency) {
        const MemoryRecord& r = entry->record;
        if (r.deleted) continue;
        if (query.namespace_ && r.namespace_ != *query.namespace_) continue;
        if (!has_tag(*entry, tag)) continue;
        ensure_folded(*entry);
        // Each word may match in a different field and inside a longer word, so "cat" finds
        // "concatenate". A query without words matches all entries that pass the filters.
        const bool match = std::all_of(words.begin(), words.end(),
                                       [&](const Word& w) { return w.found_in(entry->folded); });
        if (!match) continue;
        // Filled field by field so that long content is not copied whole just to be cut; a field
        // added to MemoryRecord must be added here too.
        MemoryRecord copy;
        copy.id = r.id;
        copy.title = r.title;
        if (r.content.size() > MEMORY_SNIPPET_MAX_BYTES) {
            // Leaves room for the three bytes of the ellipsis, so the snippet stays within the
            // maximum.
            copy.content = clip_utf8(r.content, MEMORY_SNIPPET_MAX_BYTES - ELLIPSIS.size());
            copy.content.append(ELLIPSIS);
        } else {
            copy.content = r.content;
        }
        copy.tags = r.tags;
        copy.namespace_ = r.namespace_;
        copy.source = r.source;
        copy.run_id = r.run_id;
        copy.created_at = r.created_at;
        copy.updated_at = r.updated_at;
        copy.deleted = r.deleted;
        results.push_back(std::move(copy));
        if (results.size() >= query.limit) break;
    }
    return results;
}

std::vector<MemoryRecord> list_memories(MemoryStore& store,
                                        const std::optional<std::string>& namespace_,
                                        const std::optional<std::string>& tag, std::uint64_t limit,
                                        bool include_deleted) {
    std::vector<MemoryRecord> results;
    if (limit == 0) return results;
    auto locked = MemoryStoreAccess::locked(store);
    MemoryStoreAccess::rebuild_recency(locked.index);
    const auto folded_tag = folded(tag);
    for (MemoryEntry* entry : locked.index.recency) {
        const MemoryRecord& r = entry->record;
        if (r.deleted && !include_deleted) continue;
        if (namespace_ && r.namespace_ != *namespace_) continue;
        if (!has_tag(*entry, folded_tag)) continue;
        // Unlike the search, this returns the full content rather than a snippet.
        results.push_back(r);
        if (results.size() >= limit) break;
    }
    return results;
}

std::string export_memories(MemoryStore& store, const std::optional<std::string>& namespace_) {
    std::string out;
    std::uint64_t omitted = 0;
    auto locked = MemoryStoreAccess::locked(store);
    MemoryStoreAccess::rebuild_recency(locked.index);
    for (const MemoryEntry* entry : locked.index.recency) {
        if (namespace_ && entry->record.namespace_ != *namespace_) continue;
        // The cleaning works on a copy, so the stored record keeps its text. Records marked
        // deleted are exported as well.
        MemoryRecord copy = entry->record;
        copy.title = sanitize_memory_text(copy.title);
        copy.content = sanitize_memory_text(copy.content);
        for (auto& tag : copy.tags) tag = sanitize_memory_text(tag);
        const std::string line = memory_record_line(copy);
        // The strict comparison leaves one byte for the line feed. A record that does not fit is
        // skipped and counted, but a shorter, older one may still go in, so gaps can occur before
        // the end.
        if (out.size() + line.size() < MEMORY_EXPORT_MAX_BYTES) {
            out += line;
            out += '\n';
        } else {
            ++omitted;
        }
    }
    // This closing line is not counted against the limit, so a truncated export can be longer than
    // MEMORY_EXPORT_MAX_BYTES by its length.
    if (omitted > 0)
        out += fmt::format(R"({{"truncated":true,"omitted_records":{},"limit_bytes":{}}})", omitted,
                           MEMORY_EXPORT_MAX_BYTES) +
               "\n";
    return out;
}

}  // namespace tarnwick
