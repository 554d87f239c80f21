// Win32 serial ports: a COM port opened with CreateFile on `\\.\COMn`, its line settings in a
// DCB, reads and writes bounded through COMMTIMEOUTS, breaks with SetCommBreak and
// ClearCommBreak. Ports are the values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM.
#include "platform/serial.h"

#include <windows.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace {

using win32::as_handle;
using win32::as_intptr;
using win32::last_error;

// Opens serial ports by name, moves bytes through them under a time limit per call, and lists the
// ports the registry knows. open_serial_port_handle configures the line once and hands back a
// SerialPortHandle, which owns the Win32 handle and closes it. The time limits belong to the port
// rather than to a call, so read and write each set them again just before their transfer.
// Failures come back as a Result with the Win32 error, while a time-out is a success with a short
// or zero count.
constexpr std::string_view DEVICE_PREFIX = "\\\\.\\";
constexpr wchar_t SERIALCOMM_KEY[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Zero and negative time-outs become 1 ms, since a constant of 0 would also change how
// COMMTIMEOUTS is read.
DWORD timeout_ms(std::chrono::milliseconds timeout) {
    // MAXDWORD has a meaning of its own in COMMTIMEOUTS.
    return static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 1, MAXDWORD - 1));
}

Result<void> set_timeouts(HANDLE h, DWORD read_ms, DWORD write_ms) {
    COMMTIMEOUTS t{};
    // A read returns as soon as a byte is there, or after read_ms without one.
    t.ReadIntervalTimeout = MAXDWORD;
    // Both read fields at MAXDWORD with a constant strictly between 0 and MAXDWORD select this
    // mode, which is why timeout_ms clamps at both ends.
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = read_ms;
    // With a multiplier of 0 the limit does not grow with the length: 10 bytes and 10,000 bytes
    // both get write_ms.
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = write_ms;
    if (!::SetCommTimeouts(h, &t)) return fail(last_error());
    return {};
}

}  // namespace

SerialPortHandle& SerialPortHandle::operator=(SerialPortHandle&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::CloseHandle(as_handle(handle_));
        // Leaving INVALID in the source keeps its destructor from closing the handle that now
        // belongs here.
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

SerialPortHandle::~SerialPortHandle() {
    if (handle_ != INVALID) ::CloseHandle(as_handle(handle_));
}

// The copy refers to the same open port, which a second open could not reach because of share mode
// 0. Each copy closes its own handle, and the port is released with the last one.
Result<SerialPortHandle> SerialPortHandle::duplicate() const {
    if (handle_ == INVALID) return fail("the port is not open");
    HANDLE copy = nullptr;
    HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, as_handle(handle_), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return fail(last_error());
    return SerialPortHandle(as_intptr(copy));
}

// Returns what has arrived, often less than the buffer holds; 0 means that the time ran out, not
// that the port closed.
Result<std::size_t> SerialPortHandle::read(std::span<char> buffer,
                                           std::chrono::milliseconds timeout) {
    // A failure to set the time-out is ignored: the read goes ahead.
    (void)set_timeouts(as_handle(handle_), timeout_ms(timeout), 0);
    DWORD got = 0;
    auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    if (!::ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr))
        return fail(last_error());
    return static_cast<std::size_t>(got);
}

// The count may be smaller than the input, so the caller has to send the rest itself.
Result<std::size_t> SerialPortHandle::write(std::string_view bytes,
                                            std::chrono::milliseconds timeout) {
    if (bytes.empty()) return 0;
    (void)set_timeouts(as_handle(handle_), timeout_ms(timeout), timeout_ms(timeout));
    DWORD put = 0;
    auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    if (!::WriteFile(as_handle(handle_), bytes.data(), want, &put, nullptr)) {
        // A write time-out still reports what the port accepted before it.
        if (::GetLastError() == ERROR_TIMEOUT || ::GetLastError() == ERROR_SEM_TIMEOUT)
            return static_cast<std::size_t>(put);
        return fail(last_error());
    }
    return static_cast<std::size_t>(put);
}

// Waits until buffered output is sent, and takes no time limit of its own.
Result<void> SerialPortHandle::flush() {
    if (!::FlushFileBuffers(as_handle(handle_))) return fail(last_error());
    return {};
}

// Ends pending writes and empties the output buffer; received bytes stay.
Result<void> SerialPortHandle::discard_output() {
    if (!::PurgeComm(as_handle(handle_), PURGE_TXABORT | PURGE_TXCLEAR)) return fail(last_error());
    return {};
}

// The line stays in the break state until clear_break, so the caller decides its length.
Result<void> SerialPortHandle::set_break() {
    if (!::SetCommBreak(as_handle(handle_))) return fail(last_error());
    return {};
}

Result<void> SerialPortHandle::clear_break() {
    if (!::ClearCommBreak(as_handle(handle_))) return fail(last_error());
    return {};
}

Result<SerialPortHandle> open_serial_port_handle(std::string_view name,
                                                 const SerialSettings& settings) {
    std::string device(name);
    // COM10 becomes \\.\COM10; without the prefix, names above COM9 do not open.
    if (!device.starts_with(DEVICE_PREFIX)) device = std::string(DEVICE_PREFIX) + device;
    // Share mode 0: the port is this agent's alone while it is open.
    HANDLE h = ::CreateFileW(win32::to_wide(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_error());
    // Owned from here on, so each failing return below closes the port.
    SerialPortHandle port(as_intptr(h));

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    // Starting from the current state preserves the fields that are not assigned below.
    if (!::GetCommState(h, &dcb)) return fail(last_error());
    dcb.BaudRate = settings.baud_rate;
    dcb.ByteSize = settings.data_bits;
    dcb.fBinary = TRUE;
    dcb.fParity = settings.parity == SerialParity::None ? FALSE : TRUE;
    dcb.Parity = settings.parity == SerialParity::Odd    ? ODDPARITY
                 : settings.parity == SerialParity::Even ? EVENPARITY
                                                         : NOPARITY;
    // Any value other than 2 means one stop bit.
    dcb.StopBits = settings.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    // No flow control; the DTR setting stays as GetCommState found it.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(h, &dcb)) return fail(last_error());
    (void)set_timeouts(h, timeout_ms(settings.open_timeout), timeout_ms(settings.open_timeout));
    return port;
}

Result<std::vector<std::string>> list_serial_ports() {
    std::vector<std::string> ports;
    HKEY key = nullptr;
    LSTATUS opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, SERIALCOMM_KEY, 0, KEY_READ, &key);
    // Windows creates the key only once a port exists.
    if (opened == ERROR_FILE_NOT_FOUND) return ports;
    if (opened != ERROR_SUCCESS) return fail(win32::error_from_code(static_cast<DWORD>(opened)));
    for (DWORD index = 0;; ++index) {
        wchar_t value_name[256];
        // Both lengths are overwritten by the call and must be reset for each value; this one
        // counts characters, data_len bytes.
        DWORD name_len = 256;
        wchar_t data[256];
        DWORD data_len = sizeof(data);
        DWORD type = 0;
        LSTATUS got = ::RegEnumValueW(key, index, value_name, &name_len, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &data_len);
        if (got == ERROR_NO_MORE_ITEMS) break;
        if (got != ERROR_SUCCESS) {
            if (got == ERROR_MORE_DATA) continue;
            ::RegCloseKey(key);
            return fail(win32::error_from_code(static_cast<DWORD>(got)));
        }
        if (type != REG_SZ) continue;
        // The stored length may or may not include a terminator: COM3 with one is 10 bytes, so 5
        // characters, trimmed to 4.
        std::size_t chars = data_len / sizeof(wchar_t);
        while (chars > 0 && data[chars - 1] == L'\0') --chars;
        ports.push_back(win32::to_utf8(std::wstring_view(data, chars)));
    }
    ::RegCloseKey(key);
    return ports;
}

}  // namespace tarnwick::platform
