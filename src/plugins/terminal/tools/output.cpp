// The output read-back tools and the diagnostic ring.
#include "plugins/terminal/tools/output.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "files/text_file.h"
#include "plugins/results.h"
#include "plugins/terminal/catalog.h"
#include "plugins/terminal/tools/ctx.h"
#include "text/base64.h"
#include "text/text.h"

namespace tarnwick::terminal {

namespace {

using nlohmann::json;

// A count argument: a JSON integer of 0 or more (0 counts as 1), else the default.
std::uint64_t count_arg(const json& args, std::string_view key, std::uint64_t fallback) {
    const auto value = non_negative_int_arg(args, key);
    if (!value) return fallback;
    // Without this floor a `limit` or `lines` of 0 would go on to the callers as it is. An
    // argument that is missing or not a usable number took the fallback above, so a bad value
    // gives the default and no error.
    return std::max<std::uint64_t>(*value, 1);
}

// The answer of terminal_read: the window's bytes cleaned (escapes removed, line ends
// normalised) or as text and base64; `spill_file` names the spill file of a window that
// reached below memory.
json read_result(const OutputWindow& window, bool clean, std::optional<std::string> spill_file) {
    json result = json::object();
    // Counts the bytes that have left memory, not bytes missing from this answer: it is set even
    // when the spill file supplied them. The key is left out while memory still holds the whole
    // stream.
    if (window.mem_start > 0) result["dropped"] = window.mem_start;
    result["end"] = window.end;
    if (!clean && !window.bytes.empty()) result["raw"] = base64_encode(window.bytes);
    if (spill_file) result["spill"] = std::move(*spill_file);
    result["start"] = window.start;
    // Offsets are byte positions, so a window can begin or end inside a multi-byte character. The
    // lossy text alone could not give those bytes back, which is why an unclean read carries `raw`
    // as well.
    result["text"] = clean ? strip_ansi(window.bytes) : utf8_lossy(window.bytes);
    return result;
}

// Stands in for read_result when a session has no buffer: an empty span at 0. `evicted` appears
// only when true, so a caller can tell output that is gone from output that has not come yet.
json empty_read(bool evicted) {
    json result = json::object();
    result["end"] = 0;
    if (evicted) result["evicted"] = true;
    result["start"] = 0;
    result["text"] = "";
    return result;
}

}  // namespace

// Joins two sources into one unbroken span. With 500 bytes in memory from offset 1000 and the end
// at 1500, `from` 400 takes 400 to 1000 from the spill file and then all of memory; `from` 1200
// leaves the file alone and takes the last 300 bytes of memory.
OutputWindow read_output_window(const std::filesystem::path& spill_folder,
                                std::string_view session_id, const OutputBuffer& buffer,
                                std::uint64_t from) {
    OutputWindow window;
    // One read returns at most the newest READ_MAX_BYTES of the requested window: the rest of
    // its head is skipped, and `start` above the asked offset says so.
    const std::uint64_t end = buffer.end();
    // Nothing lies past the end: a read from there returns nothing, from the end.
    from = std::min(from, end);
    // The test keeps the unsigned subtraction from wrapping round on a short stream. With an end
    // of 3,000,000 a `from` of 0 is raised to 1,951,424, while a `from` of 2,500,000 stays as it
    // is.
    if (end > READ_MAX_BYTES) from = std::max(from, end - READ_MAX_BYTES);
    window.start = from;
    if (from < buffer.mem_start) {
        SpillRead spill = read_session_spill(spill_folder, session_id, from, buffer.mem_start,
                                             buffer.spill_start);
        // The spilled part may start later than asked, but it must end exactly where memory
        // begins. For memory from 1000, 400 bytes from 600 fit; 300 bytes from 600 end at 900, and
        // joining them would give each following byte an offset 100 too low.
        if (spill.start + spill.bytes.size() == buffer.mem_start) {
            window.start = spill.start;
            window.bytes = std::move(spill.bytes);
        } else {
            // The spilled part does not reach memory (lost or never written): return memory
            // alone, so that `start` still says where the returned bytes sit.
            window.start = buffer.mem_start;
        }
    }
    // How much of memory lies before the window. It is 0 when spilled bytes come first, since all
    // of memory then follows them; the comparison also keeps the unsigned difference from
    // wrapping.
    const std::uint64_t skip =
        window.start > buffer.mem_start ? window.start - buffer.mem_start : 0;
    // A read from the very end skips all of memory and appends nothing. The clamp matters because
    // append throws when its start position is greater than the size of the source.
    const std::size_t index =
        static_cast<std::size_t>(std::min<std::uint64_t>(skip, buffer.bytes.size()));
    window.bytes.append(buffer.bytes, index);
    window.end = end;
    window.mem_start = buffer.mem_start;
    // Tested on the adjusted `from`, not on `window.start`. It is therefore true even when the
    // spilled part was unusable, and false when the size limit lifted a low offset into memory.
    window.below_memory = from < buffer.mem_start;
    return window;
}

// Counts line feeds backwards from the end. For "a\nb\nc\r\n" and 2 lines, the trailing line end
// is dropped, the second line feed found is the one after "a", and the result is "b\nc". Escapes
// are removed only after the cut, so a line made up of escapes alone still counts.
std::string screen_tail(std::string_view bytes, std::uint64_t lines) {
    // With 0 the counter below would never match, as it is raised before it is compared, and the
    // whole text would come back.
    lines = std::max<std::uint64_t>(lines, 1);
    std::size_t end = bytes.size();
    while (end > 0 && (bytes[end - 1] == '\r' || bytes[end - 1] == '\n')) --end;
    std::size_t start = 0;
    std::uint64_t seen = 0;
    // The index is lowered inside the condition, so the loop visits index 0 and stops there
    // without an unsigned wrap; empty input never enters it. If there are too few line feeds,
    // `start` stays 0 and the whole text is shown.
    for (std::size_t i = end; i-- > 0;) {
        if (bytes[i] == '\n' && ++seen == lines) {
            start = i + 1;
            break;
        }
    }
    return strip_ansi(bytes.substr(start, end - start));
}

void diag_ring_push(DiagRing& ring, std::string line) {
    ring.lines.push_back(std::move(line));
    while (ring.lines.size() > DIAG_RING_CAP) ring.lines.pop_front();
}

ToolRoute terminal_read_route(const TerminalToolContext& context) {
    // The handler holds its own copies of the context's handles, so it does not depend on
    // `context` after this function returns. The coroutine reads these captures through the
    // handler object, which must therefore stay alive until the coroutine has finished.
    ToolHandler handler = [output = context.output, sessions = context.sessions,
                           pre_restart = context.pre_restart](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto id = required_str_arg(args, "session_id");
        if (!id) co_return std::unexpected(id.error());
        const auto offset = non_negative_int_arg(args, "offset");
        // Presence is checked apart from the value. A present `offset` that gives no number still
        // reads from the cursor, but like any explicit offset it leaves the cursor where it was.
        const bool offset_given = args.is_object() && args.contains("offset");
        const bool clean = bool_arg(args, "clean").value_or(true);

        // Only the bytes are copied under the lock; they become text after it.
        std::optional<OutputWindow> window;
        std::optional<std::string> spill_file;
        {
            // Lookup, copy and cursor move are one step under this lock, so two plain reads at
            // once cannot return the same new bytes. `buffer` points into the maps and must not be
            // used after the block, and nothing in the block may suspend while the lock is held.
            std::lock_guard lock(output->mutex);
            auto& state = output->state;
            OutputBuffer* buffer = nullptr;
            bool live = false;
            if (auto it = state.live.find(*id); it != state.live.end()) {
                buffer = &it->second;
                live = true;
            } else if (auto closed = state.history.find(*id); closed != state.history.end()) {
                buffer = &closed->second.buffer;
            }
            if (buffer) {
                window = read_output_window(state.spill_folder, *id, *buffer,
                                            offset.value_or(buffer->cursor));
                // A closed session's cursor stays, so it reads the same bytes every time.
                if (live && !offset_given) buffer->cursor = window->end;
                if (window->below_memory) {
                    const auto path = session_spill_path(state.spill_folder, *id);
                    spill_file = path ? path->string() : std::string();
                }
            }
        }
        if (window) co_return read_result(*window, clean, std::move(spill_file));
        // An open session that has printed nothing yet reads empty, one of this run whose
        // output has left the history reads as evicted; any other id is unknown.
        if (sessions.has_session(*id)) co_return empty_read(false);
        if (sessions.session_end(*id)) co_return empty_read(true);
        co_return std::unexpected(session_not_found_message(sessions, *pre_restart, *id));
    };
    // The limits and defaults in these descriptions are plain text, not built from the constants.
    // A change to READ_MAX_BYTES needs the wording changed here too.
    return ToolRoute{
        "terminal_read",
        "Read buffered output from a terminal session. Non-destructive: uses a cursor so "
        "repeating the call without `offset` returns only new output since last read. `offset` "
        "is an ABSOLUTE byte offset into the session's byte stream; the response's "
        "`start`/`end` are the absolute span actually returned. A single read returns AT MOST 1 "
        "MiB: for a session that has produced more, the oldest bytes in the requested window "
        "are not returned, and `start` will be GREATER than the `offset` you asked for — that "
        "gap is the only signal, and it cannot be retrieved by any offset, so treat a `start` "
        "above your `offset` as the head being unavailable. Reads work on closed sessions "
        "(retained history). ANSI escapes are stripped and line endings normalized by default "
        "(AI-readable); pass `clean: false` for raw bytes.",
        object_schema(
            {
                {"session_id", schema_property("string")},
                {"offset", schema_property("integer",
                                           "ABSOLUTE byte offset to start reading "
                                           "from. 0 = beginning. Default = last "
                                           "cursor position.")},
                {"clean",
                 schema_property("boolean",
                                 "Strip ANSI escapes and normalize \\r\\n → \\n. Default true "
                                 "(round-54: the MCP text path must be printable text; the "
                                 "panel uses its own raw SSE stream).")},
            },
            {"session_id"}),
        std::move(handler)};
}

// Looks only at the bytes in memory, never at the spill file, and leaves the read cursor alone. A
// caller can look at the screen between two terminal_read calls without losing output from the
// second.
ToolRoute terminal_screen_route(const TerminalToolContext& context) {
    ToolHandler handler = [output = context.output, sessions = context.sessions,
                           pre_restart = context.pre_restart](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto id = required_str_arg(args, "session_id");
        if (!id) co_return std::unexpected(id.error());
        const std::uint64_t lines = count_arg(args, "lines", SCREEN_DEFAULT_LINES);
        json result = json::object();
        {
            std::lock_guard lock(output->mutex);
            if (const OutputBuffer* buffer = output->state.find_buffer(*id)) {
                if (buffer->mem_start > 0) result["dropped"] = buffer->mem_start;
                result["screen"] = screen_tail(buffer->bytes, lines);
                co_return result;
            }
        }
        // Without a buffer: an open session that has printed nothing yet, or one of this run
        // whose output has left the history, shows an empty screen; any other id is unknown.
        if (!sessions.has_session(*id) && !sessions.session_end(*id))
            co_return std::unexpected(session_not_found_message(sessions, *pre_restart, *id));
        result["screen"] = "";
        co_return result;
    };
    return ToolRoute{
        "terminal_screen",
        "Get the current on-screen text of a terminal session — the tail of the output buffer "
        "(ANSI-stripped), for AI readability. Returns up to `lines` lines (default 60).",
        object_schema(
            {
                {"session_id", schema_property("string")},
                {"lines", schema_property("integer", "Number of lines from the tail. Default 60.")},
            },
            {"session_id"}),
        std::move(handler)};
}

ToolRoute terminal_history_route(const TerminalToolContext& context) {
    ToolHandler handler = [output = context.output, sessions = context.sessions](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        const std::uint64_t limit = count_arg(args, "limit", HISTORY_DEFAULT_LIMIT);
        // Taken before the output lock, so the session manager is not called while that lock is
        // held.
        const auto live_sessions = sessions.list_sessions();

        json entries = json::array();
        std::lock_guard lock(output->mutex);
        const auto& state = output->state;
        for (const auto& info : live_sessions) {
            json entry = json::object();
            const auto buffer = state.live.find(info.id);
            // A listed session without a buffer, such as one that has printed nothing, counts as 0
            // bytes. Otherwise this is the end offset of the stream, which includes bytes no
            // longer in memory.
            entry["bytes"] = buffer == state.live.end() ? 0 : buffer->second.end();
            entry["id"] = info.id;
            entry["kind"] = info.kind;
            entry["label"] = info.label;
            entry["status"] = "live";
            entries.push_back(std::move(entry));
        }
        // Pointers spare a copy of every retained buffer just for sorting. They point into
        // `state.history`, so the lock has to stay held until the last entry is built.
        std::vector<const std::pair<const std::string, ClosedOutput>*> closed;
        for (const auto& item : state.history) closed.push_back(&item);
        std::stable_sort(closed.begin(), closed.end(), [](const auto* a, const auto* b) {
            if (a->second.closed_at != b->second.closed_at)
                return a->second.closed_at > b->second.closed_at;
            // Breaks ties between sessions with the same `closed_at`: of orders 5 and 7, 7 is
            // listed first.
            return a->second.order > b->second.order;
        });
        for (const auto* item : closed) {
            // The live entries already in the array count towards the limit. With a limit of 20, 3
            // live sessions leave room for 17 closed ones; 25 live sessions are all listed and no
            // closed one follows.
            if (entries.size() >= limit) break;
            const ClosedOutput& c = item->second;
            json entry = json::object();
            entry["bytes"] = c.buffer.end();
            entry["closed_at"] = c.closed_at;
            // An unknown exit code is written as null, so closed entries always have the key; live
            // entries never do.
            entry["exit_code"] = c.exit_code ? json(*c.exit_code) : json(nullptr);
            entry["id"] = item->first;
            entry["kind"] = c.kind;
            entry["label"] = c.label;
            entry["status"] = "closed";
            entries.push_back(std::move(entry));
        }
        co_return entries;
    };
    return ToolRoute{
        "terminal_history",
        "List ALL terminal sessions, including closed ones retained in history. Each entry: {id, "
        "kind, label, status: 'live'|'closed', bytes, closed_at? (unix seconds), exit_code? "
        "(natural shell exit code)}. Closed entries sorted newest-first.",
        object_schema({{"limit", schema_property("integer",
                                                 "Max entries to return (default 20; "
                                                 "live sessions are always "
                                                 "included).")}}),
        std::move(handler)};
}

ToolRoute terminal_diag_write_route(const TerminalToolContext& context) {
    ToolHandler handler = [diag = context.diag](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto line = required_str_arg(args, "line");
        if (!line) co_return std::unexpected(line.error());
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
        std::lock_guard lock(diag->mutex);
        // An entry reads like "1700000000 panel opened", with "?" in place of the seconds if the
        // clock stands before the epoch. Only the caller's text is clipped, so the stored entry
        // can be longer than DIAG_LINE_MAX_BYTES by the prefix.
        diag_ring_push(*diag, fmt::format("{} {}", seconds < 0 ? "?" : std::to_string(seconds),
                                          clip_utf8(*line, DIAG_LINE_MAX_BYTES)));
        co_return json("ok");
    };
    return ToolRoute{
        "terminal_diag_write",
        "POST a diagnostic line from the terminal panel (poll results, adopt events, SSE status, "
        "errors). Stored in a process-lifetime ring buffer (cap 200), read via terminal_diag_read.",
        object_schema({{"line", schema_property("string")}}, {"line"}), std::move(handler)};
}

ToolRoute terminal_diag_read_route(const TerminalToolContext& context) {
    ToolHandler handler = [diag = context.diag](
                              json, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        json entries = json::array();
        {
            std::lock_guard lock(diag->mutex);
            // Lines are added at the back of the ring, so front to back is oldest to newest. They
            // are copied, not taken out, and a repeated read returns them again until newer lines
            // push them out.
            for (const auto& line : diag->lines) entries.push_back(line);
        }
        json result = json::object();
        result["entries"] = std::move(entries);
        co_return result;
    };
    return ToolRoute{"terminal_diag_read",
                     "Read the panel diagnostic ring buffer (newest last). Returns {entries: "
                     "[...]}.",
                     object_schema(json::object()), std::move(handler)};
}

}  // namespace tarnwick::terminal
