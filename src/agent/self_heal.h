// Self-repair at console start: what an interrupted update left behind (a half-swapped
// executable, staged files), then the system's registrations of the agent brought into their
// one supported shape (no older agent processes, no old service or tasks, the scheduled task
// registered afresh). Every outcome is one "self-heal: " line. Staged files stay while an
// update is under way.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

/// Longest run of one repair command.
inline constexpr std::chrono::seconds SELF_HEAL_STEP_TIMEOUT{30};

/// The files of a half-finished swap, in the install directory. They keep their Windows names
/// on every platform: elsewhere "tarnwick-agent.new" is the staged update, which a swap must
/// never take for a pending one.
inline constexpr std::string_view HALF_SWAP_BACKUP = "tarnwick-agent.exe.bak";
inline constexpr std::string_view HALF_SWAP_PENDING = "tarnwick-agent.exe.new";

/// Where the self-repair writes its lines.
using SelfHealLog = std::function<void(std::string_view)>;

/// One repair command: its label and its program with separate arguments.
struct SelfHealCommand {
    std::string label;
    /// One of the system's own programs, by the name system_program_path takes.
    std::string program;
    std::vector<std::string> args;

    bool operator==(const SelfHealCommand&) const = default;
};

/// The eight repair commands, in order, for the agent's process id, its executable path and
/// the default configuration path (paths as text; quotes escaped for PowerShell). The programs
/// are the system's own ("powershell", "sc.exe", "schtasks").
std::vector<SelfHealCommand> self_heal_commands(std::uint32_t pid, std::string_view exe,
                                                std::string_view default_config);

/// Restores a half-swapped executable from HALF_SWAP_BACKUP and applies HALF_SWAP_PENDING,
/// both in `swap_folder`. True when a CRITICAL failure was logged that leaves errors behind.
bool recover_half_swap(const std::filesystem::path& exe, const std::filesystem::path& swap_folder,
                       const SelfHealLog& log);

/// Deletes each staged update leftover of `swap_folder` that exists, as a file.
void remove_stale_staged_files(const std::filesystem::path& swap_folder, const SelfHealLog& log);

/// The staged files step: while a fresh update busy marker exists (an update's swap script may
/// be between stopping the agent and copying the staged executable, and a restart of the old
/// agent must not take that file away) the staged files stay and one line says so; otherwise
/// remove_stale_staged_files.
void tidy_staged_files(
    const std::filesystem::path& swap_folder, const std::filesystem::path& busy_marker,
    const SelfHealLog& log,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// Runs one command (its program the system's own, system_program_path), ending it after
/// `timeout`; logs "{label} …", then "{label} ok" (exit code 0), "{label} exit {code}",
/// "{label} spawn failed: {}" (also for a program that is missing or may not start), "{label}
/// TIMED OUT — killed, continuing" or "{label} wait error: {}".
void run_step_with_timeout(const SelfHealCommand& command, const SelfHealLog& log,
                           std::chrono::milliseconds timeout = SELF_HEAL_STEP_TIMEOUT);

/// The whole sequence for the running executable `exe`, logged to the start-up log. Without
/// `install_trusted` (the install folder failed the rule for code) nothing in the install folder
/// is applied, restored or removed and the task is not registered: the other repair commands
/// run.
void run_self_heal(const std::filesystem::path& exe, bool install_trusted);

}  // namespace tarnwick
