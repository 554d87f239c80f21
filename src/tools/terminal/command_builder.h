// The description of a pseudo-console shell to start (program, arguments, environment,
// working directory), the fresh environment every new shell gets, and the pure pieces that
// turn a description into what Windows process creation takes: argument quoting, the PATH
// and PATHEXT search, the command line and the environment block.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"
#include "platform/found_program.h"
#include "platform/shell.h"

namespace tarnwick::terminal {

/// One variable of a shell's environment: the name with its case as last set, and the value.
struct EnvVar {
    std::string name;
    std::string value;

    bool operator==(const EnvVar&) const = default;
};

/// A shell's environment, keyed and ordered by normalize_env_name.
using EnvMap = std::map<std::string, EnvVar>;

/// The key of an environment name: where names ignore case, the lower-case form of a valid
/// UTF-8 name (ASCII, Latin, Greek and Cyrillic letters; other characters stay); otherwise,
/// and for invalid UTF-8, the name unchanged.
std::string normalize_env_name(std::string_view name,
                               bool ignore_case = platform::ENV_NAMES_IGNORE_CASE);

/// Where a fresh environment comes from.
struct EnvironmentSources {
    std::vector<platform::EnvironmentVariable> process;
    std::vector<platform::EnvironmentVariable> machine;
    std::vector<platform::EnvironmentVariable> user;
};

/// The agent's own environment overlaid with the machine variables (except USERNAME) and
/// then the user variables; a user PATH is appended to the PATH already there with
/// `path_separator`.
EnvMap fresh_environment(const EnvironmentSources& sources,
                         bool ignore_case = platform::ENV_NAMES_IGNORE_CASE,
                         char path_separator = platform::PATH_LIST_SEPARATOR);

/// fresh_environment of the platform's sources, read now.
EnvMap fresh_environment();

/// A shell to start.
struct ShellCommand {
    /// The program, then its arguments.
    std::vector<std::string> args;
    EnvMap env;
    /// Requested working directory.
    std::optional<std::string> cwd;

    /// `program` with no arguments and a fresh environment.
    explicit ShellCommand(std::string program);
    /// `program` with no arguments and the given environment.
    ShellCommand(std::string program, EnvMap environment);

    /// Appends one argument.
    void arg(std::string value) { args.push_back(std::move(value)); }
    /// Sets a variable, replacing an earlier one of the same key.
    void set_env(std::string_view name, std::string value);
    /// The value of a variable.
    std::optional<std::string> lookup_env(std::string_view name) const;
};

/// A text in debug form: in double quotes, with backslash, double quote and control
/// characters escaped.
std::string debug_form(std::string_view text);

/// Appends `arg` to a Windows command line, quoted so that the program's argument parser
/// reads it back unchanged.
void quote_argument(std::string_view arg, std::string& line);

/// The entries of a Windows PATH-style list: split at ";" outside double quotes, the quotes
/// removed, empty entries kept.
std::vector<std::string> split_path_list(std::string_view list);

/// Whether a file-system entry exists at a path.
using PathExists = std::function<bool(const std::string&)>;

/// The program to start for `program`: the first existing `dir\program`, else
/// `dir\program` with each PATHEXT extension (default ".EXE") in place of its own, over the
/// directories of `path`, that `judge` lets start; one it refuses is passed over and the search
/// goes on. An Error naming the refused ones when all that exist are refused; a NotFound Error
/// naming `program` when nothing exists or there is no PATH, so that no bare name ever reaches
/// process creation (which would look it up in the agent's current folder). An absolute
/// `program` is the one named, not one found: it is not judged, and comes back unchanged when
/// nothing exists. Empty PATHEXT entries are skipped.
Result<std::string> search_program(std::string_view program, std::optional<std::string_view> path,
                                   std::optional<std::string_view> pathext,
                                   const PathExists& exists, const platform::ProgramJudge& judge);

/// What Windows process creation takes: the program path and the command line (UTF-8 here;
/// the Win32 layer widens them).
struct ResolvedCommand {
    std::string program;
    std::string command_line;
};

/// The program found through the command's PATH and PATHEXT and passed by `judge`
/// (search_program, whose errors it returns; ComSpec, else "cmd.exe", when there are no
/// arguments) and the command line of the quoted program path and arguments. An argument
/// holding NUL fails with "invalid encoding for command line argument {}".
Result<ResolvedCommand> resolve_command_line(const ShellCommand& command, const PathExists& exists,
                                             const platform::ProgramJudge& judge);

/// Whether a path names an existing directory.
using IsDirectory = std::function<bool(const std::filesystem::path&)>;

/// The folder a shell starts in: the requested `cwd` when it is a directory, else the home
/// folder its environment names (HOME_DIR_ENV) when that is one, else none; a relative one
/// is joined onto `current_dir`.
std::optional<std::filesystem::path> working_directory(const ShellCommand& command,
                                                       const std::filesystem::path& current_dir,
                                                       const IsDirectory& is_dir);

/// working_directory against the real file system and the agent's current folder.
std::optional<std::filesystem::path> working_directory(const ShellCommand& command);

/// The Windows environment block in UTF-8: "name=value" and a NUL for each entry in map
/// order, then one more NUL.
std::string build_environment_block(const ShellCommand& command);

/// The "name=value" entries of the command's environment in map order (for POSIX exec).
std::vector<std::string> environment_entries(const ShellCommand& command);

}  // namespace tarnwick::terminal
