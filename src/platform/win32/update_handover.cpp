// Windows hand-over of an update: the PowerShell swap script is written to the scripts folder
// and started through WMI (Win32_Process.Create), whose processes are not the agent's
// children and stay outside its kill-on-close job.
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

}  // namespace

bool hand_over_update_script(const UpdateHandover& handover) {
    auto log = component_logger("update");
    const std::string text = windows_swap_script(SwapScriptValues{
        handover.version, text_of(handover.logs), text_of(handover.install), text_of(handover.etc),
        text_of(handover.components), text_of(handover.scripts), text_of(handover.busy_marker)});
    auto script = write_swap_script(handover.scripts, text);
    if (!script) {
        log->error("[tarnwick-agent] agent_update: no swap script: {}", script.error().text());
        return false;
    }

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
        return false;
    }
    if (auto failure = wmi_handover_failure(run->output)) {
        log->error("{}", *failure);
        return false;
    }
    return true;
}

}  // namespace tarnwick::platform
