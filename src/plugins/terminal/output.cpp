// The terminal output store: per-session buffers addressed by absolute byte offsets, the
// spill files that take what leaves memory, the closed-session history, and the drainer
// task that feeds them from a session's output channel.
//
// The spill folder lies in the shared temporary folder under a random name made fresh at each
// start, so every spill operation first makes sure that it is the agent's own and that no
// folder on the way lets another account replace it, holds it open, and creates, opens,
// renames and deletes spill files by name through that handle, exclusively and without
// following links: another account can neither take the folder's name first, lead a write or
// a deletion elsewhere, nor slip its own file in.
//
// Offsets never shift. Whenever a spill write or a front cut fails, the spill file is
// discarded and started again at the memory start, so the lost range shows as a gap in
// later reads (a returned start above the requested offset) instead of other bytes under
// the wrong offsets.
#include "plugins/terminal/output.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "async/bounded_channel_asio.h"
#include "doors/fresh_temp_folder.h"
#include "files/filelog.h"
#include "files/logging.h"
#include "files/text_file.h"
#include "platform/file.h"
#include "platform/held_folder.h"
#include "platform/memory.h"
#include "platform/temp_folder.h"
#include "platform/tree_removal.h"

namespace tarnwick::terminal {

namespace {

namespace fs = std::filesystem;

/// Longest session id that admits a spill file.
constexpr std::size_t SPILL_ID_MAX_CHARS = 64;
/// Spill files are read in pieces of this size: a failing read keeps what came before it,
/// and a front cut holds one piece in memory.
constexpr std::size_t SPILL_READ_PIECE = 65'536;
/// Most bytes the drainer takes from the output channel in one turn.
constexpr std::size_t DRAIN_BATCH_BYTES = 262'144;
/// The start of a spill folder's name, before its random part.
constexpr std::string_view SPILL_FOLDER_PREFIX = "tarnwick-spill-";
/// The record of the spill folders made, in the data folder.
constexpr std::string_view SPILL_FOLDER_RECORD = "spill-folders.json";

bool spill_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

/// The spill file's name of a session: none for an id that admits no spill file.
std::optional<std::string> spill_file_name(std::string_view session_id) {
    if (session_id.empty() || session_id.size() > SPILL_ID_MAX_CHARS ||
        !std::ranges::all_of(session_id, spill_id_char))
        return std::nullopt;
    return fmt::format("{}.spill", session_id);
}

/// What the log calls the spill folder.
constexpr std::string_view SPILL_FOLDER_WHAT = "spill folder";

std::shared_ptr<spdlog::logger> log() {
    return component_logger("terminal");
}

/// A spill folder default_spill_folder made.
struct MadeSpillFolder {
    /// The data folder whose record names it.
    fs::path data;
    /// Which folder it is.
    platform::FolderId id;
};

/// The spill folders of this run.
struct SpillFolders {
    std::mutex mutex;
    /// The spill folder in use per data folder, and what making it had to say.
    std::map<fs::path, SpillFolderStart> in_use;
    /// Every folder made in this run, gone ones included: a path named here is used only while
    /// it leads to the very folder that was made, never made again by that path.
    std::map<fs::path, MadeSpillFolder> made;
    /// The graceful stop has removed them: none is made any more.
    bool removed = false;
};

SpillFolders& spill_folders() {
    static SpillFolders folders;
    return folders;
}

/// A new spill folder for the data folder `data` (the earlier ones named in its record
/// removed), registered as made; called with the folders' lock held.
SpillFolderStart make_spill_folder(SpillFolders& folders, const fs::path& data) {
    std::vector<fs::path> parents = shared_temp_folders();
    parents.push_back(data);
    FreshTempFolder fresh = make_fresh_temp_folder({.record = spill_folders_record(data),
                                                    .parents = std::move(parents),
                                                    .prefix = std::string(SPILL_FOLDER_PREFIX),
                                                    .what = std::string(SPILL_FOLDER_WHAT)});
    if (!fresh.folder.empty()) folders.made[fresh.folder] = {data, fresh.id};
    return {std::move(fresh.folder), std::move(fresh.notes)};
}

/// The folder above the spill folder keeps it the agent's: no link on the way, and no other
/// account can rename or replace what it holds; it is never created or changed.
Result<void> check_spill_parent(const fs::path& folder) {
    const fs::path above = folder.parent_path();
    auto safe = platform::safe_temp_parent(above);
    if (!safe) return fail(safe.error());
    std::error_code ec;
    if (*safe != fs::absolute(above, ec).lexically_normal())
        return fail(fmt::format("{}: the path goes through a link", above.string()),
                    ErrorKind::InvalidInput);
    return {};
}

/// The folder as default_spill_folder made it; none for any other.
std::optional<MadeSpillFolder> made_spill_folder(const fs::path& folder) {
    auto& folders = spill_folders();
    std::lock_guard lock(folders.mutex);
    if (auto it = folders.made.find(folder); it != folders.made.end()) return it->second;
    return std::nullopt;
}

/// Whether the spill folder may be used, else why not: a folder default_spill_folder made only
/// while its path still leads to that very folder, the agent's own and private; any other as
/// prepare_spill_folder makes it.
Result<void> usable_spill_folder(const fs::path& folder) {
    if (folder.empty()) return fail("spill files are off");
    const std::optional<MadeSpillFolder> made = made_spill_folder(folder);
    if (!made) return prepare_spill_folder(folder);
    if (auto parent = check_spill_parent(folder); !parent) return parent;
    return platform::check_fresh_folder(folder, made->id);
}

/// A spill folder default_spill_folder made that can no longer be used (a temporary-files
/// cleaner removed it, and anyone may have taken its name since) is replaced by a new one
/// under a new name, which the state's spill files use from now on; their earlier bytes went
/// with the old one. Nothing for a folder that is fine or was not made so.
void renew_gone_spill_folder(OutputState& state) {
    if (!made_spill_folder(state.spill_folder)) return;
    auto usable = usable_spill_folder(state.spill_folder);
    if (usable) return;
    auto& folders = spill_folders();
    std::lock_guard lock(folders.mutex);
    const auto made = folders.made.find(state.spill_folder);
    if (made == folders.made.end() || folders.removed) return;
    SpillFolderStart& in_use = folders.in_use[made->second.data];
    // Another store of the same data folder may have replaced it already.
    if (in_use.folder == state.spill_folder) {
        log()->warn(
            "[tarnwick-agent] terminal spill folder {} is not the folder that was made any "
            "more ({}); a new one is made",
            state.spill_folder.string(), usable.error().text());
        in_use = make_spill_folder(folders, made->second.data);
        for (const auto& note : in_use.notes) log()->info("[tarnwick-agent] terminal {}", note);
    }
    if (in_use.folder.empty() || in_use.folder == state.spill_folder) return;
    state.spill_folder = in_use.folder;
    // The spill files went with the old folder: every session's spilled range is a gap now,
    // and its next spill starts a file afresh.
    for (auto& [id, buffer] : state.live) buffer.spill_start = buffer.mem_start;
    for (auto& [id, closed] : state.history) closed.buffer.spill_start = closed.buffer.mem_start;
}

/// Logs a spill that could not be written once, with its reason, until spills work again.
void note_spill(OutputState& state, std::string_view session_id,
                const std::optional<std::string>& failure) {
    if (!failure) {
        state.spill_failing = false;
        return;
    }
    if (state.spill_failing) return;
    state.spill_failing = true;
    log()->warn(
        "[tarnwick-agent] terminal spill file of session {} could not be written: {}; output "
        "that leaves a session's buffer is dropped until spill files work again",
        session_id, *failure);
}

/// The spill folder held open, when spill files are on and it may be used: it is private to
/// the agent and no folder on the way lets another account replace it (usable_spill_folder,
/// then the hold's own check through handles). Spill files are opened through it by name, so
/// nothing renamed on the way meanwhile leads them elsewhere.
std::optional<platform::HeldFolder> hold_spill_folder(const fs::path& folder) {
    if (!usable_spill_folder(folder)) return std::nullopt;
    auto held = platform::HeldFolder::hold_private(folder);
    if (!held) return std::nullopt;
    return std::move(*held);
}

/// Starts a spill file afresh: whatever entry has the name goes (a link itself, not what it
/// leads to) and the new file is created exclusively, so no earlier entry is written through.
Result<platform::File> create_spill_file(const platform::HeldFolder& folder,
                                         const std::string& name) {
    (void)folder.remove(name);
    return folder.create_new(name);
}

/// Writes `bytes` to the end of the session's spill file. With `held` given, the file must
/// hold exactly that many bytes before (0: it is started afresh), so nothing lands under
/// another offset than the caller counts on. Why not, when the bytes did not all reach it.
Result<void> write_spill(const fs::path& folder, std::string_view session_id,
                         std::string_view bytes, std::optional<std::uint64_t> held) {
    auto name = spill_file_name(session_id);
    if (!name) return fail("the session has no spill file", ErrorKind::InvalidInput);
    if (auto usable = usable_spill_folder(folder); !usable) return usable;
    const fs::path path = folder / *name;
    const auto about = [&](const Error& error) {
        return error.with_text(fmt::format("{}: {}", path.string(), error.text()));
    };
    auto dir = platform::HeldFolder::hold_private(folder);
    if (!dir) return fail(about(dir.error()));
    auto file = held == 0 ? create_spill_file(*dir, *name) : dir->open_append(*name);
    if (!file) return fail(about(file.error()));
    if (held > 0 && file->size() != *held)
        return fail(fmt::format("{}: changed behind the terminal", path.string()));
    if (auto written = file->write_all(bytes); !written) return fail(about(written.error()));
    return {};
}

/// Reads up to `size` bytes at `position`; stops at the end of the file or at a failing read
/// with what it has.
std::string read_spill_range(platform::File& file, std::uint64_t position, std::uint64_t size) {
    std::string out(size, '\0');
    std::uint64_t done = 0;
    while (done < size) {
        auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - done, SPILL_READ_PIECE));
        auto n = file.read_at(position + done, out.data() + done, piece);
        if (!n || *n == 0) break;
        done += *n;
    }
    out.resize(done);
    return out;
}

/// Copies `size` bytes from `position` of `from` into a new file `to` of `folder`; false
/// unless all of them got there.
bool copy_spill_rest(platform::File& from, std::uint64_t position, std::uint64_t size,
                     const platform::HeldFolder& folder, const std::string& to) {
    auto out = create_spill_file(folder, to);
    if (!out) return false;
    std::string piece(SPILL_READ_PIECE, '\0');
    for (std::uint64_t done = 0; done < size;) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece.size()));
        auto n = from.read_at(position + done, piece.data(), want);
        if (!n || *n == 0) return false;
        if (!out->write_all(std::string_view(piece.data(), *n))) return false;
        done += *n;
    }
    return true;
}

/// Moves the first `evicted` bytes of the window to the spill file, cutting the file at the
/// front first when it would pass the threshold.
void spill_front(OutputState& state, std::string_view session_id, OutputBuffer& buffer,
                 std::uint64_t evicted) {
    renew_gone_spill_folder(state);
    const std::uint64_t old_mem_start = buffer.mem_start;
    const std::uint64_t held = buffer.spilled();
    std::optional<std::string> failure;
    if (held + evicted > state.spill_cut_threshold) {
        const std::uint64_t cut = held + evicted - state.spill_keep_bytes;
        if (trim_session_spill(state.spill_folder, session_id, cut))
            buffer.spill_start += cut;
        else
            failure = fmt::format("its front could not be cut in {}", state.spill_folder.string());
    }
    if (!failure) {
        // A cut deeper than the file also takes the front of this eviction.
        const std::uint64_t skip =
            buffer.spill_start > old_mem_start ? buffer.spill_start - old_mem_start : 0;
        std::string_view out(buffer.bytes.data(), evicted);
        if (auto written =
                write_spill(state.spill_folder, session_id, out.substr(skip), buffer.spilled());
            !written)
            failure = written.error().text();
    }
    buffer.bytes.erase(0, evicted);
    buffer.mem_start += evicted;
    if (failure) {
        remove_session_spill(state.spill_folder, session_id);
        buffer.spill_start = buffer.mem_start;
    }
    // Spill files off, or an id that has none: nothing was meant to be written.
    if (!state.spill_folder.empty() && session_spill_path(state.spill_folder, session_id))
        note_spill(state, session_id, failure);
}

/// Makes room for `more` bytes after the window's bytes: doubling as a string grows, but no
/// further than the cap, so that a window about to spill holds little more than the cap.
void reserve_for_append(std::string& bytes, std::size_t more, std::uint64_t cap) {
    const std::size_t needed = bytes.size() + more;
    if (needed <= bytes.capacity()) return;
    const auto room = static_cast<std::size_t>(
        std::max<std::uint64_t>(needed, std::min<std::uint64_t>(2 * bytes.capacity(), cap)));
    // A fresh string gets just the room asked for; reserve on this one would double it.
    std::string grown;
    grown.reserve(room);
    grown.append(bytes);
    bytes = std::move(grown);
}

/// What a history entry counts against the byte bound: the output it produced, its part in
/// memory counted at the room its buffer holds.
std::uint64_t history_bytes(const OutputBuffer& buffer) {
    return buffer.mem_start + buffer.bytes.capacity();
}

/// The audit text of one chunk: `carry`, the start of a character the previous chunk cut
/// off, then the chunk, less the start of a character this chunk cuts off, which becomes the
/// new `carry`. Reads cut a stream at any byte; a character cut in two is not bad UTF-8.
std::string chunk_audit_text(std::string& carry, std::string_view data) {
    std::string joined;
    if (!carry.empty()) {
        joined = std::move(carry);
        joined.append(data);
        data = joined;
    }
    const std::size_t whole = data.size() - utf8_incomplete_tail(data);
    carry.assign(data.substr(whole));
    return utf8_lossy(data.substr(0, whole));
}

/// Fills `batch` with `first` and the chunks queued behind it, up to DRAIN_BATCH_BYTES, so the
/// drainer takes a burst of output in one turn instead of one wait per chunk.
void take_output_batch(OutputChunk first, OutputReceiver& chunks, std::vector<OutputChunk>& batch) {
    batch.clear();
    std::size_t bytes = first.data.size();
    batch.push_back(std::move(first));
    OutputChunk next;
    while (bytes < DRAIN_BATCH_BYTES && chunks.try_recv(next) == async::ChannelStatus::Value) {
        bytes += next.data.size();
        batch.push_back(std::move(next));
    }
}

/// The panel notification of one chunk: its bytes as numbers, its session, its offset.
nlohmann::json chunk_notification(const OutputChunk& chunk, std::uint64_t start) {
    nlohmann::json note;
    note["data"] = std::vector<std::uint8_t>(chunk.data.begin(), chunk.data.end());
    note["session_id"] = chunk.session_id;
    note["start"] = start;
    return note;
}

}  // namespace

fs::path spill_folders_record(const fs::path& data) {
    return data / SPILL_FOLDER_RECORD;
}

std::uint64_t OutputWaiters::add(std::string session_id, Wake wake) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_id_++;
    waiters_.push_back(
        Waiter{id, std::move(session_id), std::make_shared<const Wake>(std::move(wake))});
    return id;
}

void OutputWaiters::remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.id == id; });
}

void OutputWaiters::notify(std::string_view session_id) {
    std::vector<std::shared_ptr<const Wake>> woken;
    {
        std::lock_guard lock(mu_);
        for (const auto& w : waiters_)
            if (w.session_id == session_id) woken.push_back(w.wake);
    }
    for (const auto& wake : woken) (*wake)();
}

/// A one-slot channel: a wake-up sent while nobody sleeps stays until the next sleep takes
/// it, and wake-ups sent meanwhile fold into it.
struct OutputWatch::Signal {
    explicit Signal(boost::asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

OutputWatch::OutputWatch(SharedOutput output, std::string session_id,
                         boost::asio::any_io_executor executor)
    : output_(std::move(output)),
      session_id_(std::move(session_id)),
      signal_(std::make_shared<Signal>(std::move(executor))) {
    if (!output_) return;
    waiter_id_ = output_->waiters.add(
        session_id_, [signal = signal_] { signal->channel.try_send(boost::system::error_code{}); });
}

OutputWatch::~OutputWatch() {
    if (output_) output_->waiters.remove(waiter_id_);
}

boost::asio::awaitable<void> OutputWatch::sleep(std::uint64_t offset,
                                                std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto grown = [&] {
        if (!output_) return false;
        std::lock_guard lock(output_->mutex);
        const OutputBuffer* buffer = output_->state.find_buffer(session_id_);
        return buffer && buffer->end() > offset;
    };
    boost::asio::steady_timer timer(signal_->channel.get_executor(), limit);
    // Subscribed since construction, so output appended after this look wakes the channel; a
    // wake-up left from output already read only costs one more look.
    while (!grown()) {
        auto first = co_await (signal_->channel.async_receive(boost::asio::use_awaitable) ||
                               timer.async_wait(boost::asio::use_awaitable));
        if (first.index() == 1) co_return;
    }
}

OutputBuffer* OutputState::find_buffer(std::string_view session_id) {
    if (auto it = live.find(session_id); it != live.end()) return &it->second;
    if (auto it = history.find(session_id); it != history.end()) return &it->second.buffer;
    return nullptr;
}

SharedOutput new_output_store(std::filesystem::path spill_folder) {
    auto store = std::make_shared<OutputStore>();
    store->state.spill_folder = std::move(spill_folder);
    return store;
}

SpillFolderStart default_spill_folder(const std::filesystem::path& data) {
    // The same folder however `data` is spelled (relative, with "..", through a link).
    std::error_code ec;
    fs::path full = fs::weakly_canonical(data, ec);
    if (ec) full = fs::absolute(data, ec).lexically_normal();
    auto& folders = spill_folders();
    std::lock_guard lock(folders.mutex);
    auto [it, inserted] = folders.in_use.try_emplace(full);
    if (inserted) it->second = make_spill_folder(folders, full);
    return it->second;
}

std::vector<std::string> remove_spill_folders() {
    auto& folders = spill_folders();
    std::lock_guard lock(folders.mutex);
    folders.removed = true;
    std::vector<std::string> lines;
    for (const auto& [data, in_use] : folders.in_use)
        for (auto& line :
             remove_fresh_temp_folders(spill_folders_record(data), std::string(SPILL_FOLDER_WHAT)))
            lines.push_back(std::move(line));
    return lines;
}

Result<void> prepare_spill_folder(const std::filesystem::path& folder) {
    // The folder above is checked too, so that no one else can put another in the spill
    // folder's place.
    if (auto parent = check_spill_parent(folder); !parent) return parent;
    if (auto ready = platform::ensure_private_folder(folder); !ready)
        return fail(
            ready.error().with_text(fmt::format("{}: {}", folder.string(), ready.error().text())));
    return {};
}

std::optional<std::filesystem::path> session_spill_path(const std::filesystem::path& folder,
                                                        std::string_view session_id) {
    auto name = spill_file_name(session_id);
    if (folder.empty() || !name) return std::nullopt;
    return folder / *name;
}

bool append_session_spill(const std::filesystem::path& folder, std::string_view session_id,
                          std::string_view bytes) {
    return write_spill(folder, session_id, bytes, std::nullopt).has_value();
}

bool trim_session_spill(const std::filesystem::path& folder, std::string_view session_id,
                        std::uint64_t count) {
    auto name = spill_file_name(session_id);
    if (folder.empty() || !name) return true;
    auto dir = hold_spill_folder(folder);
    if (!dir) return false;
    auto file = dir->open_read(*name);
    if (!file) return true;
    auto size = file->size();
    if (!size || *size <= count) {
        file->close();
        return dir->remove(*name).has_value();
    }
    // The rest is copied piece by piece into a new file that then takes the old one's place:
    // memory holds one piece, and a failure leaves the old file whole. Session ids hold no
    // dot, so the new file's name is no session's, and a leftover one is swept at start.
    const std::string rest_name = fmt::format("{}.cut.spill", session_id);
    bool copied = copy_spill_rest(*file, count, *size - count, *dir, rest_name);
    file->close();
    if (copied && dir->rename_replace(rest_name, *name)) return true;
    (void)dir->remove(rest_name);
    return false;
}

SpillRead read_session_spill(const std::filesystem::path& folder, std::string_view session_id,
                             std::uint64_t from, std::uint64_t to, std::uint64_t spill_start) {
    // With no file the range is a gap: nothing is returned and the start says where the
    // spilled bytes would have begun.
    const std::uint64_t no_file_start = std::max(from, spill_start);
    auto name = spill_file_name(session_id);
    if (!name) return {{}, no_file_start};
    auto dir = hold_spill_folder(folder);
    if (!dir) return {{}, no_file_start};
    auto file = dir->open_read(*name);
    if (!file) return {{}, no_file_start};
    const std::uint64_t length = file->size().value_or(0);
    const std::uint64_t end = std::min(to, spill_start + length);
    std::uint64_t start = std::min(std::max(from, spill_start), end);
    if (end - start > SPILL_READ_MAX) start = end - SPILL_READ_MAX;
    return {read_spill_range(*file, start - spill_start, end - start), start};
}

void remove_session_spill(const std::filesystem::path& folder, std::string_view session_id) {
    auto name = spill_file_name(session_id);
    if (!name) return;
    if (auto dir = hold_spill_folder(folder)) (void)dir->remove(*name);
}

void sweep_spill_files(const std::filesystem::path& folder) {
    auto dir = hold_spill_folder(folder);
    if (!dir) return;
    auto names = dir->names();
    if (!names) return;
    for (const std::string& name : *names)
        if (fs::path(name).extension() == ".spill") (void)dir->remove(name);
}

std::uint64_t append_output_chunk(OutputState& state, std::string_view session_id,
                                  std::string_view data, std::uint64_t cap) {
    OutputBuffer* buffer = nullptr;
    if (auto it = state.history.find(session_id); it != state.history.end())
        buffer = &it->second.buffer;
    else
        buffer = &state.live.try_emplace(std::string(session_id)).first->second;
    const std::uint64_t start = buffer->end();
    reserve_for_append(buffer->bytes, data.size(), cap);
    buffer->bytes.append(data);
    const std::uint64_t length = buffer->bytes.size();
    if (length > cap) {
        spill_front(state, session_id, *buffer, length - cap / 2);
        // The room a larger cap (or one outsized chunk) made is not needed any longer.
        if (buffer->bytes.capacity() > 2 * cap) buffer->bytes.shrink_to_fit();
    }
    // Output a closed session still prints counts against the history's bounds at once.
    if (state.history.contains(session_id)) trim_output_history(state);
    return start;
}

bool remember_closed_session(OutputState& state, std::string_view session_id, std::string kind,
                             std::string label, std::optional<std::int32_t> exit_code) {
    auto it = state.live.find(session_id);
    if (it == state.live.end()) return false;
    auto node = state.live.extract(it);
    ClosedOutput closed;
    closed.buffer = std::move(node.mapped());
    closed.buffer.cursor = 0;
    closed.buffer.bytes.shrink_to_fit();
    closed.kind = std::move(kind);
    closed.label = std::move(label);
    closed.exit_code = exit_code;
    closed.closed_at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, system_unix_seconds()));
    closed.order = ++state.close_counter;
    state.history.insert_or_assign(std::move(node.key()), std::move(closed));
    trim_output_history(state);
    return true;
}

void compact_closed_output(OutputState& state, std::string_view session_id) {
    if (auto it = state.history.find(session_id); it != state.history.end())
        it->second.buffer.bytes.shrink_to_fit();
}

void trim_output_history(OutputState& state) {
    auto& history = state.history;
    auto drop_oldest = [&] {
        auto oldest = std::ranges::min_element(history, {}, [](const auto& entry) {
            return std::pair(entry.second.closed_at, entry.second.order);
        });
        const std::uint64_t total = history_bytes(oldest->second.buffer);
        remove_session_spill(state.spill_folder, oldest->first);
        history.erase(oldest);
        return total;
    };
    while (history.size() > state.history_max_sessions) drop_oldest();
    std::uint64_t total = 0;
    for (const auto& [id, entry] : history) total += history_bytes(entry.buffer);
    while (total > state.history_max_bytes && !history.empty()) total -= drop_oldest();
}

AgentEvent close_event_for_kind(std::string_view kind, std::string session_id) {
    if (kind == "serial") return AgentEvent(AgentEvent::SerialClose{std::move(session_id)});
    if (kind == "ssh") return AgentEvent(AgentEvent::SshDisconnect{std::move(session_id)});
    return AgentEvent(AgentEvent::TermClose{std::move(session_id)});
}

boost::asio::awaitable<void> session_output_drainer(std::string session_id, SessionLog log,
                                                    SessionManager sessions, OutputReceiver chunks,
                                                    SharedOutput output, BufferCap buffer_cap,
                                                    std::shared_ptr<EventHub> events) {
    struct Running {
        OutputStore& output;
        explicit Running(OutputStore& o) : output(o) { ++output.running_drainers; }
        ~Running() { --output.running_drainers; }
    } running(*output);
    std::string kind;
    std::string label = session_id;
    if (auto info = sessions.session_info(session_id)) {
        kind = std::move(info->kind);
        label = std::move(info->label);
    }

    // The offset the session's next byte gets, as this drainer has counted it.
    std::uint64_t stream_end = 0;
    // What the last chunk's audit text left for the next one.
    std::string audit_carry;
    std::vector<OutputChunk> batch;
    std::vector<std::uint64_t> starts;
    for (;;) {
        std::optional<OutputChunk> first = co_await async::async_recv(chunks);
        if (!first) {
            // Nothing will complete it now.
            if (!audit_carry.empty()) record_output(log, session_id, utf8_lossy(audit_carry));
            break;
        }
        take_output_batch(std::move(*first), chunks, batch);
        for (const OutputChunk& chunk : batch)
            record_output(log, session_id, chunk_audit_text(audit_carry, chunk.data));
        const std::uint64_t cap = buffer_cap->load();
        starts.clear();
        for (const OutputChunk& chunk : batch) {
            {
                std::lock_guard lock(output->mutex);
                auto& state = output->state;
                // The history may have dropped a closed session whose output still flows: its
                // new buffer continues where the stream is, so offsets never restart.
                if (stream_end > 0 && !state.find_buffer(session_id)) {
                    auto& buffer = state.live[session_id];
                    buffer.mem_start = stream_end;
                    buffer.spill_start = stream_end;
                }
                starts.push_back(append_output_chunk(state, session_id, chunk.data, cap));
            }
            // A waiter's wake-ups fold while it is busy, so it looks once per batch it finds.
            output->waiters.notify(session_id);
            stream_end = starts.back() + chunk.data.size();
        }
        // The panel's terminal view is the only reader; the bytes as a JSON array of numbers
        // cost more than the rest of a chunk's work, so they are built only for a reader.
        if (events->has_notification_receivers())
            for (std::size_t i = 0; i < batch.size(); ++i)
                events->publish_notification(chunk_notification(batch[i], starts[i]));
    }

    // The end of the stream. Each lock is taken alone; the backend is called outside them.
    std::optional<std::int32_t> exit_code;
    {
        auto found = sessions.session_backend(session_id, false);
        if (found && *found) exit_code = (*found)->exit_status();
    }
    {
        std::lock_guard lock(output->mutex);
        // Closed by terminal_close, the session went to the history before its last output.
        if (!remember_closed_session(output->state, session_id, kind, label, exit_code))
            compact_closed_output(output->state, session_id);
    }
    std::shared_ptr<TerminalBackend> backend;
    {
        std::optional<SessionEntry> removed = sessions.remove_session(
            session_id, SessionEnd{.cause = SessionEnd::Cause::ShellEnded, .exit_code = exit_code});
        if (removed) backend = std::move(removed->backend);
    }
    if (backend) {
        // Named, not a temporary in the co_await: g++ 12 destroys a temporary lambda there
        // twice, which would release the backend twice.
        auto close = [backend = std::move(backend)]() mutable {
            backend->close();
            backend.reset();
        };
        co_await run_blocking(std::move(close));
    }
    std::string status = exit_code ? fmt::format("exited:{}", *exit_code) : "closed";
    auto finish_log = [&] {
        record_status(log, session_id, std::move(status));
        close_session_log(log, session_id);
    };
    co_await run_blocking(std::move(finish_log));
    // What the session's buffers and chunks took would otherwise stay with the heap.
    co_await run_blocking(platform::release_free_memory);
    bool announced = false;
    {
        std::lock_guard lock(output->mutex);
        announced = output->state.closes_announced.erase(session_id) > 0;
    }
    if (announced) co_return;
    events->publish_event(close_event_for_kind(kind, session_id));
    events->publish_notification(nlohmann::json{{"ev", "sessions-changed"}});
}

}  // namespace tarnwick::terminal
