// The one error type of the terminal and device operations: each variant has a fixed
// human-readable text, shown as it stands, and a fixed machine-readable code.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "command-core/result.h"

namespace tarnwick {

class CommandError {
  public:
    struct SshConnectFailed {
        std::string host;
        std::string reason;
    };
    struct SshTimeout {
        std::string host;
    };
    struct SerialPortNotFound {
        std::string port;
    };
    struct SerialPortNotOpen {
        std::string port;
    };
    struct SessionNotFound {
        std::string session_id;
    };
    struct SessionBusy {
        std::string session_id;
    };
    struct HumanInControl {
        std::string session_id;
    };
    struct ApprovalDenied {
        std::string session_id;
    };
    struct ApprovalTimeout {
        std::string session_id;
    };
    struct InvalidParams {
        std::string message;
    };
    struct Keychain {
        std::string message;
    };
    struct Internal {
        std::string message;
    };

    using Variant =
        std::variant<SshConnectFailed, SshTimeout, SerialPortNotFound, SerialPortNotOpen,
                     SessionNotFound, SessionBusy, HumanInControl, ApprovalDenied, ApprovalTimeout,
                     InvalidParams, Keychain, Internal>;

    /// True when V is one of the variants (and nothing merely convertible to one).
    template <class V>
    static constexpr bool is_variant_member =
        []<class... Ts>(std::type_identity<std::variant<Ts...>>) {
            return (std::is_same_v<V, Ts> || ...);
        }(std::type_identity<Variant>{});

    /// Built from any one variant, e.g. `CommandError(CommandError::SessionNotFound{id})`.
    template <class V>
    requires is_variant_member<std::remove_cvref_t<V>> CommandError(V&& v)
        : value_(std::forward<V>(v)) {}

    const Variant& value() const { return value_; }

    /// The variant's text with its fields inserted unchanged.
    std::string to_string() const;
    /// The variant's machine-readable code, e.g. "session_not_found".
    std::string_view error_code() const;
    /// The same failure as a general error carrying the text and the code.
    Error to_error() const;

  private:
    Variant value_;
};

/// The display text of `error`.
inline std::string to_string(const CommandError& error) {
    return error.to_string();
}

/// The machine-readable code of `error`.
inline std::string_view error_code(const CommandError& error) {
    return error.error_code();
}

/// Shorthand for returning a CommandError from a function that returns Result.
inline std::unexpected<Error> fail(const CommandError& error) {
    return std::unexpected<Error>(error.to_error());
}

}  // namespace tarnwick
