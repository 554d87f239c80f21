// The agent's own door to the browser server. The server acts with the agent's rights and has
// no authentication of its own, so it never listens where other accounts can use it: the gate
// listens on 127.0.0.1:9229, serves a connection only when its process runs as the device's
// owner, and passes it on whole to the server's private port, opened with a key that the
// server's gate module (loaded into node before the server) demands of every connection. The
// private port is used only while the process holding it is the owner's too.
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

namespace tarnwick {

/// Length of the key that opens every connection to the server's private port.
inline constexpr std::size_t PLAYWRIGHT_GATE_KEY_BYTES = 32;
/// The environment variable that hands the key to the server's gate module (the environment
/// of a process is readable by its own account only, unlike its command line).
inline constexpr std::string_view PLAYWRIGHT_GATE_KEY_VAR = "TARNWICK_PW_GATE_KEY";
/// File name of the gate module in the evidence folder.
inline constexpr std::string_view PLAYWRIGHT_GATE_MODULE_FILE = "tarnwick-browser-gate.cjs";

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

/// The listener on 127.0.0.1:9229 and the connections it passes on. Closing it (or dropping
/// it) stops the listener and ends every connection.
class PlaywrightGate {
  public:
    /// Binds 127.0.0.1:`port` and starts serving; connections go to 127.0.0.1:`upstream_port`
    /// after `key`. The bind's error when the port cannot be had (after waiting, bounded, for
    /// a gate of this process that is still closing to free it). `executor` and `key` must
    /// outlive the open.
    static boost::asio::awaitable<std::expected<std::shared_ptr<PlaywrightGate>, std::error_code>>
    open(const boost::asio::any_io_executor& executor, std::uint16_t port,
         std::uint16_t upstream_port, const PlaywrightGateKey& key);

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
