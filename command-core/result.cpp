// Error helpers.
#include "command-core/result.h"

#include <cerrno>
#include <cstring>

namespace tarnwick {

// Folds related errno values into one kind, and unlisted ones stay Other. `code` is left empty.
Error Error::from_errno(int err) {
    ErrorKind kind = ErrorKind::Other;
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            kind = ErrorKind::NotFound;
            break;
        case EACCES:
        case EPERM:
            kind = ErrorKind::PermissionDenied;
            break;
        case EEXIST:
            kind = ErrorKind::AlreadyExists;
            break;
        case EINVAL:
            kind = ErrorKind::InvalidInput;
            break;
        case ETIMEDOUT:
            kind = ErrorKind::TimedOut;
            break;
        default:
            break;
    }
    // The number is kept in the text because several values share a kind; on Linux ENOENT reads
    // "No such file or directory (os error 2)".
    return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", kind);
}

Error Error::from_error_code(const std::error_code& ec) {
    ErrorKind kind = ErrorKind::Other;
    // Maps a platform's own code to its portable condition where one exists, so the comparisons
    // below work for system-specific codes as well as errno values.
    auto cond = ec.default_error_condition();
    if (cond == std::errc::no_such_file_or_directory || cond == std::errc::not_a_directory) {
        kind = ErrorKind::NotFound;
    } else if (cond == std::errc::permission_denied || cond == std::errc::operation_not_permitted) {
        kind = ErrorKind::PermissionDenied;
    } else if (cond == std::errc::file_exists) {
        kind = ErrorKind::AlreadyExists;
    } else if (cond == std::errc::invalid_argument) {
        kind = ErrorKind::InvalidInput;
    } else if (cond == std::errc::timed_out) {
        kind = ErrorKind::TimedOut;
    }
    // Unlike from_errno, the text is the category's message alone, without the number.
    return Error(ec.message(), kind);
}

}  // namespace tarnwick
