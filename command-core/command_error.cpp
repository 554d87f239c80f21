// Texts, codes and the general-error form of CommandError.
#include "command-core/command_error.h"

#include <array>

#include <fmt/format.h>

namespace tarnwick {
namespace {

using CE = CommandError;

// One overload exists per alternative of the variant, and std::visit in to_string() picks it at
// compile time, so an alternative added without an overload here fails to compile. Fields go in as
// format arguments, so braces inside a host or reason come out unchanged instead of being read as
// placeholders.
std::string text(const CE::SshConnectFailed& e) {
    return fmt::format("SSH connection failed to {}: {}", e.host, e.reason);
}
std::string text(const CE::SshTimeout& e) {
    return fmt::format("SSH connection to {} timed out", e.host);
}
std::string text(const CE::SerialPortNotFound& e) {
    return fmt::format("Serial port not found: {}", e.port);
}
std::string text(const CE::SerialPortNotOpen& e) {
    return fmt::format("Serial port not open: {}", e.port);
}
std::string text(const CE::SessionNotFound& e) {
    return fmt::format("Session not found: {}", e.session_id);
}
std::string text(const CE::SessionBusy& e) {
    return fmt::format("Session busy (another execute in progress): {}", e.session_id);
}
std::string text(const CE::HumanInControl& e) {
    return fmt::format("A human holds this session (control handed over): {}", e.session_id);
}
std::string text(const CE::ApprovalDenied& e) {
    return fmt::format("The operator denied this command in session {}", e.session_id);
}
std::string text(const CE::ApprovalTimeout& e) {
    return fmt::format(
        "No approval decision arrived in time for session {}; the command was not run",
        e.session_id);
}
std::string text(const CE::InvalidParams& e) {
    return fmt::format("Invalid parameters: {}", e.message);
}
std::string text(const CE::Keychain& e) {
    return fmt::format("Keychain error: {}", e.message);
}
std::string text(const CE::Internal& e) {
    return fmt::format("Internal error: {}", e.message);
}

// Alternatives may share a kind and still be told apart by code: ssh_timeout and approval_timeout
// are both TimedOut.
struct Code {
    std::string_view code;
    ErrorKind kind;
};

// Indexed like the alternatives of CommandError::Variant.
constexpr std::array<Code, std::variant_size_v<CE::Variant>> CODES = {{
    {"ssh_connect_failed", ErrorKind::Other},
    {"ssh_timeout", ErrorKind::TimedOut},
    {"serial_port_not_found", ErrorKind::NotFound},
    {"serial_port_not_open", ErrorKind::Other},
    {"session_not_found", ErrorKind::NotFound},
    {"session_busy", ErrorKind::Other},
    {"human_in_control", ErrorKind::PermissionDenied},
    {"approval_denied", ErrorKind::PermissionDenied},
    {"approval_timeout", ErrorKind::TimedOut},
    {"invalid_params", ErrorKind::InvalidInput},
    {"keychain", ErrorKind::Other},
    {"internal", ErrorKind::Other},
}};

}  // namespace

std::string CommandError::to_string() const {
    return std::visit([](const auto& e) { return text(e); }, value_);
}

// The variant's index picks the row: SessionNotFound is the fifth alternative, index 4, and row 4
// holds "session_not_found". The compiler checks no more than that the rows fit the array, so
// reordering the alternatives means reordering CODES too. The view points at a string literal and
// stays valid after the error object is gone.
std::string_view CommandError::error_code() const {
    return CODES[value_.index()].code;
}

// Flattens the variant into text, kind and code; the fields survive only inside the text. The
// header's fail() goes through here.
Error CommandError::to_error() const {
    const auto& c = CODES[value_.index()];
    return Error(to_string(), c.kind, std::string(c.code));
}

}  // namespace tarnwick
