// POSIX serial ports: a tty device opened non-blocking without becoming the controlling
// terminal, set raw through termios, made exclusive with TIOCEXCL and a non-blocking flock
// (root passes TIOCEXCL). Reads and writes wait with poll; a hang-up of the line (POLLHUP,
// EIO, end of file) is an error. Ports are the /sys/class/tty entries backed by a device.
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace {

// Opens a serial device, claims it, applies the line settings and then moves bytes with time-outs.
// Settings go through termios, with the baud rate looked up in a fixed table. The handle owns its
// descriptor and closes it once; duplicates have their own descriptor but share the open port. In
// both read and write, 0 means nothing was moved this time and the caller may try again, while a
// lost line is an error.
struct BaudSpeed {
    std::uint32_t rate;
    speed_t speed;
};

// Rates must match exactly and are not rounded to a neighbour: 115200 is found, 14400 is refused
// as unsupported.
constexpr std::array BAUD_SPEEDS{
    BaudSpeed{50, B50},         BaudSpeed{75, B75},         BaudSpeed{110, B110},
    BaudSpeed{134, B134},       BaudSpeed{150, B150},       BaudSpeed{200, B200},
    BaudSpeed{300, B300},       BaudSpeed{600, B600},       BaudSpeed{1200, B1200},
    BaudSpeed{1800, B1800},     BaudSpeed{2400, B2400},     BaudSpeed{4800, B4800},
    BaudSpeed{9600, B9600},     BaudSpeed{19200, B19200},   BaudSpeed{38400, B38400},
    BaudSpeed{57600, B57600},   BaudSpeed{115200, B115200}, BaudSpeed{230400, B230400},
    BaudSpeed{460800, B460800}, BaudSpeed{921600, B921600},
};

int fd_of(std::intptr_t h) {
    return static_cast<int>(h);
}

// A negative time-out becomes 0, an immediate check, since poll would take it as waiting without
// limit.
int poll_timeout(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX));
}

Error hang_up() {
    return Error("the port hung up");
}

Result<void> apply_settings(int fd, const SerialSettings& settings) {
    const auto* speed =
        std::find_if(BAUD_SPEEDS.begin(), BAUD_SPEEDS.end(),
                     [&](const BaudSpeed& b) { return b.rate == settings.baud_rate; });
    if (speed == BAUD_SPEEDS.end())
        return fail(fmt::format("unsupported baud rate: {}", settings.baud_rate),
                    ErrorKind::InvalidInput);
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return fail(Error::from_errno(errno));
    ::cfmakeraw(&tio);
    // cfmakeraw has just set CS8, and the size is a bit field: adding CS7 without clearing CSIZE
    // would still leave eight bits. Clearing the rest makes no parity, one stop bit and no
    // hardware flow control the starting point.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a device that does not raise carrier still works;
    // CREAD turns the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    switch (settings.data_bits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        // Eight bits, also for any value other than 5 to 7.
        default:
            tio.c_cflag |= CS8;
            break;
    }
    // PARENB turns parity on and PARODD makes it odd, so odd needs both bits and even only the
    // first.
    if (settings.parity == SerialParity::Odd) tio.c_cflag |= PARENB | PARODD;
    if (settings.parity == SerialParity::Even) tio.c_cflag |= PARENB;
    if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
    // Of these three, cfmakeraw clears only IXON. With IXOFF left on, the driver could put its own
    // stop and start bytes into the outgoing data.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at zero a read returns at once even when no byte is there; all waiting is left to
    // poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // Sets the input and output speed in the structure only; tcsetattr below applies it to the
    // port.
    if (::cfsetspeed(&tio, speed->speed) != 0) return fail(Error::from_errno(errno));
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(Error::from_errno(errno));
    return {};
}

}  // namespace

SerialPortHandle& SerialPortHandle::operator=(SerialPortHandle&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::close(fd_of(handle_));
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

SerialPortHandle::~SerialPortHandle() {
    if (handle_ != INVALID) ::close(fd_of(handle_));
}

// The copy shares the line settings and the flock with this handle, so the lock lasts until the
// last of them is closed.
Result<SerialPortHandle> SerialPortHandle::duplicate() const {
    if (handle_ == INVALID) return fail("the port is not open");
    int fd = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(Error::from_errno(errno));
    return SerialPortHandle(fd);
}

Result<std::size_t> SerialPortHandle::read(std::span<char> buffer,
                                           std::chrono::milliseconds timeout) {
    pollfd p{fd_of(handle_), POLLIN, 0};
    int ready = ::poll(&p, 1, poll_timeout(timeout));
    if (ready < 0) {
        if (errno == EINTR) return 0;
        return fail(Error::from_errno(errno));
    }
    // Must return before the read: an empty read further down is taken as a hang-up.
    if (ready == 0) return 0;
    // Bytes that arrived before a hang-up are still delivered, because POLLIN wins over POLLHUP;
    // the error comes once no data is left.
    if ((p.revents & POLLIN) == 0) return fail(hang_up());
    ssize_t n = ::read(fd_of(handle_), buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // Readable yet empty: the other end is gone.
    if (n == 0) return fail(hang_up());
    if (errno == EAGAIN || errno == EINTR) return 0;
    return fail(Error::from_errno(errno));
}

Result<std::size_t> SerialPortHandle::write(std::string_view bytes,
                                            std::chrono::milliseconds timeout) {
    if (bytes.empty()) return 0;
    pollfd p{fd_of(handle_), POLLOUT, 0};
    int ready = ::poll(&p, 1, poll_timeout(timeout));
    if (ready < 0) {
        if (errno == EINTR) return 0;
        return fail(Error::from_errno(errno));
    }
    if (ready == 0) return 0;
    // Unlike in read, a hang-up wins here even if POLLOUT is set too.
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return fail(hang_up());
    ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    // The count can be below bytes.size(); the caller sends what remains.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EINTR) return 0;
    return fail(Error::from_errno(errno));
}

// Blocks until the written bytes have been transmitted, with no time-out of its own;
// discard_output instead drops those still waiting.
Result<void> SerialPortHandle::flush() {
    if (::tcdrain(fd_of(handle_)) != 0) return fail(Error::from_errno(errno));
    return {};
}

Result<void> SerialPortHandle::discard_output() {
    if (::tcflush(fd_of(handle_), TCOFLUSH) != 0) return fail(Error::from_errno(errno));
    return {};
}

// The break condition lasts until clear_break ends it.
Result<void> SerialPortHandle::set_break() {
    if (::ioctl(fd_of(handle_), TIOCSBRK) != 0) return fail(Error::from_errno(errno));
    return {};
}

Result<void> SerialPortHandle::clear_break() {
    if (::ioctl(fd_of(handle_), TIOCCBRK) != 0) return fail(Error::from_errno(errno));
    return {};
}

Result<SerialPortHandle> open_serial_port_handle(std::string_view name,
                                                 const SerialSettings& settings) {
    // Opening does not wait for the device here, so the open time-out has nothing to bound.
    unique_fd fd(::open(std::string(name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(Error::from_errno(errno));
    if (!::isatty(fd.get())) return fail("not a serial device", ErrorKind::InvalidInput);
    // The port is claimed before apply_settings, so one that is already in use fails here with its
    // line settings untouched. LOCK_NB makes a held lock an immediate error instead of a wait.
    if (::ioctl(fd.get(), TIOCEXCL) != 0) return fail(Error::from_errno(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(Error::from_errno(errno));
    if (auto applied = apply_settings(fd.get(), settings); !applied)
        return std::unexpected(applied.error());
    return SerialPortHandle(fd.release());
}

Result<std::vector<std::string>> list_serial_ports() {
    return tty_ports_in("/sys/class/tty");
}

}  // namespace tarnwick::platform
