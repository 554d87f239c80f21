// A folder of the agent's own in the machine-wide program-data place, where other accounts may
// make folders as well: opened once as itself (never what a link there leads to), checked
// through that handle, moved aside and made anew when another account made it first, a private
// folder of the agent's under a fresh name beside it where what holds its place stays, and
// every file in it made, read and removed relative to that handle.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "command-core/result.h"
#include "platform/folder_rule.h"

namespace tarnwick::platform {

/// The `code` of the error of a folder that another account may change, whose text names the
/// folder and why.
inline constexpr std::string_view FOLDER_REFUSED = "folder-refused";

/// What MachineFolder::open does when nothing is at the path.
enum class MissingMachineFolder { Create, Fail };

/// What MachineFolder::open does with the entry it finds at its path.
enum class MachineFolderStep {
    /// No other account may change it: used as it is.
    Use,
    /// A folder of the system's or the agent's that others may change: closed to them (POSIX:
    /// their write bits go; Windows: the machine folder's own access list replaces its list).
    Close,
    /// A plain folder of another account: renamed as itself, with all it holds, to a fresh
    /// name beside it (machine_folder_aside_path), and the folder made anew, as a missing one
    /// is. Never taken over in place: a handle its maker opened on it keeps the rights it was
    /// granted, whoever owns the folder later.
    MoveAside,
    /// A link (a reparse point) in the folder's place: removed as itself, never what it leads
    /// to, and the folder made anew.
    Replace,
    /// Anything else in its place (a file): left as it is, and the folder refused.
    Refuse,
};

/// The step for an entry that other accounts may change for the reason `why` (foreign_change,
/// none when none may).
MachineFolderStep machine_folder_step(std::optional<ForeignChange> why);

/// Where MachineFolderStep::MoveAside puts the folder `path`: beside it, under its own name
/// followed by MACHINE_FOLDER_ASIDE and random hexadecimal digits, a name no other account
/// could have chosen beforehand.
Result<std::filesystem::path> machine_folder_aside_path(const std::filesystem::path& path);

/// What joins a folder's name and the random digits of the name it is moved aside to.
inline constexpr std::string_view MACHINE_FOLDER_ASIDE = ".aside-";

/// What joins a folder's name and the random digits of a private folder the agent makes in
/// its stead, when what another account put at its path cannot be moved away.
inline constexpr std::string_view MACHINE_FOLDER_PRIVATE = ".private-";

/// Where MachineFolder::make_private puts a folder in the stead of `path`: beside it, under its
/// own name followed by MACHINE_FOLDER_PRIVATE and random hexadecimal digits, a name no other
/// account could have chosen beforehand.
Result<std::filesystem::path> machine_folder_private_path(const std::filesystem::path& path);

/// Whether `name` has the form of the names machine_folder_private_path gives `path`.
bool is_machine_folder_private_name(const std::filesystem::path& path,
                                    const std::filesystem::path& name);

/// Closes the folder `path` to other accounts when it is a folder of the system's or the
/// agent's that others may change, as MachineFolder::open closes one (POSIX: their write bits
/// go; Windows: owner kept, the machine folder's protected list of SYSTEM, the administrators
/// and the agent's account), through a handle opened on the folder itself, and checks it
/// again. True when it was closed; false when nothing is there or none but the agent and the
/// system may change it. A link, anything but a folder and another account's folder are left
/// as they are and refused (code FOLDER_REFUSED, "<path>: <why>"); nothing is ever moved or
/// removed.
Result<bool> close_own_folder(const std::filesystem::path& path);

/// Removes the symbolic link (Windows: the symbolic link or junction) at `path` itself, never
/// what it leads to. True when one was there and went; false when nothing or no link is there.
Result<bool> remove_link_itself(const std::filesystem::path& path);

/// A folder that only the agent's account and the system's may change, held open.
class MachineFolder {
  public:
    /// Opens the folder `path` itself and checks that no other account may change it. POSIX:
    /// owner root or the agent's account, no write for group or others, not a symbolic link.
    /// Windows: owner SYSTEM, the administrators, TrustedInstaller or the agent's account, no
    /// reparse point, no access entry letting another account add, change or delete in it.
    /// What is found otherwise is dealt with as machine_folder_step says, where the agent may
    /// (moving a folder aside needs the right to rename in its parent; on Windows it uses the
    /// privileges to restore and back up, which SYSTEM and elevated administrators have, and
    /// fails while a handle on the folder does not share deletion), and checked again. With
    /// `missing` Create a missing folder is made (its missing parents by path), closed from
    /// its creation: on Windows a protected access list of SYSTEM, the administrators and the
    /// agent's account, nothing inherited; a folder moved aside or a link removed leaves it
    /// missing. A refusal is an error with code FOLDER_REFUSED and the text "<path>: <why>"; a
    /// missing folder with Fail is NotFound.
    static Result<MachineFolder> open(const std::filesystem::path& path,
                                      MissingMachineFolder missing);

    /// Opens the folder `path` itself, checked as open checks it, only when it passes as it
    /// is: nothing is made, closed, moved or removed. A refusal is an error with code
    /// FOLDER_REFUSED; a missing folder is NotFound.
    static Result<MachineFolder> open_existing(const std::filesystem::path& path);

    /// A private folder of the agent's in the stead of the folder `path`, for when what holds
    /// that place stays: made beside it under a fresh name (machine_folder_private_path), closed
    /// from its creation as open makes a missing folder, and checked through its handle.
    static Result<MachineFolder> make_private(const std::filesystem::path& path);

    /// The private folders in the stead of `path` (names of the form make_private gives) that
    /// pass open_existing, in the order of their names. One of such a name that fails is
    /// passed over: a folder that passes can only have been made by the agent or the system.
    static std::vector<MachineFolder> find_private(const std::filesystem::path& path);

    MachineFolder(MachineFolder&&) noexcept;
    MachineFolder& operator=(MachineFolder&&) noexcept;
    ~MachineFolder();

    /// Creates the empty file `name` in the folder exclusively: true when made, false when an
    /// entry of that name is there already.
    Result<bool> create_new(std::string_view name);

    /// Whether an entry `name` is in the folder.
    bool contains(std::string_view name) const;

    /// The last-modification time of the entry `name` itself (a link is not followed).
    /// NotFound when there is none.
    Result<std::chrono::system_clock::time_point> modified(std::string_view name) const;

    /// Removes the entry `name` itself, never what a link leads to. NotFound when there is
    /// none.
    Result<void> remove(std::string_view name);

    const std::filesystem::path& path() const { return path_; }

  private:
    struct Handle;
    MachineFolder(std::filesystem::path path, std::unique_ptr<Handle> handle);

    std::filesystem::path path_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace tarnwick::platform
