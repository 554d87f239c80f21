// POSIX shell facts: bash is the integrated shell; the machine and user environment come from
// /etc/environment and ~/.pam_environment; a command on the device runs under /bin/sh -c.
#include <cstdlib>

#include "platform/shell.h"

extern char** environ;

namespace tarnwick::platform {

const std::string_view INTEGRATED_SHELL = "bash";
const ShellIntegrationStyle INTEGRATED_SHELL_STYLE = ShellIntegrationStyle::Bash;
const std::string_view INTEGRATED_SHELL_TITLE = "bash (GNU Bash)";
const std::string_view INTEGRATED_SHELL_HINT =
    "GNU Bash \u2014 OSC 633 shell integration active (clean display + exit codes)";
const std::string_view HOME_DIR_ENV = "HOME";
const bool ENV_NAMES_IGNORE_CASE = false;
const char PATH_LIST_SEPARATOR = ':';

SpawnOptions command_interpreter_options(std::string_view command) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.road = ProgramRoad::OwnerCommand;
    options.arg("-c").arg(std::string(command));
    options.stdin_mode = StdioMode::Null;
    return options;
}

Result<std::string> default_shell_program(std::optional<std::string_view>,
                                          std::optional<std::string_view>) {
    return std::string(INTEGRATED_SHELL);
}

std::vector<EnvironmentVariable> process_environment() {
    std::vector<EnvironmentVariable> vars;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        vars.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
    }
    return vars;
}

std::vector<EnvironmentVariable> machine_environment() {
    return read_environment_file(std::filesystem::path(MACHINE_ENVIRONMENT_FILE));
}

std::filesystem::path user_environment_file() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::filesystem::path(home) / ".pam_environment";
}

std::vector<EnvironmentVariable> user_environment() {
    auto file = user_environment_file();
    if (file.empty()) return {};
    return read_environment_file(file);
}

}  // namespace tarnwick::platform
