// Facts about the running program and its platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::platform {

/// Suffix of executable file names (".exe" on Windows, empty elsewhere).
extern const std::string_view EXE_SUFFIX;

/// Full path of the running executable, when the system can tell.
std::optional<std::filesystem::path> executable_path();

/// Install folder used when neither the registry nor the executable's path gives one.
std::filesystem::path fallback_install_dir();

/// True when standard input is an interactive terminal (someone could press Enter).
bool stdin_is_interactive();

}  // namespace tarnwick::platform
