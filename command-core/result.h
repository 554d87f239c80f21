// The error value every fallible operation of the agent returns, and the Result alias
// built on std::expected. No exception crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace tarnwick {

/// What kind of failure an error is, in the sense of an I/O error kind.
enum class ErrorKind { Other, NotFound, PermissionDenied, AlreadyExists, InvalidInput, TimedOut };

/// A failure with a human-readable text; `code` is set where a machine-readable code is defined.
struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    std::string code;

    Error() = default;
    explicit Error(std::string text, ErrorKind k = ErrorKind::Other, std::string c = {})
        : kind(k), message(std::move(text)), code(std::move(c)) {}

    const std::string& text() const { return message; }

    /// An error from an errno value; the text is the system's description of it.
    static Error from_errno(int err);
    /// An error from a std::error_code (as the standard library reports them).
    static Error from_error_code(const std::error_code& ec);
    /// The same error kind with a new text (keeps `code`).
    Error with_text(std::string text) const {
        Error e = *this;
        e.message = std::move(text);
        return e;
    }
};

template <class T = void>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure: `return fail("text");`.
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
    return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

}  // namespace tarnwick
