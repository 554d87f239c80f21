// The session table, the opening of sessions and the cap eviction.
#include "tools/terminal/mod.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking.h"
#include "files/logging.h"
#include "platform/random.h"
#include "tools/terminal/idle.h"
#include "tools/terminal/serial_backend.h"
#include "tools/terminal/ssh.h"
#include "tools/terminal/targets.h"

namespace tarnwick::terminal {

/// Open time-out of a manager given no serial context.
constexpr std::chrono::milliseconds DEFAULT_SERIAL_OPEN_TIMEOUT{1000};

// Keeps the table of live sessions and a bounded record of how earlier ones ended, in one block
// that copies of a SessionManager share. open_session builds the backend without the lock, then
// locks `mu` to make room and insert the entry; the other methods look entries up by id under the
// same mutex. Entries that leave are handed out with their backends still open, so that closing
// happens after the unlock. `mu` guards `entries`, `id_counter` and `ended`, while `options` and
// `id_prefix` are filled in before the manager is handed out.
struct SessionManager::Shared {
    explicit Shared(SessionManagerOptions opts) : options(std::move(opts)) {
        if (!options.serial)
            options.serial = new_serial_context(DEFAULT_SERIAL_OPEN_TIMEOUT, DEFAULT_SERIAL_BAUD);
    }

    // Idle times and opening times all come from this one clock, so they can be compared. It
    // touches nothing that `mu` guards and may be called with or without the lock.
    SessionInstant now() const { return options.clock ? options.clock() : SessionClock::now(); }

    // open_serial_session dereferences `options.serial` unchecked and relies on the constructor
    // having filled it.
    SessionManagerOptions options;
    std::mutex mu;
    // New sessions go to the back. Iterators and references into it hold only while `mu` is held,
    // since an open or a removal shifts the elements.
    std::vector<SessionEntry> entries;
    std::string id_prefix;
    // Counts attempts, not sessions: an open that fails has used up its number, so ids may have
    // gaps.
    std::uint32_t id_counter = 0;
    /// How the sessions that left the table ended, oldest first.
    std::deque<std::pair<std::string, SessionEnd>> ended;

    /// Called with `mu` held.
    void remember_end(std::string id, SessionEnd end) {
        // Added at the back and trimmed at the front, so the oldest ends are forgotten first and
        // session_end then no longer knows those ids.
        ended.emplace_back(std::move(id), std::move(end));
        while (ended.size() > ENDED_SESSIONS_KEPT) ended.pop_front();
    }
};

namespace {

/// Bytes of randomness in the session-id prefix (two hex digits each).
constexpr std::size_t ID_PREFIX_BYTES = 3;

// Kinds that start a console shell through spawn_pty_shell. The match is exact and case-sensitive,
// so "PTY" ends as an unknown kind.
bool is_pty_kind(std::string_view kind) {
    return kind == "pty" || kind == "pwsh" || kind == "bash" || kind == "shell" ||
           kind == "powershell";
}

// Linear search; the caller holds `mu` and must be done with the iterator before releasing it.
std::vector<SessionEntry>::iterator find_entry(std::vector<SessionEntry>& entries,
                                               std::string_view id) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const SessionEntry& e) { return e.id == id; });
}

CommandError not_found(std::string_view id) {
    return CommandError(CommandError::SessionNotFound{std::string(id)});
}

/// The entry the cap evicts: the earliest last activity, then the earliest opening, then
/// the one nearest the front.
std::size_t eviction_victim(const std::vector<SessionEntry>& entries) {
    // Needs at least one entry, which the caller's loop condition ensures. For (activity, opened)
    // pairs (5,2), (3,1), (3,0) the pick moves from 0 to 1 on activity, then to 2 on opening time;
    // on a full tie the strict comparisons keep the earlier position.
    std::size_t pick = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const auto& p = entries[pick];
        if (e.last_activity < p.last_activity ||
            (e.last_activity == p.last_activity && e.opened_at < p.opened_at))
            pick = i;
    }
    return pick;
}

// fmt prints a std::uint8_t as a number, not as a character, so 8 becomes "8".
std::string optional_text(const std::optional<std::uint8_t>& value) {
    return value ? fmt::format("{}", *value) : "None";
}

/// The serial path of open_session: the target's settings under the request's, the open on
/// the blocking pool, then the backend. The backend and the baud rate used.
boost::asio::awaitable<CommandResult<std::pair<std::shared_ptr<TerminalBackend>, std::uint32_t>>>
open_serial_session(SessionManager::Shared& shared, const OpenSessionRequest& request,
                    const std::string& id, const OutputSender& sender) {
    SerialTarget target = parse_serial_target(request.target);
    // A setting given in the request wins; one left unset keeps what the target text said.
    if (request.data_bits) target.data_bits = request.data_bits;
    if (request.parity) target.parity = request.parity;
    if (request.stop_bits) target.stop_bits = request.stop_bits;
    SharedSerialContext context = shared.options.serial;
    component_logger("terminal")
        ->debug(
            "[tarnwick-agent] Serial: opening {} at {} baud (data_bits={} parity={} stop_bits={} "
            "auto_reconnect={})",
            target.port_name, target.baud_rate.value_or(context->default_baud_rate),
            optional_text(target.data_bits),
            target.parity ? fmt::format("\"{}\"", *target.parity) : "None",
            optional_text(target.stop_bits), request.auto_reconnect);
    // Declared outside the try so that it outlives it, and seeded with an error so that it cannot
    // pass for an open port before the task delivers one.
    std::expected<SessionSerialPort, CommandError> port =
        std::unexpected(CommandError(CommandError::Internal{"serial open task failed"}));
    try {
        // Capturing by reference works because this coroutine stays suspended, with its locals
        // alive, until the task is done.
        port = co_await run_blocking([&] { return open_serial_for_session(*context, target); });
    } catch (const std::exception& e) {
        // Reached only when the task throws; a port that merely fails to open comes back as an
        // error value and is passed on unchanged below.
        co_return std::unexpected(CommandError(
            CommandError::Internal{fmt::format("serial open task failed: {}", e.what())}));
    }
    if (!port) co_return std::unexpected(port.error());
    // Read before `port` is moved into the backend.
    const std::uint32_t baud = port->baud_rate;
    // Reopens after a lost link use the settings this open used.
    target.baud_rate = baud;
    auto backend = start_serial_backend(std::move(*port), context, id, std::move(target), sender,
                                        request.auto_reconnect);
    if (!backend)
        co_return std::unexpected(CommandError(CommandError::Internal{backend.error().text()}));
    co_return std::pair<std::shared_ptr<TerminalBackend>, std::uint32_t>{std::move(*backend), baud};
}

}  // namespace

// Fills the shared block before anyone else can see it, so no lock is needed.
SessionManager new_session_manager(SessionManagerOptions options) {
    auto shared = std::make_shared<SessionManager::Shared>(std::move(options));
    unsigned char bytes[ID_PREFIX_BYTES] = {};
    // A failing random source leaves the prefix as zeros; ids stay unique within the run.
    if (!platform::random_bytes(bytes)) std::fill(std::begin(bytes), std::end(bytes), 0);
    // Two digits per byte, leading zero kept: bytes 0a, 1b, ff give "0a1bff", and the first
    // session is then "term-0a1bff-0".
    for (unsigned char b : bytes) shared->id_prefix += fmt::format("{:02x}", b);
    return SessionManager(std::move(shared));
}

SessionInstant SessionManager::now() const {
    return shared_->now();
}

// Opens the backend first and touches the table last, so a failed open evicts nobody and leaves no
// entry behind. Each kind's branch must set `backend` and `label`, or return an error.
boost::asio::awaitable<CommandResult<OpenedSession>> SessionManager::open_session(
    OpenSessionRequest request) const {
    // Keeps the table alive across the suspensions below even if the manager this was called on is
    // gone; from here on the code uses `shared`, not `this`.
    auto shared = shared_;
    std::string id;
    {
        std::lock_guard lock(shared->mu);
        // The id is fixed before the backend exists because the readers are started with it. The
        // lock ends with this block, ahead of the first co_await.
        id = fmt::format("term-{}-{}", shared->id_prefix, shared->id_counter);
        ++shared->id_counter;
    }
    std::string kind = request.kind.empty() ? std::string("pty") : request.kind;
    auto channel = async::bounded_channel<OutputChunk>(OUTPUT_CHANNEL_CAPACITY);
    // A reference rather than a copy, so that the reset after the branches drops the channel's own
    // sender.
    OutputSender& sender = channel.first;

    std::shared_ptr<TerminalBackend> backend;
    std::string label;
    // What the session runs: the target, or for a console the shell chosen when none was named.
    std::string shell = request.target;
    // Stays 0 for console and ssh sessions.
    std::uint32_t serial_baud = 0;
    if (is_pty_kind(kind)) {
        std::expected<std::shared_ptr<PtyBackend>, CommandError> spawned =
            std::unexpected(CommandError(CommandError::Internal{"pty spawn task failed"}));
        try {
            spawned = co_await run_blocking([&] {
                return spawn_pty_shell(request.target, request.rows, request.cols, sender, id,
                                       shared->options.pty);
            });
        } catch (const std::exception& e) {
            co_return std::unexpected(CommandError(
                CommandError::Internal{fmt::format("pty spawn task failed: {}", e.what())}));
        }
        if (!spawned) co_return std::unexpected(spawned.error());
        // Must be read before the pointer is moved away on the next line.
        shell = (*spawned)->shell();
        backend = std::move(*spawned);
        label = pty_session_label(request.target);
    } else if (kind == "serial") {
        auto opened = co_await open_serial_session(*shared, request, id, sender);
        if (!opened) co_return std::unexpected(opened.error());
        backend = std::move(opened->first);
        serial_baud = opened->second;
        // Cuts the settings off the target: "COM3?x" gives "serial:COM3". Without a '?' find
        // returns npos and substr keeps the whole text.
        label = fmt::format("serial:{}", request.target.substr(0, request.target.find('?')));
    } else if (kind == "ssh") {
        SshTarget target = parse_ssh_target(request.target);
        std::string password = request.password;
        // The stored secret is looked up, by the full target text, only when the request has
        // neither a password nor a key. If none is stored, the password stays empty and the
        // connection is still tried.
        if (password.empty() && request.key_path.empty() && shared->options.lookup_secret) {
            if (auto stored = shared->options.lookup_secret(request.target)) password = *stored;
        }
        // This `shell` hides the outer string, which keeps the request's target and is what
        // shell_label receives later.
        auto shell = co_await ssh::open_ssh_shell_channel(target.host, target.port, target.user,
                                                          password, request.key_path, request.rows,
                                                          request.cols, shared->options.ssh);
        if (!shell) co_return std::unexpected(shell.error());
        // The connection is split here: the detached pump moves output into the channel
        // independently of this coroutine, while the backend keeps the input, resize and control
        // sides.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              ssh_output_pump(id, std::move(shell->output), sender),
                              boost::asio::detached);
        backend = std::make_shared<SshBackend>(std::move(shell->input), std::move(shell->resize),
                                               shell->control);
        label = fmt::format("{}@{}", target.user, target.host);
    } else {
        co_return std::unexpected(CommandError(CommandError::InvalidParams{
            fmt::format("unknown terminal kind '{}' (expected pty|ssh|serial)", kind)}));
    }
    // From here on only the backend's readers hold senders, so the channel ends with them.
    sender.reset();

    // Both lists are filled under the lock and used after it, so that neither closing a backend
    // nor a notification sink runs while the table is locked.
    std::vector<ClosedSessionRecord> records;
    std::vector<std::shared_ptr<TerminalBackend>> evicted;
    {
        std::lock_guard lock(shared->mu);
        SessionInstant now = shared->now();
        // Leaves room for the one entry added below: with a cap of 16, a table of 16 shrinks to 15
        // and is back at 16 after the insert. It loops because with_entries can leave the table
        // more than one over.
        while (shared->entries.size() > SESSION_CAP - 1) {
            std::size_t victim = eviction_victim(shared->entries);
            // Moved out before the erase, so that the id, label and backend are still at hand for
            // the record.
            SessionEntry gone = std::move(shared->entries[victim]);
            shared->entries.erase(shared->entries.begin() + static_cast<std::ptrdiff_t>(victim));
            records.push_back(ClosedSessionRecord{gone.id, gone.label, gone.kind,
                                                  elapsed_ms(gone.last_activity, now),
                                                  std::string(CAP_EVICTION_REASON)});
            shared->remember_end(gone.id, SessionEnd{.cause = SessionEnd::Cause::EvictedForRoom,
                                                     .reason = std::string(CAP_EVICTION_REASON)});
            evicted.push_back(std::move(gone.backend));
        }
        SessionEntry entry;
        entry.id = id;
        entry.kind = kind;
        entry.label = label;
        entry.shell = shell_label(kind, shell);
        entry.backend = backend;
        // Tests the literal kind, so a session opened as "bash" or "pwsh" has no marker even
        // though it starts through the same path as "pty".
        entry.marker_enabled =
            kind == "pty" && request.inject_marker && backend->has_shell_integration();
        entry.marker_nonce = backend->marker_nonce();
        // The same instant serves as activity and opening time, and as the end of the evicted
        // sessions' idle times.
        entry.last_activity = now;
        entry.opened_at = now;
        shared->entries.push_back(std::move(entry));
    }
    for (auto& b : evicted) b->close();
    evicted.clear();
    // Reported before the result is returned, so the records are already in the closed-session
    // list when the caller gets its new session.
    if (!records.empty()) log_closed_sessions(records, SESSION_CAP, "cap");
    // The record count tells the caller how many sessions were closed to make room.
    co_return OpenedSession{std::move(id),    std::move(kind),
                            std::move(label), std::move(channel.second),
                            records.size(),   serial_baud};
}

CommandResult<void> SessionManager::touch_session(std::string_view id) const {
    std::lock_guard lock(shared_->mu);
    auto it = find_entry(shared_->entries, id);
    if (it == shared_->entries.end()) return std::unexpected(not_found(id));
    it->last_activity = shared_->now();
    return {};
}

// Returns a shared pointer, so the backend object outlives the lock and even a removal of its
// session. With `touch` false the idle time runs on, so the sweeper may still take the session.
CommandResult<std::shared_ptr<TerminalBackend>> SessionManager::session_backend(std::string_view id,
                                                                                bool touch) const {
    std::lock_guard lock(shared_->mu);
    auto it = find_entry(shared_->entries, id);
    if (it == shared_->entries.end()) return std::unexpected(not_found(id));
    if (touch) it->last_activity = shared_->now();
    return it->backend;
}

// Takes its arguments by value because they must survive suspension. The session is touched before
// the write, so a write that fails still counts as activity, and the table is unlocked again
// before the await.
boost::asio::awaitable<CommandResult<void>> SessionManager::write_session(std::string id,
                                                                          std::string bytes) const {
    auto backend = session_backend(id, true);
    if (!backend) co_return std::unexpected(backend.error());
    auto written = co_await (*backend)->write_async(std::move(bytes));
    if (!written)
        co_return std::unexpected(CommandError(CommandError::Internal{written.error().text()}));
    co_return CommandResult<void>{};
}

void SessionManager::set_last_exit_code(std::string_view id,
                                        std::optional<std::int32_t> code) const {
    // An unknown id is ignored, since with_entry's result is dropped; an empty `code` clears the
    // stored one.
    with_entry(id, [&](SessionEntry& e) { e.last_exit_code = code; });
}

void SessionManager::clear_command_running(std::string_view id) const {
    with_entry(id, [](SessionEntry& e) { e.command_running = false; });
}

// True only for the moment of the call; the session may be removed as soon as the lock is
// released.
bool SessionManager::has_session(std::string_view id) const {
    std::lock_guard lock(shared_->mu);
    return find_entry(shared_->entries, id) != shared_->entries.end();
}

std::optional<SessionInfo> SessionManager::session_info(std::string_view id) const {
    std::lock_guard lock(shared_->mu);
    auto it = find_entry(shared_->entries, id);
    if (it == shared_->entries.end()) return std::nullopt;
    return snapshot_session_info(*it, shared_->now());
}

std::vector<SessionInfo> SessionManager::list_sessions() const {
    std::lock_guard lock(shared_->mu);
    // One lock and one clock reading for the whole list, so the idle times in it are comparable.
    return snapshot_session_infos(shared_->entries, shared_->now());
}

CommandResult<std::vector<std::string>> SessionManager::session_approval_grants(
    std::string_view id) const {
    std::lock_guard lock(shared_->mu);
    auto it = find_entry(shared_->entries, id);
    if (it == shared_->entries.end()) return std::unexpected(not_found(id));
    // A copy, so later changes to the entry's grants do not show in it.
    return it->approval_grants;
}

// Runs `change` under `mu`, which is not recursive: it must not call the manager's locking
// methods, nor keep the reference after it returns. False means that no session has this id and
// `change` was not called.
bool SessionManager::with_entry(std::string_view id,
                                const std::function<void(SessionEntry&)>& change) const {
    std::lock_guard lock(shared_->mu);
    auto it = find_entry(shared_->entries, id);
    if (it == shared_->entries.end()) return false;
    change(*it);
    return true;
}

// Gives the whole table to `change` under the same restrictions as with_entry. Entries erased this
// way leave no record for session_end, and the cap is not applied until the next open.
void SessionManager::with_entries(
    const std::function<void(std::vector<SessionEntry>&)>& change) const {
    std::lock_guard lock(shared_->mu);
    change(shared_->entries);
}

// Takes the entry out and records its end in one hold of the lock, so no other caller finds the id
// missing from both. The backend is not closed here; that falls to the caller, who receives it
// with the entry.
std::optional<SessionEntry> SessionManager::remove_session(std::string_view id,
                                                           SessionEnd end) const {
    std::lock_guard lock(shared_->mu);
    auto it = find_entry(shared_->entries, id);
    if (it == shared_->entries.end()) return std::nullopt;
    SessionEntry entry = std::move(*it);
    shared_->entries.erase(it);
    shared_->remember_end(entry.id, std::move(end));
    return entry;
}

// `choose` runs under `mu` for each entry, with one shared `now`; a value removes the entry and
// becomes its recorded end. With A, B, C in the table and A and C chosen, the result is C, A.
std::vector<SessionEntry> SessionManager::remove_sessions_if(const SessionEndChoice& choose) const {
    std::vector<SessionEntry> removed;
    std::lock_guard lock(shared_->mu);
    auto& entries = shared_->entries;
    const SessionInstant now = shared_->now();
    // Last position first, so that the earlier positions stay valid.
    for (std::size_t i = entries.size(); i-- > 0;) {
        auto end = choose(entries[i], now);
        if (!end) continue;
        // Recorded before the move on the next line, which would leave the id in the table
        // emptied.
        shared_->remember_end(entries[i].id, std::move(*end));
        removed.push_back(std::move(entries[i]));
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return removed;
}

// Nothing is returned for a session that is still open, for an id never issued, and for an end
// already pushed out by newer ones.
std::optional<SessionEnd> SessionManager::session_end(std::string_view id) const {
    std::lock_guard lock(shared_->mu);
    // Newest first: an id is recorded once, but a table filled by hand may repeat one.
    for (auto it = shared_->ended.rbegin(); it != shared_->ended.rend(); ++it)
        if (it->first == id) return it->second;
    return std::nullopt;
}

}  // namespace tarnwick::terminal
