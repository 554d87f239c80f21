// tools/: the session layers under the terminal tools: terminal/ (the session table in this
// header, the pty, SSH and serial backends, completion detection) and ssh/ (connections, SFTP,
// known hosts). It includes mcp/ (notifications), files/, text/, platform/, async/ and
// command-core/.
//
// The terminal session manager: the table of at most 16 open sessions, the opening of
// sessions with their ids and output channels, the eviction of the least recently active
// session when the cap is reached, the accessors through which the terminal tools and the
// web API find, touch, write to and report sessions, and a bounded record of how the sessions
// of this run that left the table ended.
//
// The table sits behind one mutex that is held only for a scan of at most 16 entries, never
// across a wait: backends are started, written and closed with it released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command-core/command_error.h"
#include "tools/ssh/connect.h"
#include "tools/terminal/backend.h"
#include "tools/terminal/pty.h"
#include "tools/terminal/serial.h"
#include "tools/terminal/session.h"

namespace tarnwick::terminal {

/// Most sessions open at once.
inline constexpr std::size_t SESSION_CAP = 16;
/// Reason recorded for a session the cap closed.
inline constexpr std::string_view CAP_EVICTION_REASON = "session cap (16) reached";

/// Most ended sessions the manager remembers; the oldest record goes first.
inline constexpr std::size_t ENDED_SESSIONS_KEPT = 256;

/// How a session of this run left the table.
struct SessionEnd {
    enum class Cause {
        /// terminal_close closed it.
        ClosedByClient,
        /// The session cap evicted it to make room for a new session.
        EvictedForRoom,
        /// The idle sweep evicted it.
        EvictedIdle,
        /// Its output ended: the shell exited or the connection closed.
        ShellEnded,
        /// The agent closed it as it stopped.
        AgentStopped,
    };
    Cause cause = Cause::ClosedByClient;
    /// Evictions: the reason as the log gives it ("session cap (16) reached", "silent for {}s
    /// (idle TTL)").
    std::string reason{};
    /// ShellEnded: the shell's exit code, when known.
    std::optional<std::int32_t> exit_code{};

    bool operator==(const SessionEnd&) const = default;
};

/// Decides, under the table lock, whether an entry leaves the table and how; none keeps it.
using SessionEndChoice =
    std::function<std::optional<SessionEnd>(const SessionEntry&, SessionInstant now)>;

/// A value or the CommandError of a terminal operation.
template <class T>
using CommandResult = std::expected<T, CommandError>;

/// What to open.
struct OpenSessionRequest {
    /// "pty", "ssh" or "serial", or the pseudo-console aliases "pwsh", "bash", "shell" and
    /// "powershell"; empty means "pty". Matched exactly.
    std::string kind;
    /// pty: the shell program (empty: the default shell); ssh: [user@]host[:port]; serial:
    /// the port name with its optional line settings.
    std::string target;
    /// ssh only; empty means none.
    std::string password;
    /// ssh only: a private key file; empty means none.
    std::string key_path;
    /// serial only: override the target's line settings.
    std::optional<std::string> parity;
    std::optional<std::uint8_t> data_bits;
    std::optional<std::uint8_t> stop_bits;
    /// Initial terminal size for pty and ssh; 0 lets the backend choose.
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    /// Whether a pty session may use shell-integration markers.
    bool inject_marker = true;
    /// serial only: reopen the port after it disappears.
    bool auto_reconnect = false;
};

/// A session just opened.
struct OpenedSession {
    std::string id;
    /// The kind and label as the table holds them (an empty requested kind is "pty").
    std::string kind;
    std::string label;
    /// The session's output; ends when the backend's last sender is gone.
    OutputReceiver output;
    /// Sessions the cap closed to make room (0 or 1).
    std::size_t evicted_count = 0;
    /// serial only: the baud rate the port was opened with.
    std::uint32_t serial_baud = 0;
};

/// The monotonic clock the manager reads; injectable for tests.
using SessionNow = std::function<SessionInstant()>;

/// How the manager works.
struct SessionManagerOptions {
    /// Empty: steady_clock::now.
    SessionNow clock;
    /// How pseudo-console shells are started.
    PtyShellOptions pty;
    /// The serial ports of the agent; empty: a context of its own with the default settings.
    SharedSerialContext serial{};
    /// How SSH connections are made.
    ssh::SshConnectOptions ssh{};
    /// The stored password for an SSH target exactly as the client gave it; asked only when
    /// an SSH open has neither password nor key path. Empty: none is stored.
    std::function<std::optional<std::string>(std::string_view target)> lookup_secret{};
};

/// A cheap-to-copy handle on the one session table; every copy sees the same table.
class SessionManager {
  public:
    /// Opens a session of the request's kind, inserts it (evicting the least recently active
    /// session when the table is full) and hands back its id and output. Every call uses up
    /// one id, also when the open fails; a failed open leaves the table as it was.
    boost::asio::awaitable<CommandResult<OpenedSession>> open_session(
        OpenSessionRequest request) const;

    /// Marks the session active now. SessionNotFound for an unknown id.
    CommandResult<void> touch_session(std::string_view id) const;

    /// A shared reference to the session's backend, marking it active when `touch` is set.
    CommandResult<std::shared_ptr<TerminalBackend>> session_backend(std::string_view id,
                                                                    bool touch) const;

    /// Marks the session active and writes `bytes` through its backend, with the table
    /// released while the write runs. A failed write is Internal with the backend's text.
    boost::asio::awaitable<CommandResult<void>> write_session(std::string id,
                                                              std::string bytes) const;

    /// Stores (or with none clears) the exit code of the last command; unknown ids are
    /// ignored.
    void set_last_exit_code(std::string_view id, std::optional<std::int32_t> code) const;

    /// Marks no command as running; unknown ids are ignored.
    void clear_command_running(std::string_view id) const;

    /// Whether the session is open; a look that copies nothing.
    bool has_session(std::string_view id) const;

    /// The snapshot of one session, none for an unknown id.
    std::optional<SessionInfo> session_info(std::string_view id) const;

    /// Snapshots of every session, in table order.
    std::vector<SessionInfo> list_sessions() const;

    /// A copy of the session's standing approval grants.
    CommandResult<std::vector<std::string>> session_approval_grants(std::string_view id) const;

    /// Runs `change` on the session's entry under the table lock (it must not wait or call
    /// back into the manager); false for an unknown id. For the fields that tools and the
    /// web API own (approvals, plan, goal, holder, command claim).
    bool with_entry(std::string_view id, const std::function<void(SessionEntry&)>& change) const;

    /// Runs `change` on the whole table under its lock (same rules as with_entry).
    void with_entries(const std::function<void(std::vector<SessionEntry>&)>& change) const;

    /// Takes the session's entry out of the table and remembers how it ended; the caller
    /// closes its backend. Nothing is remembered for an id that is not in the table.
    std::optional<SessionEntry> remove_session(std::string_view id, SessionEnd end) const;

    /// Takes out, in one hold of the table lock, every entry for which `choose` gives an end
    /// (it must not wait or call back into the manager), remembering each end. The entries
    /// come back last table position first.
    std::vector<SessionEntry> remove_sessions_if(const SessionEndChoice& choose) const;

    /// How a session of this run that has left the table ended; none for an open or unknown
    /// id, and for one whose record is no longer kept.
    std::optional<SessionEnd> session_end(std::string_view id) const;

    /// The manager's current instant.
    SessionInstant now() const;

    struct Shared;
    explicit SessionManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  private:
    std::shared_ptr<Shared> shared_;
};

/// A manager with an empty table, a fresh random id prefix and the id counter at 0.
SessionManager new_session_manager(SessionManagerOptions options = {});

}  // namespace tarnwick::terminal
