// The agent's own door to the browser server. The server acts with the agent's rights and has
// no authentication of its own, so it never listens where other accounts can use it: the gate
// listens on 9229 of both loopback addresses (127.0.0.1, and ::1 where the system has it),
// serves a connection only when its process runs as the device's owner (any other gets a 403
// and the close), and passes it on whole to the server's private port, opened with a key that
// the server's gate module (loaded into node before the server) demands of every connection.
// The private port is used only while the process holding it is the owner's too. While the
// server starts, connections wait for it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace tarnwick {

/// Length of the key that opens every connection to the server's private port.
inline constexpr std::size_t PLAYWRIGHT_GATE_KEY_BYTES = 32;
/// The environment variable that hands the key to the server's gate module (the environment
/// of a process is readable by its own account only, unlike its command line).
inline constexpr std::string_view PLAYWRIGHT_GATE_KEY_VAR = "TARNWICK_PW_GATE_KEY";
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

/// Node's side of the gate, required before the server's script: every connection to an HTTP
/// server of that process must begin with the key, or it is closed before the server sees it.
std::string_view playwright_gate_module_source();

/// A free TCP port on 127.0.0.1 for the server to listen on, picked by the system; the error
/// when none can be had.
std::expected<std::uint16_t, std::error_code> pick_private_port();

/// Why a gate could not open: the bind's error and the loopback address it failed on.
struct PlaywrightGateOpenError {
    std::error_code error;
    boost::asio::ip::address address;
};

/// The listeners on 9229 and the connections they pass on. Closing the gate (or dropping it)
/// stops the listeners and ends every connection.
class PlaywrightGate {
  public:
    /// Binds `port` on 127.0.0.1 and on ::1 (unless the system has no IPv6 loopback) and starts
    /// serving; connections go to 127.0.0.1:`upstream_port` after `key`. The first bind's
    /// error and address when the port cannot be had on every loopback address (after
    /// waiting, bounded, for a gate of this process that is still closing to free it).
    /// `executor` and `key` must outlive the open.
    static boost::asio::awaitable<
        std::expected<std::shared_ptr<PlaywrightGate>, PlaywrightGateOpenError>>
    open(const boost::asio::any_io_executor& executor, std::uint16_t port,
         std::uint16_t upstream_port, const PlaywrightGateKey& key);

    /// The server behind has answered: from now on a connection is passed on at once, and one
    /// that finds the server gone is told so. Until then connections wait for the server's
    /// port to listen.
    void server_ready();

    PlaywrightGate(const PlaywrightGate&) = delete;
    PlaywrightGate& operator=(const PlaywrightGate&) = delete;
    ~PlaywrightGate();

    /// Stops the listener, waiting until the port is free again, and ends every connection.
    boost::asio::awaitable<void> close();

    struct State;

  private:
    explicit PlaywrightGate(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick
