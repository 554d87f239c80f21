// Pure builders of the Windows update hand-over, platform-neutral so that they are tested
// everywhere: the PowerShell swap script, the WMI command that starts it outside the agent's
// job, and the reading of what that command printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

/// The values the swap script is written for, as text.
struct SwapScriptValues {
    std::string version;
    std::string logs;
    std::string install;
    std::string etc;
    std::string components;
    std::string scripts;
    /// The busy marker the script removes at its end, where the agent made it.
    std::string marker;
};

/// The UTF-8 byte-order mark. Windows PowerShell 5.1 reads a script without it in the ANSI
/// code page, which garbles non-ASCII paths and turns some of their bytes into quote
/// characters.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

/// The PowerShell swap script as the bytes of its file: the UTF-8 byte-order mark, then the
/// text, in which each value is assigned once, as one single-quoted string, and every
/// statement works on those variables. It writes files only under fresh names, created with
/// CreateNew and renamed into place, never through a name that is there already, and removes
/// the busy marker whichever way it ends (a finally block around all it does).
std::string windows_swap_script(const SwapScriptValues& values);

/// The PowerShell text that has WMI's Win32_Process.Create start
/// `"<powershell>" -NoProfile -ExecutionPolicy Bypass -File "<script>"` (`powershell`: the full
/// path of the program; the policy for that process alone, since the machine's may refuse
/// script files) and prints the answer as compact JSON.
std::string wmi_handover_command(std::string_view powershell, std::string_view script_path);

/// The log line for what the WMI command printed, or nothing when Create accepted the
/// process (ReturnValue 0).
std::optional<std::string> wmi_handover_failure(std::string_view output);

/// The id of the process Create started, from what the WMI command printed (its `ProcessId`, a
/// whole number from 1 to 2^32 - 1); none when it names none.
std::optional<std::uint32_t> wmi_created_process_id(std::string_view output);

}  // namespace tarnwick::platform
