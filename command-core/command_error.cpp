// Texts, codes and the general-error form of CommandError.
#include "command-core/command_error.h"

#include <array>

namespace tarnwick {
namespace {

using CE = CommandError;

std::string text(const CE::SshConnectFailed& e) {
    return "SSH connection failed to " + e.host + ": " + e.reason;
}
std::string text(const CE::SshTimeout& e) {
    return "SSH connection to " + e.host + " timed out";
}
std::string text(const CE::SerialPortNotFound& e) {
    return "Serial port not found: " + e.port;
}
std::string text(const CE::SerialPortNotOpen& e) {
    return "Serial port not open: " + e.port;
}
std::string text(const CE::SessionNotFound& e) {
    return "Session not found: " + e.session_id;
}
std::string text(const CE::SessionBusy& e) {
    return "Session busy (another execute in progress): " + e.session_id;
}
std::string text(const CE::HumanInControl& e) {
    return "A human holds this session (control handed over): " + e.session_id;
}
std::string text(const CE::ApprovalDenied& e) {
    return "The operator denied this command in session " + e.session_id;
}
std::string text(const CE::ApprovalTimeout& e) {
    return "No approval decision arrived in time for session " + e.session_id +
           "; the command was not run";
}
std::string text(const CE::InvalidParams& e) {
    return "Invalid parameters: " + e.message;
}
std::string text(const CE::Keychain& e) {
    return "Keychain error: " + e.message;
}
std::string text(const CE::Internal& e) {
    return "Internal error: " + e.message;
}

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

std::string_view CommandError::error_code() const {
    return CODES[value_.index()].code;
}

Error CommandError::to_error() const {
    const auto& c = CODES[value_.index()];
    return Error(to_string(), c.kind, std::string(c.code));
}

}  // namespace tarnwick
