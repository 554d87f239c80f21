// Where the system's own programs are that the agent starts for its own work, and the options
// that start one of them on the agent's own road.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"
#include "platform/process.h"

namespace tarnwick::platform {

/// The absolute path of one of the system's own programs that the agent runs for its own
/// work, named as on Windows ("powershell", "schtasks", "sc.exe", "tasklist", "taskkill",
/// "cmd", "tar", "ping", "ps"); never a search of PATH, which another account may be able to
/// write. On Windows its path in the system folder (".exe" added to a name without an
/// extension; Windows PowerShell 5.1 in WindowsPowerShell\v1.0 under it). On POSIX the first
/// of /usr/sbin, /usr/bin, /sbin and /bin that holds it and whose copy passes the rule for code
/// (a copy that fails is passed over and named in the log); an error naming the program when
/// none does: NotFound when there is none, PermissionDenied when each was refused. Blocking
/// file work.
Result<std::string> system_program_path(std::string_view name);

/// Options that start the system's program `name` (system_program_path) on the agent's own
/// road, its arguments and streams still to be set; the lookup's error when there is none.
Result<SpawnOptions> system_program_options(std::string_view name);

/// run_capture of the system's program `name` with `args`, as the plain run_capture runs a
/// program (no input, standard output and standard error together); the lookup's error when
/// there is none.
Result<CapturedRun> run_system_program(std::string_view name, std::vector<std::string> args,
                                       std::chrono::milliseconds timeout);

}  // namespace tarnwick::platform
