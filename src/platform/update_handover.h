// Handing a staged update to the system: the swap script is written into the scripts folder,
// when that folder and the script pass the rule for code, and started outside the agent's
// kill-on-close job (WMI on Windows; a detached /bin/sh in a session of its own on POSIX), so that
// it survives the agent it stops and replaces.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "command-core/result.h"

namespace tarnwick::platform {

/// The machine-wide program-data folder when the `ProgramData` variable is unset.
extern const std::string_view PROGRAM_DATA_FALLBACK;

/// The swap script's file name in the scripts folder.
extern const std::string_view UPDATE_SCRIPT_NAME;

/// Whether the start-up self-repair runs its system commands (old processes, the service,
/// the scheduled tasks); where there are no such registrations it only repairs files.
extern const bool REPAIRS_SYSTEM_REGISTRATIONS;

/// What the swap script works on.
struct UpdateHandover {
    /// The release being installed.
    std::string version;
    /// The install directory: the running executable, the staged one, the staging folder.
    std::filesystem::path install;
    /// The logs folder (the script's log).
    std::filesystem::path logs;
    /// The etc folder (configuration and hostname files, the release file).
    std::filesystem::path etc;
    /// The components folder (leftovers removed after a failed copy).
    std::filesystem::path components;
    /// The scripts folder the script is written to.
    std::filesystem::path scripts;
    /// The busy marker the script removes at its end.
    std::filesystem::path busy_marker;
};

/// Writes the swap script `text` as UPDATE_SCRIPT_NAME into `scripts`: only when the folder
/// passes the rule for code (no other account may change it or add to it, nor anything on the
/// way to it), through a fresh private file renamed into place (atomic_write_fresh), and the
/// written script is judged by the same rule before it is handed on. Its path, or why not.
Result<std::filesystem::path> write_swap_script(const std::filesystem::path& scripts,
                                                std::string_view text);

/// Writes the swap script (write_swap_script) and starts it outside the agent's job. True when
/// the system took it; every failure is logged here and gives false.
bool hand_over_update_script(const UpdateHandover& handover);

}  // namespace tarnwick::platform
