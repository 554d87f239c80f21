// The agent's own door to the browser server. The server acts with the agent's rights and has
// no authentication of its own, so it never listens where other accounts can use it: the gate
// listens on 9229 of both loopback addresses (127.0.0.1, and ::1 where the system has it),
// serves a connection only when its process runs as the device's owner (any other gets a 403
// and the close), and passes it on whole over the server's private hop (platform/private_hop.h:
// no TCP port, a local stream no other account can open), opened with a key that the server's
// gate module (loaded into node before the server) demands of every connection. The gate is
// opened once and held through every stop and start of the server: while no server is behind
// it, the owner is told that the browser server is not running. The agent names the hop; the
// gate module has node listen there and says so on node's standard output, which only the
// agent reads, and the gate connects only to the server's own process there. While the server
// starts, connections wait for it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform/async_child.h"

namespace tarnwick {

/// Length of the key that opens every connection over the server's private hop.
inline constexpr std::size_t PLAYWRIGHT_GATE_KEY_BYTES = 32;
/// The environment variable that hands the key to the server's gate module (the environment
/// of a process is readable by its own account only, unlike its command line).
inline constexpr std::string_view PLAYWRIGHT_GATE_KEY_VAR = "TARNWICK_PW_GATE_KEY";
/// The environment variable that names the private hop the server listens on.
inline constexpr std::string_view PLAYWRIGHT_GATE_HOP_VAR = "TARNWICK_PW_GATE_HOP";
/// The start of a hop's name (a socket in the helpers' folder, or a pipe).
inline constexpr std::string_view PLAYWRIGHT_GATE_HOP_PREFIX = "tarnwick-pw-";
/// The line (followed by a line feed) that the gate module writes on node's standard output
/// once the server listens.
inline constexpr std::string_view PLAYWRIGHT_GATE_LISTENING_LINE = "tarnwick-gate-listening";
/// File name of the gate module in the evidence folder.
inline constexpr std::string_view PLAYWRIGHT_GATE_MODULE_FILE = "tarnwick-browser-gate.cjs";
/// The body of the 403 that a connection of another account gets before the close.
inline constexpr std::string_view PLAYWRIGHT_GATE_REFUSAL_TEXT =
    "this port serves the device's owner only";

/// The key of one server.
struct PlaywrightGateKey {
    std::array<unsigned char, PLAYWRIGHT_GATE_KEY_BYTES> bytes{};

    /// A fresh random key; the text of the failure when the system has no random source.
    static std::expected<PlaywrightGateKey, std::string> generate();
    /// The key as lower-case hexadecimal, as the gate module reads it.
    std::string hex() const;
};

/// Node's side of the gate, required before the server's script: every HTTP server of that
/// process listens on the hop named by PLAYWRIGHT_GATE_HOP_VAR (whatever port and address the
/// server asked for; a socket made owner-only on POSIX), with the largest backlog the system
/// allows, and never on a TCP port; once the first one listens, a
/// PLAYWRIGHT_GATE_LISTENING_LINE line goes to standard output; and every connection must
/// begin with the key, or it is closed before the server sees it.
std::string_view playwright_gate_module_source();

/// Finds the gate module's listening line in a server's standard output, given piece by piece
/// as it comes; every other line is skipped.
class PlaywrightGateListeningReader {
  public:
    /// Takes the next piece of output: true when this piece completes the first listening
    /// line, false otherwise (and for everything after it).
    bool feed(std::string_view piece);

  private:
    std::string line_;
    bool overlong_ = false;
    bool found_ = false;
};

/// Why a gate could not open: the bind's error and the loopback address it failed on.
struct PlaywrightGateOpenError {
    std::error_code error;
    boost::asio::ip::address address;
};

class PlaywrightGateServer;

/// The listeners on 9229 and the connections they pass on. Closing the gate (or dropping it)
/// stops the listeners and ends every connection.
class PlaywrightGate {
  public:
    /// Binds `port` on 127.0.0.1 and on ::1 (unless the system has no IPv6 loopback) and starts
    /// serving, with no server behind yet. The first bind's error and address when the port
    /// cannot be had on every loopback address (after waiting, bounded, for a gate of this
    /// process that is still closing to free it). `executor` must outlive the open.
    static boost::asio::awaitable<
        std::expected<std::shared_ptr<PlaywrightGate>, PlaywrightGateOpenError>>
    open(const boost::asio::any_io_executor& executor, std::uint16_t port);

    /// A new server starts behind the gate with `key`, to listen on the private hop `hop`: from
    /// now on connections wait for it and go to it alone (a server behind the gate before it
    /// gets nothing more). Its place lasts as long as the returned object.
    PlaywrightGateServer server_starting(const PlaywrightGateKey& key, const std::string& hop);

    PlaywrightGate(const PlaywrightGate&) = delete;
    PlaywrightGate& operator=(const PlaywrightGate&) = delete;
    ~PlaywrightGate();

    /// Stops the listener, waiting until the port is free again, and ends every connection.
    boost::asio::awaitable<void> close();

    /// The agent is stopping: from now on every connection, and one still waiting for a
    /// starting server, is answered 503 "the agent is stopping"; the listeners stay open.
    void agent_stopping();

    /// Keeps `gate` and its listeners until the process ends, which closes them: a fixed port
    /// is the last thing the agent lets go, so no other program takes it while the agent
    /// stops.
    static void hold_until_exit(std::shared_ptr<PlaywrightGate> gate);

    struct State;

  private:
    explicit PlaywrightGate(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

/// One server's place behind the gate. While the server starts, connections wait for it to
/// listen on its hop (listening()); once it has answered (ready()) a connection is passed on at
/// once, and one that finds it gone is told so. Dropping the object (or stopped()) tells the
/// gate that the server is gone, and removes what its hop left behind: the owner's connections
/// are then answered at once that the browser server is not running, until the next server
/// starts. Safe from any thread.
class PlaywrightGateServer {
  public:
    PlaywrightGateServer() = default;
    PlaywrightGateServer(PlaywrightGateServer&& other) noexcept;
    PlaywrightGateServer& operator=(PlaywrightGateServer&& other) noexcept;
    PlaywrightGateServer(const PlaywrightGateServer&) = delete;
    PlaywrightGateServer& operator=(const PlaywrightGateServer&) = delete;
    ~PlaywrightGateServer();

    /// The server, process `server_pid`, listens on its hop: connections go there, to that
    /// process alone.
    void listening(std::uint32_t server_pid) const;
    /// Reads `output` (the standard output of the server, process `server_pid`) on `executor`
    /// to its end: its gate module's listening line calls listening(), everything else is
    /// dropped. The reading stops with this object.
    void follow_output(const boost::asio::any_io_executor& executor, platform::AsyncPipe output,
                       std::uint32_t server_pid);
    /// The server has answered.
    void ready() const;
    /// The server is gone.
    void stopped();

  private:
    friend class PlaywrightGate;
    PlaywrightGateServer(std::shared_ptr<PlaywrightGate::State> state, std::uint64_t number,
                         std::string hop);

    std::shared_ptr<PlaywrightGate::State> state_;
    std::uint64_t number_ = 0;
    std::string hop_;
    platform::PipeDrain output_;
};

}  // namespace tarnwick
