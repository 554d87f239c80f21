// Handing a staged update to the system: the swap script is written into the scripts folder,
// when that folder and the script pass the rule for code, and started outside the agent's
// kill-on-close job (WMI on Windows; a detached /bin/sh in a session of its own on POSIX), so that
// it survives the agent it stops and replaces; the agent keeps a handle of the started script
// to learn when it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

/// The swap script once the system took it. It is not the agent's child (it outlives the agent
/// it stops), so its end is watched through a handle of that very process, taken while it could
/// not have ended yet (POSIX: a pidfd) or checked to be no older than the hand-over (Windows: a
/// process handle), never through its process id alone. Closed by the destructor.
class SwapScriptRun {
  public:
    /// A script whose end cannot be watched (the system gave no handle of it).
    SwapScriptRun() = default;
    explicit SwapScriptRun(std::intptr_t handle) : handle_(handle) {}
    SwapScriptRun(SwapScriptRun&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID)) {}
    SwapScriptRun& operator=(SwapScriptRun&& other) noexcept;
    SwapScriptRun(const SwapScriptRun&) = delete;
    SwapScriptRun& operator=(const SwapScriptRun&) = delete;
    ~SwapScriptRun();

    /// Whether the script's end can be waited for.
    bool watched() const { return handle_ != INVALID; }
    /// Blocks until the script has ended, however long that is (a thread of its own waits
    /// here); returns at once for one that is not watched.
    void wait_for_end() const;

  private:
    static constexpr std::intptr_t INVALID = -1;
    void close();
    std::intptr_t handle_ = INVALID;
};

/// Writes the swap script (write_swap_script) and starts it outside the agent's job. The
/// started script when the system took it; every failure is logged here and gives none.
std::optional<SwapScriptRun> hand_over_update_script(const UpdateHandover& handover);

}  // namespace tarnwick::platform
