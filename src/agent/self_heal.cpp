// The start-up self-repair sequence.
#include "agent/self_heal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "agent/agent.h"
#include "files/paths.h"
#include "files/startup_log.h"
#include "life/test_hooks.h"
#include "platform/agent_process.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/system_program.h"
#include "platform/update_handover.h"
#include "platform/win_forms.h"
#include "plugins/update/markers.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

/// The label of the command that registers the agent's task.
constexpr std::string_view REGISTER_TASK_LABEL = "self-heal: Register-ScheduledTask TarnwickAgent";

/// The old task names, each ended then deleted.
constexpr std::string_view OLD_TASKS[] = {"TarnwickCommand", "TarnwickCommandTray"};

// Its metadata can be read.
bool present(const fs::path& path) {
    // The status of the path itself is read, without following a link, so a link whose target is
    // gone still counts as present. A missing path and one whose status cannot be read both give
    // false, and the callers then leave that path alone.
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && fs::exists(status);
}

std::string error_text(const std::error_code& ec) {
    return ec.message();
}

// A missing backup counts as a failed removal too.
void remove_stale_backup(const fs::path& backup, const SelfHealLog& log) {
    // `fs::remove` reports a missing file by returning false with no error set, so that case gets
    // a no-such-file code here to give the warning a text. The outcome goes only to the log: the
    // callers' error result does not change when the backup stays.
    std::error_code ec;
    if (fs::remove(backup, ec) && !ec) return;
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    log("self-heal: warning: cannot remove stale .bak: " + error_text(ec));
}

}  // namespace

// Only builds the list and runs nothing. The order is one kill, two service commands, an end and a
// delete for each of the two old tasks, then the registration: 1 + 2 + 4 + 1 = 8. The old agents
// are therefore stopped and their registrations dropped before the new task, which can start the
// agent by itself, exists.
std::vector<SelfHealCommand> self_heal_commands(std::uint32_t pid, std::string_view exe,
                                                std::string_view default_config) {
    const std::vector<std::string> powershell_head = {"-NoProfile", "-ExecutionPolicy", "Bypass",
                                                      "-Command"};
    // Both paths end up inside single-quoted PowerShell strings below, where a bare apostrophe in
    // a folder name would end the string early and turn the rest of the path into script.
    const std::string exe_quoted = platform::escape_powershell_single_quotes(exe);
    const std::string config_quoted = platform::escape_powershell_single_quotes(default_config);
    const std::string powershell = "powershell";
    const std::string sc = "sc.exe";
    const std::string schtasks = "schtasks";

    std::vector<SelfHealCommand> commands;
    auto kill_args = powershell_head;
    // Two conditions protect the running agent: its own process id, and any process started from
    // the same executable path. A process of either name is stopped only when both differ. The
    // doubled braces are fmt's escape for the literal braces of the script block.
    kill_args.push_back(fmt::format(
        "Get-Process tarnwick-agent,tarnwick-command -ErrorAction SilentlyContinue | Where-Object "
        "{{ $_.Id -ne {} -and $_.Path -ne '{}' }} | Stop-Process -Force",
        pid, exe_quoted));
    commands.push_back({"self-heal: kill stale procs", powershell, std::move(kill_args)});
    commands.push_back({"self-heal: sc stop TarnwickCommand", sc, {"stop", "TarnwickCommand"}});
    commands.push_back({"self-heal: sc delete TarnwickCommand", sc, {"delete", "TarnwickCommand"}});
    for (const auto task : OLD_TASKS) {
        const std::string name(task);
        // The end comes before the delete because deleting a scheduled task does not stop an
        // instance that is already running. `/F` suppresses the confirmation prompt, which would
        // otherwise wait for an answer until the step timed out.
        commands.push_back({"self-heal: schtasks /End " + name, schtasks, {"/End", "/TN", name}});
        commands.push_back(
            {"self-heal: schtasks /Delete " + name, schtasks, {"/Delete", "/TN", name, "/F"}});
    }
    auto register_args = powershell_head;
    // The configuration path sits in double quotes inside the single-quoted argument, so a path
    // with spaces reaches the agent as one argument. The second trigger fires every five minutes,
    // and `IgnoreNew` makes that a no-op while the task runs, so it only matters once the agent
    // has ended. A time limit of zero means no limit, and `-Force` replaces an existing task of
    // the same name.
    register_args.push_back(
        "Register-ScheduledTask -TaskName 'TarnwickAgent' -Action (New-ScheduledTaskAction "
        "-Execute '" +
        exe_quoted + "' -Argument '\"" + config_quoted +
        "\"') -Trigger (New-ScheduledTaskTrigger -AtStartup), (New-ScheduledTaskTrigger -Once -At "
        "(Get-Date) -RepetitionInterval (New-TimeSpan -Minutes 5)) -Principal "
        "(New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel "
        "Highest) -Settings (New-ScheduledTaskSettingsSet -ExecutionTimeLimit (New-TimeSpan "
        "-Seconds 0) -MultipleInstances IgnoreNew -RestartCount 3 -RestartInterval (New-TimeSpan "
        "-Minutes 1)) -Force");
    // The label must stay this constant: `run_self_heal` finds the registration by it when the
    // command has to be dropped.
    commands.push_back({std::string(REGISTER_TASK_LABEL), powershell, std::move(register_args)});
    return commands;
}

// Two independent steps, in this order: first make sure an executable exists, then put the pending
// one over it. With the executable missing and both other files there, the backup is renamed into
// place and the pending file then replaces it in the same call.
bool recover_half_swap(const fs::path& exe, const fs::path& swap_folder, const SelfHealLog& log) {
    const fs::path backup = swap_folder / std::string(HALF_SWAP_BACKUP);
    const fs::path pending = swap_folder / std::string(HALF_SWAP_PENDING);
    bool errors = false;
    std::error_code ec;

    if (!present(exe) && present(backup)) {
        if (auto moved = platform::rename_replace(backup, exe)) {
            log("self-heal: half-swap recovery: restored exe from .bak");
        } else {
            log(
                fmt::format("self-heal: CRITICAL half-swap recovery FAILED: cannot restore {} -> "
                            "{}: {} — attempting copy fallback (.bak preserved for manual "
                            "recovery)",
                            backup.string(), exe.string(), moved.error().message));
            // The copy can work where the rename did not, and it leaves the backup in its place,
            // so the backup is removed separately once the copy has succeeded. If the copy fails
            // too, the backup stays as the remaining source for a repair by hand.
            if (fs::copy_file(backup, exe, fs::copy_options::overwrite_existing, ec) && !ec) {
                log("self-heal: copy fallback restored the exe from .bak");
                remove_stale_backup(backup, log);
            } else {
                log(
                    fmt::format("self-heal: CRITICAL copy fallback FAILED too: {} — device may be "
                                "unbootable; .bak preserved, NOT claiming success",
                                error_text(ec)));
                errors = true;
            }
        }
    }

    // The executable is looked up again because the step above may just have restored it. Without
    // one, the pending file is not applied.
    if (present(exe) && present(pending)) {
        if (auto moved = platform::rename_replace(pending, exe)) {
            log("self-heal: half-swap recovery: applied pending .new over exe");
            remove_stale_backup(backup, log);
        } else {
            log(
                fmt::format("self-heal: CRITICAL half-swap recovery FAILED: cannot apply {} -> {}: "
                            "{} — keeping current exe (revert posture), .bak + .new preserved for "
                            "retry",
                            pending.string(), exe.string(), moved.error().message));
            errors = true;
        }
    }
    return errors;
}

void remove_stale_staged_files(const fs::path& swap_folder, const SelfHealLog& log) {
    for (const auto& path : update::staged_update_paths(swap_folder)) {
        if (!present(path)) continue;
        std::error_code ec;
        // As a file only: a folder in that place is not the update's and stays.
        if (fs::is_directory(fs::symlink_status(path, ec))) {
            log(fmt::format("self-heal: {} is a folder, not a staged update file — left in place",
                            path.string()));
            continue;
        }
        fs::remove(path, ec);
        if (ec) {
            log(fmt::format("self-heal: warning: cannot remove stale staged file {}: {}",
                            path.string(), error_text(ec)));
        } else {
            log("self-heal: removed stale staged file " + path.string());
        }
    }
}

void tidy_staged_files(const fs::path& swap_folder, const fs::path& busy_marker,
                       const SelfHealLog& log, std::chrono::system_clock::time_point now) {
    // The marker's age is judged against `now`, which callers can pass in to get a fixed result
    // instead of one that depends on the clock.
    if (update::update_busy_fresh(busy_marker, now)) {
        log(fmt::format(
            "self-heal: an update is under way ({} is fresh) — staged files left in place",
            busy_marker.string()));
        return;
    }
    remove_stale_staged_files(swap_folder, log);
}

// No failure leaves this function except as a log line, so the caller goes on to the next command
// whatever happened to this one.
void run_step_with_timeout(const SelfHealCommand& command, const SelfHealLog& log,
                           std::chrono::milliseconds timeout) {
    log(command.label + " \u2026");
    // The lambda folds two failures into one result: a program that cannot be resolved and a spawn
    // that fails both reach the single "spawn failed" line below.
    auto child = [&]() -> Result<platform::Child> {
        auto options = platform::system_program_options(command.program);
        if (!options) return fail(options.error());
        options->args = command.args;
        options->stdin_mode = platform::StdioMode::Inherit;
        return platform::spawn(*options);
    }();
    if (!child) {
        log(fmt::format("{} spawn failed: {}", command.label, child.error().message));
        return;
    }
    // The result has two layers: an error when the wait itself failed, otherwise an optional that
    // is empty when the time ran out and holds the exit code when the child ended. That is why the
    // code is read as `**ended`.
    auto ended = child->wait_for(timeout);
    if (!ended) {
        log(fmt::format("{} wait error: {}", command.label, ended.error().message));
        return;
    }
    if (!*ended) {
        (void)child->kill();
        (void)child->wait();
        log(command.label + " TIMED OUT — killed, continuing");
        return;
    }
    if (**ended == 0) {
        log(command.label + " ok");
    } else {
        // A nonzero exit is just recorded. It is the normal case for the stop, end and delete
        // commands on a machine that has no old service or tasks.
        log(fmt::format("{} exit {}", command.label, **ended));
    }
}

void run_self_heal(const fs::path& exe, bool install_trusted) {
    const SelfHealLog log = [](std::string_view line) { startup_log(line); };
    const fs::path swap_folder = install_dir();
    bool errors = false;
    // `errors` can only be set in this branch. Failed repair commands do not touch it, so the
    // closing line can read "complete" after a command has exited with an error.
    if (install_trusted) {
        errors = recover_half_swap(exe, swap_folder, log);
        tidy_staged_files(swap_folder, update::update_busy_marker_path(), log);
    } else {
        log("self-heal: install folder not trusted — no half-swap recovery, staged files left, "
            "no task registration");
    }
    if (auto delay = test_hook_env(TEST_HOOK_SELF_HEAL_DELAY_MS)) {
        unsigned ms = 0;
        // Text that is not a number, or one too large for the type, leaves `ms` at 0 and so gives
        // no delay. The wait is capped at the step timeout: "1500" sleeps 1500 ms, "90000" sleeps
        // 30000 ms.
        std::from_chars(delay->data(), delay->data() + delay->size(), ms);
        const auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(ms),
                                                              SELF_HEAL_STEP_TIMEOUT);
        log(fmt::format("self-heal: test delay of {} ms …", wait.count()));
        std::this_thread::sleep_for(wait);
    }
    if (platform::REPAIRS_SYSTEM_REGISTRATIONS) {
        auto commands = self_heal_commands(platform::current_process_id(), exe.string(),
                                           default_config_path().string());
        // The task would run, as SYSTEM, an executable that another account may replace.
        if (!install_trusted)
            std::erase_if(commands,
                          [](const SelfHealCommand& c) { return c.label == REGISTER_TASK_LABEL; });
        // The commands run one after another, each with its own 30 second limit, so eight that all
        // hang hold up the sequence for about four minutes.
        for (const auto& command : commands) run_step_with_timeout(command, log);
    }
    log(errors ? "self-heal: complete WITH ERRORS — see CRITICAL lines above"
               : "self-heal: complete");
}

}  // namespace tarnwick
