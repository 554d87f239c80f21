// Every terminal session's output, addressed by absolute byte offsets counted from 0 at the
// session's start: the newest bytes in memory up to the buffer cap, older ones in the
// session's spill file, and the bounded history of closed sessions. Also the drainer task that
// takes a session's output channel, audits and buffers each chunk, publishes it to the panel
// and closes the session out when the stream ends.
//
// All of OutputState sits behind one blocking mutex (the output lock). Every section holding
// it is short and never waits for another task; every spill-file access but the start-up
// sweep happens under it. The session table's lock may be taken while it is held (closing a
// session takes the session out under it), never the other way round.
//
// Tasks that wait for a session's next output (the waits of terminal_execute) sleep on an
// OutputWatch, which the drainer wakes after each chunk it appends, so they answer as soon as
// the output is there instead of at their next poll; wake-ups sent while a task is busy fold
// into one, so a task looks once per burst it finds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "command-core/events.h"
#include "command-core/result.h"
#include "files/session_log.h"
#include "tools/terminal/backend.h"
#include "tools/terminal/mod.h"

namespace tarnwick::terminal {

/// Most closed sessions the history keeps.
inline constexpr std::uint64_t HISTORY_MAX_SESSIONS = 32;
/// Most output, in bytes, the history's sessions may have produced together, the part still in
/// memory counted at the room their buffers hold.
inline constexpr std::uint64_t HISTORY_MAX_BYTES = 8'388'608;
/// A spill file that would grow past this is cut at the front...
inline constexpr std::uint64_t SPILL_CUT_THRESHOLD = 268'435'456;
/// ...down to this many bytes.
inline constexpr std::uint64_t SPILL_KEEP_BYTES = 134'217'728;
/// Most bytes one spill read returns (the newest of the range).
inline constexpr std::uint64_t SPILL_READ_MAX = 1'048'576;

/// The shared per-session buffer cap in bytes; the settings route may change it at any time.
using BufferCap = std::shared_ptr<std::atomic<std::uint64_t>>;

/// One session's buffered output.
struct OutputBuffer {
    /// The newest bytes of the stream; byte i has the offset mem_start + i.
    std::string bytes;
    /// Where the next terminal_read without an offset starts.
    std::uint64_t cursor = 0;
    /// Offset of bytes[0]: how many bytes have left memory.
    std::uint64_t mem_start = 0;
    /// Offset of the spill file's first byte; the file holds [spill_start, mem_start).
    std::uint64_t spill_start = 0;
    /// The session's shell has been seen ready for a command.
    bool prompt_ready = false;

    /// The offset the next byte of the stream will get.
    std::uint64_t end() const { return mem_start + bytes.size(); }
    /// How many bytes the spill file holds: those from spill_start up to mem_start.
    std::uint64_t spilled() const { return mem_start > spill_start ? mem_start - spill_start : 0; }
};

/// A closed session kept for read-back.
struct ClosedOutput {
    OutputBuffer buffer;
    std::string kind;
    std::string label;
    std::optional<std::int32_t> exit_code;
    /// Unix seconds when it was remembered.
    std::uint64_t closed_at = 0;
    /// Tie-breaker among equal closed_at: the close counter's value for this session.
    std::uint64_t order = 0;
};

/// The output of every session: live buffers and the closed-session history.
struct OutputState {
    std::map<std::string, OutputBuffer, std::less<>> live;
    std::map<std::string, ClosedOutput, std::less<>> history;
    std::uint64_t history_max_sessions = HISTORY_MAX_SESSIONS;
    std::uint64_t history_max_bytes = HISTORY_MAX_BYTES;
    std::uint64_t close_counter = 0;
    /// Folder of the spill files; empty when spill files are off. No spill file is touched
    /// unless this folder and the one holding it are the agent's own (prepare_spill_folder).
    std::filesystem::path spill_folder;
    /// A spill file that would pass this many bytes is cut at the front...
    std::uint64_t spill_cut_threshold = SPILL_CUT_THRESHOLD;
    /// ...down to this many bytes (after the append that triggered the cut).
    std::uint64_t spill_keep_bytes = SPILL_KEEP_BYTES;
    /// The last spill could not be written (and that was logged): a failing spill is logged
    /// once, until spills work again.
    bool spill_failing = false;
    /// Sessions whose close the tool that closed them announces. Each is put here in the
    /// same hold of the output lock as its removal from the session table; its drainer takes
    /// it out and does not announce the close again.
    std::set<std::string, std::less<>> closes_announced;

    /// The session's live buffer, else its history entry's buffer, else null.
    OutputBuffer* find_buffer(std::string_view session_id);
};

/// The tasks to wake when a session's output grows. Thread-safe; its lock is held only to
/// change or copy the list, never with the output lock and never while a task is woken.
class OutputWaiters {
  public:
    using Wake = std::function<void()>;

    /// Calls `wake` after every chunk appended to the session's output until `remove` is
    /// called with the returned id. `wake` runs on the appending thread and must not block.
    std::uint64_t add(std::string session_id, Wake wake);
    void remove(std::uint64_t id);
    /// Wakes the session's waiters.
    void notify(std::string_view session_id);

  private:
    struct Waiter {
        std::uint64_t id = 0;
        std::string session_id;
        std::shared_ptr<const Wake> wake;
    };
    std::mutex mu_;
    std::uint64_t next_id_ = 1;
    std::vector<Waiter> waiters_;
};

/// OutputState with its lock; shared by the plugin, its tools and the drainers.
struct OutputStore {
    std::mutex mutex;
    OutputState state;
    /// Told after each chunk is appended, once the output lock is released.
    OutputWaiters waiters;
    /// Drainers that have not yet closed their session out; a graceful stop waits for them.
    std::atomic<std::size_t> running_drainers{0};
};
using SharedOutput = std::shared_ptr<OutputStore>;

/// One task's watch on a session's output: its sleeps end as soon as the output has grown
/// past a given offset. Used by one task at a time; the drainer wakes it from any thread.
class OutputWatch {
  public:
    /// Watches `session_id` in `output` (none: sleeps are plain sleeps) from now on; the
    /// sleeps run on `executor`, which must run one handler at a time (a tool call's strand):
    /// a sleep races the wake-up against a timer.
    OutputWatch(SharedOutput output, std::string session_id, boost::asio::any_io_executor executor);
    ~OutputWatch();
    OutputWatch(const OutputWatch&) = delete;
    OutputWatch& operator=(const OutputWatch&) = delete;

    /// Sleeps at most `limit`, ending early once the session's output (its live buffer, else
    /// its history entry) ends past `offset`; at once when it already does.
    boost::asio::awaitable<void> sleep(std::uint64_t offset, std::chrono::milliseconds limit);

  private:
    struct Signal;
    SharedOutput output_;
    std::string session_id_;
    std::shared_ptr<Signal> signal_;
    std::uint64_t waiter_id_ = 0;
};

/// An empty store whose spill files go to `spill_folder`.
SharedOutput new_output_store(std::filesystem::path spill_folder);

/// This run's spill folder, and what making it had to say.
struct SpillFolderStart {
    /// Empty when none could be made: spill files are off.
    std::filesystem::path folder;
    /// Lines for the log.
    std::vector<std::string> notes;
};

/// This run's spill folder of the agent whose data folder is `data`: made on the first call of
/// the run, fresh, with a random name, in the temporary folder the environment names (the
/// system's own when that one lets other accounts replace what is in it; the data folder when
/// that does too), after the spill folders of earlier runs, named in a record in the data
/// folder, were removed through handles. So agents with different data folders never touch
/// each other's spill files. Every later call for the same data folder, however spelled, gives
/// the folder in use: the same, until a spill finds it gone or replaced and a new one, under a
/// new name and recorded as the first, takes its place. Spill operations never make such a
/// folder again by its path. Blocking file work.
SpillFolderStart default_spill_folder(const std::filesystem::path& data);

/// The record, in the data folder `data`, of the spill folders made for it (replaced by
/// atomic_write).
std::filesystem::path spill_folders_record(const std::filesystem::path& data);

/// Removes the spill folders default_spill_folder made in this run (and earlier ones not
/// wholly gone yet) through handles, as the graceful stop does once no session runs any more;
/// none is made after it. Lines for the log. Blocking file work.
std::vector<std::string> remove_spill_folders();

/// Makes `folder` a private folder of the agent's own account and checks that the folder
/// holding it keeps it so: no link on the way, and no other account can rename or replace
/// what it holds (platform::safe_temp_parent; that folder is never created or changed), as
/// every spill operation does before it touches a file; the error names the folder that was
/// refused and why.
Result<void> prepare_spill_folder(const std::filesystem::path& folder);

/// The spill file of a session, none when spill files are off (no folder) or for an id that
/// is not 1 to 64 of A-Z a-z 0-9 _ -.
std::optional<std::filesystem::path> session_spill_path(const std::filesystem::path& folder,
                                                        std::string_view session_id);

/// Appends to the session's spill file; false when the bytes did not all reach it.
bool append_session_spill(const std::filesystem::path& folder, std::string_view session_id,
                          std::string_view bytes);

/// Removes the first `count` bytes of the spill file; true when the caller may count the cut
/// as done (the file holds just the rest, or is gone because it held no more than `count`).
/// False when the cut failed: what the file then holds is not to be counted on.
bool trim_session_spill(const std::filesystem::path& folder, std::string_view session_id,
                        std::uint64_t count);

/// Bytes of a spill read and the absolute offset of the first of them.
struct SpillRead {
    std::string bytes;
    std::uint64_t start = 0;
};

/// Part of the absolute range [from, to) out of the spill file whose first byte has the
/// offset `spill_start`; at most the newest SPILL_READ_MAX bytes of it. Without a file (or a
/// spill path) nothing is returned and the start is the larger of `from` and `spill_start`.
SpillRead read_session_spill(const std::filesystem::path& folder, std::string_view session_id,
                             std::uint64_t from, std::uint64_t to, std::uint64_t spill_start);

/// Deletes the session's spill file; failures are ignored.
void remove_session_spill(const std::filesystem::path& folder, std::string_view session_id);

/// Deletes every "*.spill" file in the folder, ignoring failures; for the start-up sweep. The
/// folder is this agent's own, so another agent's files are never among them.
void sweep_spill_files(const std::filesystem::path& folder);

/// Appends one chunk to the session's buffer (its history entry's when it has one, else its
/// live buffer, created when missing) and spills what passes `cap`; a buffer grows to little
/// more than `cap`, and a history entry's growth trims the history. Returns the absolute offset
/// of the chunk's first byte. Called with the output lock held.
std::uint64_t append_output_chunk(OutputState& state, std::string_view session_id,
                                  std::string_view data, std::uint64_t cap);

/// Moves the session's live buffer into the history (cursor reset, no room beyond its bytes)
/// and trims the history; false when it has no live buffer. Called with the output lock held.
bool remember_closed_session(OutputState& state, std::string_view session_id, std::string kind,
                             std::string label, std::optional<std::int32_t> exit_code);

/// Frees the room the session's history entry holds beyond its bytes; for a session whose
/// output ended after it went to the history. Called with the output lock held.
void compact_closed_output(OutputState& state, std::string_view session_id);

/// Drops the oldest history entries (and their spill files) beyond the session and byte
/// limits; an entry counts its spilled output and the room its buffer holds. Called with the
/// output lock held.
void trim_output_history(OutputState& state);

/// The agent event announcing that a session of `kind` closed.
AgentEvent close_event_for_kind(std::string_view kind, std::string session_id);

/// The drainer of one session: runs until the session's output channel ends, taking what the
/// channel holds in one turn (each chunk audited, appended, announced to the session's
/// waiters and published on its own), then closes the session out (history, table removal,
/// final status, log compaction, the freed memory back to the system, events). The close
/// events are left out when the session's close was announced by whoever closed it
/// (OutputState::closes_announced).
boost::asio::awaitable<void> session_output_drainer(std::string session_id, SessionLog log,
                                                    SessionManager sessions, OutputReceiver chunks,
                                                    SharedOutput output, BufferCap buffer_cap,
                                                    std::shared_ptr<EventHub> events);

}  // namespace tarnwick::terminal
