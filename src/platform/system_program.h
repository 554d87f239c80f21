// Where the system's own programs are that the agent starts for its own work.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform {

/// The program to start for one of the system's own programs that the agent runs for its own
/// work, named as on Windows ("powershell", "schtasks", "sc.exe", "tasklist", "taskkill",
/// "cmd", "tar", "ping"). On Windows its full path in the system folder (".exe" added to a
/// name without an extension; Windows PowerShell 5.1 in WindowsPowerShell\v1.0 under it), so
/// that no program of that name earlier on PATH, which another account may be able to write,
/// runs with the agent's rights. On POSIX the name as it is, found on the agent's own PATH.
std::string system_program_path(std::string_view name);

}  // namespace tarnwick::platform
