// The memory tools: definitions, argument reading and replies.
#include "plugins/memory/tools.h"

#include <algorithm>

#include <fmt/format.h>

#include "async/blocking.h"
#include "plugins/results.h"
#include "plugins/tool_call.h"
#include "text/sanitize.h"
#include "text/text.h"

namespace tarnwick {

namespace {

using nlohmann::json;

/// Most results of a search or a listing.
constexpr std::uint64_t MAX_RESULTS = 50;
// Used by memory_search when the call carries no usable limit. limit_arg returns this fallback as
// it is, without the cap, so a new value has to stay at or below MAX_RESULTS by itself.
constexpr std::uint64_t DEFAULT_SEARCH_LIMIT = 20;
constexpr std::uint64_t DEFAULT_LIST_LIMIT = 50;

// The error of memory_save when insert_memory returns no id; NOT_SAVED_HINT goes beside it under
// its own key.
constexpr std::string_view NOT_SAVED = "the record could not be written to disk; it was NOT saved";
constexpr std::string_view NOT_SAVED_HINT =
    "check free space and that the memory directory is writable";
// Sent for an edit that update_memory reports as not persisted. It says the entry is unchanged so
// that a client does not report the edit as saved.
constexpr std::string_view EDIT_NOT_WRITTEN =
    "the edit could not be written to disk; it was NOT applied and the entry is unchanged. "
    "Check the agent log for the write error before telling the user it was saved.";
constexpr std::string_view DELETE_NOT_WRITTEN =
    "the delete could not be written to disk; the record was NOT removed and is still there. "
    "Report this rather than telling the user it was removed.";
// The answer of search, list and export on a degraded store. An ordinary reply would show few or
// no records there and read as "nothing stored", which could lead a client to save duplicates.
constexpr std::string_view STORE_UNREADABLE =
    "the memory store could NOT be read at startup -- this is NOT an empty store. Its records "
    "are still on disk; they were simply not indexed. Check the agent log and fix the file "
    "before trusting any result, and do not re-save what may already be there.";

// Builds the schema of one argument. For example, property("array", "Optional discovery tags.")
// gives type "array", that description, and items of type "string".
json property(std::string_view type, std::string_view description = {}) {
    json p = json::object();
    p["type"] = type;
    // An omitted description leaves the key out altogether, as for title and content in
    // memory_update.
    if (!description.empty()) p["description"] = description;
    // Arrays are declared as lists of strings because string_list_arg drops elements of other
    // types.
    if (type == "array") p["items"] = json{{"type", "string"}};
    return p;
}

// Wraps the properties into an object schema. With nothing required the "required" key is left
// out, as for memory_list and memory_export. The schema only tells clients what to send; the reply
// functions check their required arguments themselves.
json schema(json properties, std::vector<std::string> required = {}) {
    json s = json::object();
    s["type"] = "object";
    s["properties"] = std::move(properties);
    if (!required.empty()) s["required"] = required;
    return s;
}

// The string elements of the array member `key`, when it is an array.
std::optional<std::vector<std::string>> string_list_arg(const json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return std::nullopt;
    // Elements that are not strings are skipped without an error: ["a", 3, "b"] gives "a" and "b".
    // An empty array, or one with no strings, gives an empty list rather than none, and
    // memory_update_reply relies on that difference.
    std::vector<std::string> out;
    for (const auto& element : *it)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

// Caps what the client asks for and falls back when non_negative_int_arg gives nothing: 200
// becomes 50, 10 stays 10, and 0 stays 0 instead of turning into the default.
std::uint64_t limit_arg(const json& args, std::uint64_t fallback) {
    const auto n = non_negative_int_arg(args, "limit");
    return n ? std::min(*n, MAX_RESULTS) : fallback;
}

// The id of an update or a delete: a non-empty string, as sent.
std::optional<std::string> id_arg(const json& args) {
    // Only the empty string is refused here. The id is neither trimmed nor sanitized, so it
    // reaches update_memory exactly as the client wrote it, and the replies echo the same text.
    auto id = str_arg(args, "id");
    if (!id || id->empty()) return std::nullopt;
    return id;
}

json results_reply(const std::vector<MemoryRecord>& records) {
    // Starting from json::array() makes a search without hits answer "results": [] instead of
    // null.
    json results = json::array();
    for (const auto& record : records) results.push_back(memory_record_json(record));
    return json{{"ok", true}, {"results", std::move(results)}};
}

// Built for each call because the message quotes the limit the store has at that moment. Only
// memory_update_reply uses it; a delete that meets the same outcome answers with
// DELETE_NOT_WRITTEN.
json over_limit_reply(const MemoryStore& store) {
    return tool_error_owned(fmt::format(
        "the entry's content is larger than the memory store's byte limit ({} bytes), so it "
        "cannot stay live; nothing was changed. Send a shorter content with the update, or "
        "raise the limit.",
        store.limits().max_bytes));
}

using SyncReply = json (*)(MemoryStore&, const json&);

/// What a tool does with the store: a call that appends to it is answered with what it did,
/// never cut off by a cancellation once it has begun.
enum class StoreUse { Reads, Changes };

// Turns a plain reply function into an asynchronous tool route. The handler holds its own
// shared_ptr, so the store lives at least as long as the route. A tool that appends to the store
// has to pass StoreUse::Changes, since the default leaves its handler unwrapped.
ToolRoute route(const std::shared_ptr<MemoryStore>& store, std::string name,
                std::string description, json input_schema, SyncReply reply,
                StoreUse use = StoreUse::Reads) {
    // The cancellation token is ignored here. The coroutine reads store and reply from the closure
    // when it first runs, not when it is created, so the handler object must still exist at that
    // point.
    ToolHandler handler = [store, reply](json args,
                                         CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        // The store reads and appends its file: the call runs on the blocking pool.
        auto work = [store, reply, args = std::move(args)] { return reply(*store, args); };
        // The work owns copies of the store pointer and the function and has the arguments moved
        // into it, so nothing on the pool thread refers back to this coroutine's locals.
        json answer = co_await run_blocking(std::move(work));
        // A refusal such as "title is required" also leaves as an ordinary JSON value, with the
        // failure told inside it; this handler builds no CommandError.
        co_return answer;
    };
    // Wrapped before the route is handed out, so each call of a changing tool goes through
    // changing_handler.
    if (use == StoreUse::Changes) handler = changing_handler(std::move(handler));
    return ToolRoute{std::move(name), std::move(description), std::move(input_schema),
                     std::move(handler)};
}

}  // namespace

// One counter for the whole process, shared by all stores in it. It starts at 0 again in each
// process, so the number alone does not identify an entry; mint_memory_id is given the time as
// well.
std::atomic<std::uint64_t>& memory_save_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// Checks the two required texts, fills a record, sanitizes its texts and hands it to
// insert_memory. The reply carries the id that insert_memory returns, and only when there is one.
json memory_save_reply(MemoryStore& store, const json& args) {
    const std::string title = str_arg(args, "title").value_or("");
    const std::string content = str_arg(args, "content").value_or("");
    // A missing title was turned into "" above, so missing and blank titles end in the same error.
    // Both checks come before the counter is touched, so a refused save uses up no number.
    if (is_blank(title)) return tool_error("title is required");
    if (is_blank(content)) return tool_error("content is required");

    MemoryRecord record;
    record.tags = string_list_arg(args, "tags").value_or(std::vector<std::string>{});
    // The default applies only when str_arg gives no value.
    record.namespace_ = str_arg(args, "namespace").value_or("shared");
    record.run_id = trim_clip_200(str_arg(args, "run_id"));
    // One clock reading feeds both times, so a new entry starts with created_at equal to
    // updated_at.
    record.created_at = record.updated_at = memory_unix_seconds(store.now());
    // fetch_add returns the value before the increment, so the first save of a process uses 0.
    // Being atomic, it gives saves running at once on the blocking pool different numbers. The
    // number is spent even when the insert then fails.
    record.id = mint_memory_id(store.now(), memory_save_counter().fetch_add(1));
    // Sanitizing happens before insert_memory, so the raw title, content, tags and namespace never
    // reach the store. The tool's description promises clients this redaction.
    record.title = sanitize_memory_text(title);
    record.content = sanitize_memory_text(content);
    for (auto& tag : record.tags) tag = sanitize_memory_text(tag);
    record.namespace_ = sanitize_memory_text(record.namespace_);
    record.source = "unknown";

    // The record is moved away here; code below must use the returned id and not read the record
    // again.
    const auto id = insert_memory(store, std::move(record));
    if (!id) {
        json reply = tool_error(NOT_SAVED);
        reply["hint"] = NOT_SAVED_HINT;
        return reply;
    }
    return json{{"ok", true}, {"id", *id}};
}

// Arguments are checked before the state of the store, so a blank query is reported as such even
// when the store could not be read. The namespace and tag stay unset when not sent, which leaves
// the search unfiltered by them.
json memory_search_reply(MemoryStore& store, const json& args) {
    const std::string query = str_arg(args, "query").value_or("");
    if (is_blank(query)) return tool_error("query is required");
    MemoryQuery q;
    q.text = query;
    q.namespace_ = str_arg(args, "namespace");
    q.tag = str_arg(args, "tag");
    q.limit = limit_arg(args, DEFAULT_SEARCH_LIMIT);
    // Must come before the search: without it an unreadable store would answer ok with whatever
    // little was indexed.
    if (memory_store_degraded(store)) return tool_error(STORE_UNREADABLE);
    return results_reply(search_memories(store, q));
}

json memory_list_reply(MemoryStore& store, const json& args) {
    const auto namespace_ = str_arg(args, "namespace");
    const auto tag = str_arg(args, "tag");
    // The fallback equals the cap, so the argument can only shorten a listing: 10 gives 10, while
    // 500 and no limit both give 50.
    const std::uint64_t limit = limit_arg(args, DEFAULT_LIST_LIMIT);
    const bool include_deleted = bool_arg(args, "include_deleted").value_or(false);
    if (memory_store_degraded(store)) return tool_error(STORE_UNREADABLE);
    return results_reply(list_memories(store, namespace_, tag, limit, include_deleted));
}

// Collects only the fields that were sent into MemoryChanges and lets update_memory apply them. An
// unset member means "leave as it is", so a field must not be filled with a default here.
json memory_update_reply(MemoryStore& store, const json& args) {
    const auto id = id_arg(args);
    if (!id) return tool_error("id is required");
    MemoryChanges changes;
    if (auto title = str_arg(args, "title")) {
        // The blank test runs on the sanitized title. A blank one is left out of the changes and
        // is no error: title "  " with content "new" changes the content alone.
        std::string clean = sanitize_memory_text(*title);
        if (!is_blank(clean)) changes.title = std::move(clean);
    }
    if (auto content = str_arg(args, "content")) changes.content = sanitize_memory_text(*content);
    // An empty array still sets changes.tags, to an empty list, while a missing or non-array value
    // leaves it unset.
    if (auto tags = string_list_arg(args, "tags")) {
        for (auto& tag : *tags) tag = sanitize_memory_text(tag);
        changes.tags = std::move(*tags);
    }
    if (auto ns = str_arg(args, "namespace")) changes.namespace_ = sanitize_memory_text(*ns);
    // Three states matter: true soft-deletes, false restores, and none leaves the flag alone. A
    // value_or(false) here would restore deleted entries on any edit.
    changes.deleted = bool_arg(args, "deleted");

    switch (update_memory(store, *id, changes)) {
        case MemoryUpdateOutcome::NotFound:
            return tool_error_owned("unknown id: " + *id);
        case MemoryUpdateOutcome::Persisted:
            return json{{"ok", true}, {"id", *id}};
        case MemoryUpdateOutcome::NotPersisted:
            return tool_error(EDIT_NOT_WRITTEN);
        case MemoryUpdateOutcome::OverByteLimit:
            return over_limit_reply(store);
    }
    // Each case above returns, so this is reached only by a value outside them. It then reports
    // the edit as not written rather than claiming success.
    return tool_error(EDIT_NOT_WRITTEN);
}

// A delete is an update that sets one flag, so it shares the id check and the outcomes of
// memory_update_reply.
json memory_delete_reply(MemoryStore& store, const json& args) {
    const auto id = id_arg(args);
    if (!id) return tool_error("id is required");
    MemoryChanges changes;
    // The other members stay unset, which keeps title, content and tags for a later restore with
    // deleted=false.
    changes.deleted = true;
    switch (update_memory(store, *id, changes)) {
        case MemoryUpdateOutcome::NotFound:
            return tool_error_owned("unknown id: " + *id);
        case MemoryUpdateOutcome::Persisted:
            return json{{"deleted", true}, {"id", *id}, {"ok", true}};
        // Both outcomes mean the record is still there, so they leave the switch for the same
        // reply.
        case MemoryUpdateOutcome::NotPersisted:
        case MemoryUpdateOutcome::OverByteLimit:
            break;
    }
    return tool_error(DELETE_NOT_WRITTEN);
}

json memory_export_reply(MemoryStore& store, const json& args) {
    const auto namespace_ = str_arg(args, "namespace");
    if (memory_store_degraded(store)) return tool_error(STORE_UNREADABLE);
    std::string text = export_memories(store, namespace_);
    // Counts newlines, then adds one for a last line without its own: "a\nb" gives 1 + 1 = 2,
    // "a\nb\n" gives 2, and an empty export gives 0.
    std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++lines;
    // The text is moved into the reply here, so the lines have to be counted beforehand.
    return json{{"export", std::move(text)}, {"lines", lines}, {"ok", true}};
}

std::vector<ToolRoute> MemoryPlugin::tool_router() const {
    return memory_tool_router(store_);
}

// Pairs each tool's name, description and schema with its reply function. The property names must
// match the keys those functions read, and the limits told in the texts (default 20, max 50) are
// typed by hand, so they have to change together with the constants.
std::vector<ToolRoute> memory_tool_router(const std::shared_ptr<MemoryStore>& store) {
    std::vector<ToolRoute> routes;
    routes.push_back(route(
        store, "memory_save",
        "Save a knowledge entry to the device-local memory store, shared across all AI clients "
        "and sessions on this device. Title is required and should be a short unique summary; "
        "content is the knowledge body (sanitized: credential-shaped values are redacted); tags "
        "help later discovery; namespace defaults to 'shared'. Returns the new entry id. Pass "
        "the id run_begin gave you as run_id so this entry is attributable to the execution "
        "that learned it; omit it (never send a placeholder) when you are not working inside a "
        "declared run.",
        schema({{"title", property("string", "Short unique summary (required).")},
                {"content",
                 property("string", "Knowledge body. Credential-shaped values are redacted.")},
                {"tags", property("array", "Optional discovery tags.")},
                {"namespace", property("string", "Optional namespace; default 'shared'.")},
                {"run_id",
                 property("string",
                          "Optional: the id returned by run_begin, naming the execution that "
                          "produced this knowledge. It is what joins what you saved to what you "
                          "ran, so pass the id back verbatim when you save mid-run. Omit the "
                          "parameter if you did not declare a run.")}},
               {"title", "content"}),
        memory_save_reply, StoreUse::Changes));
    // Keeps the default StoreUse::Reads, as memory_list and memory_export do, because these tools
    // only query the store.
    routes.push_back(route(
        store, "memory_search",
        "Search the device-local memory store (shared across clients/sessions) by "
        "case-insensitive substring over title, content, and tags. Returns entries newest-first "
        "with content truncated to a 4KB snippet. Use before starting work to recall prior "
        "knowledge, and after work to confirm what was stored.",
        schema({{"query", property("string", "Search text (required).")},
                {"namespace", property("string", "Optional namespace filter.")},
                {"tag", property("string",
                                 "Optional exact tag filter (case-insensitive). Without it, a "
                                 "tag the caller sends is IGNORED and the unfiltered results "
                                 "look filtered.")},
                {"limit", property("integer", "Max results (default 20, max 50).")}},
               {"query"}),
        memory_search_reply));
    routes.push_back(route(
        store, "memory_list",
        "List memory entries (newest-first), optionally filtered by namespace and tag. Use to "
        "enumerate what is stored on this device.",
        schema({{"namespace", property("string", "Optional namespace filter.")},
                {"tag", property("string", "Optional tag filter.")},
                {"limit", property("integer", "Max results (default 50).")},
                {"include_deleted",
                 property("boolean", "Include soft-deleted entries (default false).")}}),
        memory_list_reply));
    // Only the id is required, since any subset of the other fields makes a valid edit.
    routes.push_back(route(
        store, "memory_update",
        "Update an existing memory entry (by id). Provide any subset of "
        "title/content/tags/namespace; set deleted=false to restore a soft-deleted entry. "
        "Returns success or an error when the id is unknown.",
        schema({{"id", property("string", "Entry id (required).")},
                {"title", property("string")},
                {"content", property("string")},
                {"tags", property("array")},
                {"namespace", property("string")},
                {"deleted", property("boolean", "Set true to soft-delete; false to restore.")}},
               {"id"}),
        memory_update_reply, StoreUse::Changes));
    // Marked as changing although nothing is erased: the soft delete is itself written to disk.
    routes.push_back(route(
        store, "memory_delete",
        "Soft-delete a memory entry by id (it stays recoverable via memory_update deleted=false "
        "until compaction). Returns success or an error when the id is unknown.",
        schema({{"id", property("string", "Entry id (required).")}}, {"id"}), memory_delete_reply,
        StoreUse::Changes));
    routes.push_back(route(
        store, "memory_export",
        "Export all memory entries (including soft-deleted, flagged) as JSONL text \u2014 for "
        "backup, migration, or human review. Optionally scoped to a namespace.",
        schema({{"namespace", property("string", "Optional namespace filter.")}}),
        memory_export_reply));
    return routes;
}

}  // namespace tarnwick
