// Serial ports as the whole agent sees them, apart from any one running session: the syntax
// of a serial target, the serial context with its registry of open ports (a port is open in
// at most one session), the validated open with its error texts, the duplicate handle a
// session works on, and the claim through which a session owns its registry entry.
//
// Every open and listing blocks: run them on the blocking pool or a plain thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command-core/command_error.h"
#include "platform/serial.h"

namespace tarnwick::terminal {

/// Baud rate of a target that names no usable one, and of the configuration's default.
inline constexpr std::uint32_t DEFAULT_SERIAL_BAUD = 115200;

/// A serial target (`port?baud=N&parity=P&data=D&stop=S`) split into its parts.
struct SerialTarget {
    std::string port_name;
    /// None when the target names no baud rate or one that is not a number.
    std::optional<std::uint32_t> baud_rate{};
    /// Lower-cased as written; checked only when the port is opened.
    std::optional<std::string> parity{};
    std::optional<std::uint8_t> data_bits{};
    std::optional<std::uint8_t> stop_bits{};

    bool operator==(const SerialTarget&) const = default;
};

/// Splits a serial target after trimming it. Never fails: unusable settings are absent.
SerialTarget parse_serial_target(std::string_view target);

/// The parity a target or an open request names: none, odd or even, or their letters N, O
/// and E as the open tool's description writes them (8N1, parity=E), in any case; nothing for
/// any other text.
std::optional<platform::SerialParity> parity_named(std::string_view text);

/// The port name and baud rate of a target; `default_baud` when it names no usable rate.
std::pair<std::string, std::uint32_t> serial_target_port_baud(
    std::string_view target, std::uint32_t default_baud = DEFAULT_SERIAL_BAUD);

/// One registry entry as it is listed.
struct OpenSerialPort {
    /// "port-{}" with a process-wide counter from 1.
    std::string id;
    std::string port_name;
    std::uint32_t baud_rate = 0;

    bool operator==(const OpenSerialPort&) const = default;
};

/// Lists the ports present; injectable for tests.
using SerialPortLister = std::function<Result<std::vector<std::string>>()>;

/// The serial state shared by the whole agent: the open settings from the configuration and
/// the registry of open ports.
struct SerialContext {
    std::chrono::milliseconds open_timeout{1000};
    std::uint32_t default_baud_rate = DEFAULT_SERIAL_BAUD;
    /// Empty: platform::list_serial_ports.
    SerialPortLister list_ports;

    struct Entry {
        OpenSerialPort port;
        platform::SerialPortHandle handle;
    };
    std::mutex mu;
    /// In order of opening.
    std::vector<Entry> entries;
};

using SharedSerialContext = std::shared_ptr<SerialContext>;

/// A context with an empty registry.
SharedSerialContext new_serial_context(std::chrono::milliseconds open_timeout,
                                       std::uint32_t default_baud_rate,
                                       SerialPortLister list_ports = {});

/// Validates the line settings, opens the port (none of the given settings: 8 data bits, no
/// parity, 1 stop bit, the context's default baud rate) and registers it. The port id and
/// the baud rate, or: Internal for bad settings, a port already in the registry, or a listed
/// port the open failed on; SerialPortNotFound for another failed open.
std::expected<std::pair<std::string, std::uint32_t>, CommandError> open_serial_port(
    SerialContext& context, std::string_view port_name, std::optional<std::uint32_t> baud_rate,
    std::optional<std::uint8_t> data_bits, const std::optional<std::string>& parity,
    std::optional<std::uint8_t> stop_bits);

/// A port opened for a session: its own handle, the registry id and the baud rate used.
struct SessionSerialPort {
    platform::SerialPortHandle handle;
    std::string port_id;
    std::uint32_t baud_rate = 0;
};

/// open_serial_port with the target's settings, then a duplicate of the registry's handle.
/// When the duplicate fails the entry is removed and the error is SerialPortNotOpen.
std::expected<SessionSerialPort, CommandError> open_serial_for_session(SerialContext& context,
                                                                       const SerialTarget& target);

/// Removes the registry entry `port_id`, closing its handle; false when there is none.
bool remove_open_port(SerialContext& context, std::string_view port_id);

/// A snapshot of the registry in its own order.
std::vector<OpenSerialPort> list_open_ports(SerialContext& context);

/// The registry entry a session currently owns. When the last holder lets go with an id
/// still in it, the entry is removed.
class PortClaim {
  public:
    PortClaim(SharedSerialContext context, std::string port_id)
        : context_(std::move(context)), port_id_(std::move(port_id)) {}
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;
    ~PortClaim() { release(); }

    /// Takes the id out and removes its entry; nothing when the claim is empty.
    void release();
    /// Releases an id still held, then holds `port_id`.
    void replace(std::string port_id);
    /// The id held; none once released.
    std::optional<std::string> port_id() const;

  private:
    SharedSerialContext context_;
    mutable std::mutex mu_;
    std::optional<std::string> port_id_;
};

/// A claim holding `port_id`, shared by a session's backend and its reader.
std::shared_ptr<PortClaim> new_port_claim(SharedSerialContext context, std::string port_id);

}  // namespace tarnwick::terminal
