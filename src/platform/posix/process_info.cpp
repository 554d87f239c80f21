// POSIX facts about the running program.
#include "platform/process_info.h"

#include <unistd.h>

#include <system_error>

namespace tarnwick::platform {

// Finds the running program's own path through the /proc/self/exe link, giving none when the link
// cannot be read, and tells whether standard input is a terminal.
const std::string_view EXE_SUFFIX = "";

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::filesystem::path fallback_install_dir() {
    return "/opt/tarnwick";
}

bool stdin_is_interactive() {
    return ::isatty(STDIN_FILENO) == 1;
}

}  // namespace tarnwick::platform
