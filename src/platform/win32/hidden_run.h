// Running one of Windows' own console programs (`reg`, `icacls`) to its end without a console
// window and collecting what it printed.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"

namespace tarnwick::platform::win32 {

/// How a program run by run_hidden ended.
struct HiddenRun {
    DWORD exit_code = 0;
    /// Its standard output, byte for byte.
    std::string output;
};

/// Full path of `name` (such as "reg.exe") in the system folder, so that no program of that
/// name elsewhere on PATH or in the working folder is run instead.
std::wstring system_program(std::wstring_view name);

/// The environment block of a child on the agent's own road: the agent's environment with PATH
/// the system's folders alone (system_path_list).
std::wstring own_road_environment_block();

/// Runs `program` (a full path, as check_own_program requires) with `args` (UTF-8) without a
/// console window, started as the agent's own road starts a program (its PATH the system's
/// folders, the system folder its working folder): standard input from the null device,
/// standard output captured, standard error discarded; waits for its end. The child inherits
/// no handle of the agent but these. Fails when it cannot be started.
Result<HiddenRun> run_hidden(const std::wstring& program, const std::vector<std::string>& args);

}  // namespace tarnwick::platform::win32
