// Serial ports: listing the ports present, opening one by name with its line settings (raw,
// no flow control, exclusive), duplicating the handle, reads bounded in time, writes that
// report what the port accepted, flushing or dropping what is still to go out, and holding a
// break. On Windows a COM port (`\\.\COMn`); on POSIX a tty device driven through termios.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command-core/result.h"

namespace tarnwick::platform {

enum class SerialParity { None, Odd, Even };

/// The line settings of an open.
struct SerialSettings {
    std::uint32_t baud_rate = 115200;
    /// 5 to 8.
    std::uint8_t data_bits = 8;
    SerialParity parity = SerialParity::None;
    /// 1 or 2.
    std::uint8_t stop_bits = 1;
    /// How long the open may take where the platform waits for the port.
    std::chrono::milliseconds open_timeout{1000};
};

/// An open serial port. Closed by the destructor; the port stays open while any duplicate
/// of it is open.
class SerialPortHandle {
  public:
    SerialPortHandle() = default;
    SerialPortHandle(SerialPortHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID)) {}
    SerialPortHandle& operator=(SerialPortHandle&& other) noexcept;
    SerialPortHandle(const SerialPortHandle&) = delete;
    SerialPortHandle& operator=(const SerialPortHandle&) = delete;
    ~SerialPortHandle();

    explicit operator bool() const { return handle_ != INVALID; }

    /// A second handle on the same open port.
    Result<SerialPortHandle> duplicate() const;

    /// Reads at most `buffer.size()` bytes, waiting at most `timeout` for the first; 0 when
    /// the time passed without data. A hang-up of the line is an error.
    Result<std::size_t> read(std::span<char> buffer, std::chrono::milliseconds timeout);

    /// Writes a prefix of `bytes`, waiting at most `timeout` for room; the count the port
    /// accepted (0 when it took nothing in time).
    Result<std::size_t> write(std::string_view bytes, std::chrono::milliseconds timeout);

    /// Waits until the bytes written have left the port.
    Result<void> flush();

    /// Drops the bytes written that have not left the port yet.
    Result<void> discard_output();

    /// Starts asserting a break on the line.
    Result<void> set_break();
    /// Ends the break.
    Result<void> clear_break();

  private:
    friend Result<SerialPortHandle> open_serial_port_handle(std::string_view,
                                                            const SerialSettings&);
    static constexpr std::intptr_t INVALID = -1;
    explicit SerialPortHandle(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = INVALID;
};

/// Opens the port `name` (COM3; a device path on POSIX) with `settings`, raw, without flow
/// control and for this agent alone; the DTR line is left as the platform finds it.
Result<SerialPortHandle> open_serial_port_handle(std::string_view name,
                                                 const SerialSettings& settings);

/// The serial ports present, in the system's order.
Result<std::vector<std::string>> list_serial_ports();

/// The ports named by a `/sys/class/tty`-like folder: every entry backed by a device (it
/// has a `device` link), as `<dev_dir>/<name>`, sorted by name. Empty when the folder
/// cannot be read. Used by the POSIX listing; takes its folders for tests.
std::vector<std::string> tty_ports_in(const std::filesystem::path& class_tty,
                                      const std::filesystem::path& dev_dir = "/dev");

}  // namespace tarnwick::platform
