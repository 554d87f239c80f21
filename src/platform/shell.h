// The platform's interactive shell and the environment a new shell starts with: which shell
// sessions run by default and get shell integration, how environment names compare, and
// where the machine's and the user's environment variables are kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"
#include "platform/process.h"

namespace tarnwick::platform {

/// How a shell is made to load the integration script.
enum class ShellIntegrationStyle {
    PowerShell,  ///< `pwsh -NoExit -Command "try { . '<script>' } catch {}"`
    Bash,        ///< `bash --noprofile --rcfile <script> -i`
};

/// The shell whose sessions get shell integration ("pwsh" on Windows, "bash" on POSIX); it is
/// also the first choice of a pseudo-console session that names no shell
/// (default_shell_program).
extern const std::string_view INTEGRATED_SHELL;
/// How INTEGRATED_SHELL loads its integration script.
extern const ShellIntegrationStyle INTEGRATED_SHELL_STYLE;
/// How the environment report names INTEGRATED_SHELL, and what it says of its integration.
extern const std::string_view INTEGRATED_SHELL_TITLE;
extern const std::string_view INTEGRATED_SHELL_HINT;

/// The program a pseudo-console session runs when it names none, for a shell whose environment
/// has `path` as PATH and `pathext` as PATHEXT. Windows: the first that may start of pwsh
/// (found on that PATH, judged by the rule for code as every program a search finds), Windows
/// PowerShell and cmd (the system folder's, judged as well), by its full path. POSIX:
/// INTEGRATED_SHELL, which the console layer finds on that PATH and judges as it starts it. An
/// Error naming each program looked for and why it was not taken when none may start. Blocking
/// file work.
Result<std::string> default_shell_program(std::optional<std::string_view> path,
                                          std::optional<std::string_view> pathext);

/// Environment variable naming the user's home folder ("USERPROFILE" on Windows, "HOME" on
/// POSIX); a new shell starts there.
extern const std::string_view HOME_DIR_ENV;
/// Whether environment variable names compare without regard to case (Windows).
extern const bool ENV_NAMES_IGNORE_CASE;
/// Separator between the entries of PATH (";" on Windows, ":" on POSIX).
extern const char PATH_LIST_SEPARATOR;

/// How a command text runs on the device outside any session: `/bin/sh -c <command>` on
/// POSIX, `cmd /S /C "<command>"` on Windows (passed on the raw command line, so that cmd sees
/// the text as typed, quotes included). The interpreter is the system's own, by its full path,
/// on the road of the owner's commands (ProgramRoad::OwnerCommand): never searched for, but the
/// command keeps the owner's environment, PATH included. Standard input is the null device.
SpawnOptions command_interpreter_options(std::string_view command);

/// One environment variable.
struct EnvironmentVariable {
    std::string name;
    std::string value;

    bool operator==(const EnvironmentVariable&) const = default;
};

/// The agent's own process environment, in its order.
std::vector<EnvironmentVariable> process_environment();

/// The machine-wide variables as they are stored now (Windows: the machine `Environment`
/// key, expandable values expanded; POSIX: MACHINE_ENVIRONMENT_FILE). Unreadable sources or
/// values are skipped.
std::vector<EnvironmentVariable> machine_environment();

/// The current user's variables as they are stored now (Windows: the user `Environment` key;
/// POSIX: the file user_environment_file() names).
std::vector<EnvironmentVariable> user_environment();

/// POSIX machine environment file.
inline constexpr std::string_view MACHINE_ENVIRONMENT_FILE = "/etc/environment";

/// POSIX per-user environment file: `.pam_environment` in HOME; empty when HOME is unset.
std::filesystem::path user_environment_file();

/// The variables of an environment file in the /etc/environment form: one NAME=value per
/// line, blank lines and "#" comments skipped, an optional leading "export ", one pair of
/// matching quotes around the value removed. Lines without a valid name are skipped.
std::vector<EnvironmentVariable> parse_environment_file(std::string_view text);

/// parse_environment_file of the file at `path`; nothing when it cannot be read.
std::vector<EnvironmentVariable> read_environment_file(const std::filesystem::path& path);

}  // namespace tarnwick::platform
