// Windows hand-over of an update: the PowerShell swap script is written to the scripts folder
// and started through WMI (Win32_Process.Create), whose processes are not the agent's
// children and stay outside its kill-on-close job. The process Create names is opened to
// learn when the script ends, and taken only when it was made no earlier than the hand-over.
#include "platform/update_handover.h"

#include <spdlog/logger.h>

#include "files/logging.h"
#include "platform/process.h"
#include "platform/system_program.h"
#include "platform/update_script.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

const std::string_view PROGRAM_DATA_FALLBACK = "C:\\ProgramData";
const std::string_view UPDATE_SCRIPT_NAME = "tarnwick-update.ps1";
const bool REPAIRS_SYSTEM_REGISTRATIONS = true;

namespace {

namespace fs = std::filesystem;

/// The hand-over command is waited for without a practical limit.
constexpr std::chrono::hours WMI_TIMEOUT{24};

// The path as UTF-8, unpaired surrogates replaced.
std::string text_of(const fs::path& path) {
    return win32::to_utf8(path.native());
}

std::uint64_t ticks_of(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A handle of the process `id` that the hand-over started at `handed_over` or later: a process
// of that id made before is another one, which took the id of one that ended. Unwatched when
// it cannot be had.
SwapScriptRun watch_process(DWORD id, const FILETIME& handed_over) {
    win32::UniqueHandle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process) return SwapScriptRun();
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user) ||
        ticks_of(created) < ticks_of(handed_over))
        return SwapScriptRun();
    return SwapScriptRun(reinterpret_cast<std::intptr_t>(process.release()));
}

}  // namespace

void SwapScriptRun::wait_for_end() const {
    if (watched()) ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), INFINITE);
}

void SwapScriptRun::close() {
    if (watched()) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, INVALID)));
}

std::optional<SwapScriptRun> hand_over_update_script(const UpdateHandover& handover) {
    auto log = component_logger("update");
    const std::string text = windows_swap_script(SwapScriptValues{
        handover.version, text_of(handover.logs), text_of(handover.install), text_of(handover.etc),
        text_of(handover.components), text_of(handover.scripts), text_of(handover.busy_marker)});
    auto script = write_swap_script(handover.scripts, text);
    if (!script) {
        log->error("[tarnwick-agent] agent_update: no swap script: {}", script.error().text());
        return std::nullopt;
    }

    FILETIME handed_over{};
    ::GetSystemTimeAsFileTime(&handed_over);
    const auto run = [&]() -> Result<CapturedRun> {
        auto options = system_program_options("powershell");
        if (!options) return fail(options.error());
        options->args = {"-NoProfile", "-Command",
                         wmi_handover_command(options->program, text_of(*script))};
        options->stdout_mode = StdioMode::Pipe;
        options->stderr_mode = StdioMode::Null;
        return run_capture(std::move(*options),
                           std::chrono::duration_cast<std::chrono::milliseconds>(WMI_TIMEOUT));
    }();
    if (!run || run->exit_code != 0) {
        log->error("[tarnwick-agent] agent_update: WMI handoff failed");
        return std::nullopt;
    }
    if (auto failure = wmi_handover_failure(run->output)) {
        log->error("{}", *failure);
        return std::nullopt;
    }
    const auto id = wmi_created_process_id(run->output);
    return id ? watch_process(*id, handed_over) : SwapScriptRun();
}

}  // namespace tarnwick::platform
