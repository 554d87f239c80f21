// The small pure functions that turn what a client gives into what the session manager
// needs: SSH targets (user@host:port), IPv6 host brackets, and the shell label and display
// label of a pseudo-console session. None of the parsers fails: every input gives a result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace tarnwick::terminal {

/// Port of an SSH target that names none (or an unusable one).
inline constexpr std::uint16_t DEFAULT_SSH_PORT = 22;
/// User of an SSH target without an "@".
inline constexpr std::string_view DEFAULT_SSH_USER = "root";

/// An SSH target split into its parts.
struct SshTarget {
    /// The part before the first "@" (possibly empty); DEFAULT_SSH_USER without one.
    std::string user;
    /// The host, brackets of an IPv6 literal removed.
    std::string host;
    std::uint16_t port = DEFAULT_SSH_PORT;

    bool operator==(const SshTarget&) const = default;
};

/// Splits `[user@]host[:port]` (an IPv6 host with a port in brackets) after trimming white
/// space. An empty, malformed or too large port gives DEFAULT_SSH_PORT; an unbracketed text
/// with several ":" is an IPv6 host without a port.
SshTarget parse_ssh_target(std::string_view target);

/// `text` without the brackets around it when it starts with "[" and ends with "]";
/// otherwise unchanged.
std::string strip_host_brackets(std::string_view text);

/// The last normal component of `path` read as a Windows path (backslash and slash both
/// separate, trailing separators ignored, a drive or UNC prefix is not a component); none for
/// a bare root or prefix, or when the last component is "..".
std::optional<std::string> windows_file_name(std::string_view path);

/// The shell of a session: for kind "pty" the file name of `shell` (lower-cased, ".exe"
/// optional) when it is "cmd", "pwsh", "powershell" or the platform's integrated shell, an
/// empty shell naming the integrated shell; "unknown" for anything else and for every other
/// kind.
std::string shell_label(std::string_view kind, std::string_view shell,
                        std::string_view integrated = platform::INTEGRATED_SHELL);

/// The display label of a pseudo-console session started with `target`: the default
/// shell's name ("PowerShell" for pwsh) when the target is empty, else the target's file
/// name as written, else the whole target.
std::string pty_session_label(std::string_view target,
                              std::string_view integrated = platform::INTEGRATED_SHELL);

}  // namespace tarnwick::terminal
