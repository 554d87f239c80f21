// Serial targets, the open-port registry, the validated open and port claims.
#include "tools/terminal/serial.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "text/text.h"

namespace tarnwick::terminal {

namespace {

/// Ids of successful opens, reopens included; never reused while the agent runs.
std::atomic<std::uint64_t> g_port_counter{0};

/// An unsigned decimal number with an optional leading "+"; none for anything else or
/// overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    // std::from_chars takes no leading plus, so one is removed here; a second one, as in "++5",
    // still makes the parse fail.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks are needed: "9600x" converts to 9600 but stops at the x, and 256 for an 8-bit T
    // is reported as out of range. Either way the caller gets none rather than a shortened or
    // wrapped number.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Only A to Z change, whatever the locale, so the bytes of UTF-8 text beyond ASCII pass through
// untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

CommandError internal(std::string text) {
    return CommandError(CommandError::Internal{std::move(text)});
}

std::string already_open_text(std::string_view port_name) {
    return fmt::format(
        "{} is already open in another Tarnwick session — use that session, or close it and "
        "retry",
        port_name);
}

// Reads the registry without locking it, so the caller must hold context.mu. The name must match
// exactly, case included.
bool registered(const SerialContext& context, std::string_view port_name) {
    return std::any_of(
        context.entries.begin(), context.entries.end(),
        [&](const SerialContext::Entry& e) { return e.port.port_name == port_name; });
}

}  // namespace

// Example: " COM3?baud=9600&parity=E " gives port name "COM3", baud rate 9600 and parity "e", with
// data and stop bits absent.
SerialTarget parse_serial_target(std::string_view target) {
    target = trim_unicode(target);
    SerialTarget parsed;
    const auto question = target.find('?');
    // Without a question mark the position is npos, and substr then takes the whole text as the
    // port name.
    parsed.port_name = std::string(target.substr(0, question));
    if (question == std::string_view::npos) return parsed;
    std::string_view rest = target.substr(question + 1);
    while (true) {
        const auto amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        // Pieces without "=" and unknown keys are skipped, and keys are case-sensitive. A repeated
        // key overwrites the earlier one, so "baud=9600&baud=x" ends with no baud rate. A number
        // that fits its type is kept even when no port could use it: data=9 is refused at the
        // open, while data=300 overflows, counts as absent and leaves the default.
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            std::string_view key = piece.substr(0, eq);
            std::string_view value = piece.substr(eq + 1);
            if (key == "baud")
                parsed.baud_rate = parse_unsigned<std::uint32_t>(value);
            else if (key == "parity")
                parsed.parity = ascii_lower(value);
            else if (key == "data")
                parsed.data_bits = parse_unsigned<std::uint8_t>(value);
            else if (key == "stop")
                parsed.stop_bits = parse_unsigned<std::uint8_t>(value);
        }
        // The last piece has no "&" after it, so the test comes after the piece is handled; a
        // trailing "&" only adds an empty piece, which is skipped.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return parsed;
}

std::optional<platform::SerialParity> parity_named(std::string_view text) {
    // Lowered here as well because an open request can pass its parity without going through
    // parse_serial_target.
    const std::string lower = ascii_lower(text);
    if (lower == "none" || lower == "n") return platform::SerialParity::None;
    if (lower == "odd" || lower == "o") return platform::SerialParity::Odd;
    if (lower == "even" || lower == "e") return platform::SerialParity::Even;
    return std::nullopt;
}

std::pair<std::string, std::uint32_t> serial_target_port_baud(std::string_view target,
                                                              std::uint32_t default_baud) {
    SerialTarget parsed = parse_serial_target(target);
    return {std::move(parsed.port_name), parsed.baud_rate.value_or(default_baud)};
}

SharedSerialContext new_serial_context(std::chrono::milliseconds open_timeout,
                                       std::uint32_t default_baud_rate,
                                       SerialPortLister list_ports) {
    // The context holds a mutex and so can't be copied or moved; it is built in place and filled
    // before anyone else can see it, which is why no lock is taken.
    auto context = std::make_shared<SerialContext>();
    context->open_timeout = open_timeout;
    context->default_baud_rate = default_baud_rate;
    context->list_ports = std::move(list_ports);
    return context;
}

std::expected<std::pair<std::string, std::uint32_t>, CommandError> open_serial_port(
    SerialContext& context, std::string_view port_name, std::optional<std::uint32_t> baud_rate,
    std::optional<std::uint8_t> data_bits, const std::optional<std::string>& parity,
    std::optional<std::uint8_t> stop_bits) {
    platform::SerialSettings settings;
    settings.baud_rate = baud_rate.value_or(context.default_baud_rate);
    settings.open_timeout = context.open_timeout;
    // All line settings are checked before the registry or the device is touched, so a bad one
    // never opens a port.
    if (data_bits) {
        if (*data_bits < 5 || *data_bits > 8)
            return std::unexpected(
                internal(fmt::format("invalid data_bits: {} (5/6/7/8)", *data_bits)));
        settings.data_bits = *data_bits;
    }
    if (parity) {
        const auto named = parity_named(*parity);
        if (!named)
            return std::unexpected(
                internal(fmt::format("invalid parity: {} (odd/even/none)", *parity)));
        settings.parity = *named;
    }
    if (stop_bits) {
        if (*stop_bits != 1 && *stop_bits != 2)
            return std::unexpected(
                internal(fmt::format("invalid stop_bits: {} (1/2)", *stop_bits)));
        settings.stop_bits = *stop_bits;
    }
    {
        // This early look spares a pointless open. The lock ends with the block because the open
        // may block for a while, and listings and removals must not wait for it.
        std::lock_guard lock(context.mu);
        if (registered(context, port_name))
            return std::unexpected(internal(already_open_text(port_name)));
    }

    auto handle = platform::open_serial_port_handle(port_name, settings);
    if (!handle) {
        // A failed open is sorted by whether the port is present: a listed name means something
        // holds it, anything else is reported as not found. A listing that fails itself also ends
        // as not found.
        auto listed = context.list_ports ? context.list_ports() : platform::list_serial_ports();
        if (listed && std::any_of(listed->begin(), listed->end(), [&](const std::string& name) {
                return equal_ignoring_ascii_case(name, port_name);
            }))
            return std::unexpected(internal(fmt::format(
                "{} is in use by another program or an open Tarnwick session ({}) — close that "
                "program or session and retry",
                port_name, handle.error().text())));
        return std::unexpected(CommandError(CommandError::SerialPortNotFound{
            fmt::format("{}: {}", port_name, handle.error().text())}));
    }

    // fetch_add returns the old value, so the first id is "port-1". An open that then loses the
    // race below still uses up its number, which leaves a gap.
    std::string id = fmt::format("port-{}", g_port_counter.fetch_add(1) + 1);
    std::lock_guard lock(context.mu);
    // Another open may have raced this one while the registry was unlocked.
    if (registered(context, port_name))
        return std::unexpected(internal(already_open_text(port_name)));
    // The id is copied into the entry, since the return below moves it out.
    context.entries.push_back(SerialContext::Entry{
        OpenSerialPort{id, std::string(port_name), settings.baud_rate}, std::move(*handle)});
    return std::pair{std::move(id), settings.baud_rate};
}

std::expected<SessionSerialPort, CommandError> open_serial_for_session(SerialContext& context,
                                                                       const SerialTarget& target) {
    auto opened = open_serial_port(context, target.port_name, target.baud_rate, target.data_bits,
                                   target.parity, target.stop_bits);
    if (!opened) return std::unexpected(opened.error());
    auto& [id, baud] = *opened;
    // Starts as a failure so that an entry removed by another thread between the open and this
    // lookup ends in the same error path as a failed duplicate.
    Result<platform::SerialPortHandle> copy = fail("the port is not open");
    {
        std::lock_guard lock(context.mu);
        // Searched by id, not taken from the back: the registry was unlocked since the open, and
        // other entries may have come or gone.
        auto it = std::find_if(context.entries.begin(), context.entries.end(),
                               [&](const SerialContext::Entry& e) { return e.port.id == id; });
        if (it != context.entries.end()) copy = it->handle.duplicate();
    }
    if (!copy) {
        // Called after the block above has ended, because remove_open_port locks context.mu itself
        // and that mutex is not recursive.
        remove_open_port(context, id);
        return std::unexpected(CommandError(CommandError::SerialPortNotOpen{id}));
    }
    return SessionSerialPort{std::move(*copy), std::move(id), baud};
}

bool remove_open_port(SerialContext& context, std::string_view port_id) {
    // Declared before the lock so that it is destroyed after it: the handle closes once the
    // registry is unlocked, and a slow close holds up nobody else. Swapping these two lines would
    // undo that.
    std::optional<platform::SerialPortHandle> closing;
    std::lock_guard lock(context.mu);
    auto it = std::find_if(context.entries.begin(), context.entries.end(),
                           [&](const SerialContext::Entry& e) { return e.port.id == port_id; });
    if (it == context.entries.end()) return false;
    closing.emplace(std::move(it->handle));
    context.entries.erase(it);
    return true;
}

std::vector<OpenSerialPort> list_open_ports(SerialContext& context) {
    std::lock_guard lock(context.mu);
    std::vector<OpenSerialPort> ports;
    ports.reserve(context.entries.size());
    // Only the descriptions are copied; the handles stay in the registry.
    for (const auto& e : context.entries) ports.push_back(e.port);
    return ports;
}

void PortClaim::release() {
    std::lock_guard lock(mu_);
    // The exchange empties the claim first, so a repeated release, such as the destructor's after
    // a close, does nothing. The claim's lock is taken before the registry's, so a caller must not
    // hold context.mu.
    if (auto id = std::exchange(port_id_, std::nullopt)) remove_open_port(*context_, *id);
}

void PortClaim::replace(std::string port_id) {
    std::lock_guard lock(mu_);
    // Repeats the body of release() instead of calling it, as mu_ is already held. The new id must
    // differ from the held one, whose entry is removed here.
    if (auto id = std::exchange(port_id_, std::nullopt)) remove_open_port(*context_, *id);
    port_id_ = std::move(port_id);
}

std::optional<std::string> PortClaim::port_id() const {
    std::lock_guard lock(mu_);
    return port_id_;
}

// The id is not checked against the registry; if it has no entry, the later release simply removes
// nothing.
std::shared_ptr<PortClaim> new_port_claim(SharedSerialContext context, std::string port_id) {
    return std::make_shared<PortClaim>(std::move(context), std::move(port_id));
}

}  // namespace tarnwick::terminal
