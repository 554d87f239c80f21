// The system's folder for temporary files and the private folders the agent keeps in it: which
// temporary folder keeps what the agent makes there its own, and folders made fresh there under
// a random name that no other account can take first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"

namespace tarnwick::platform {

/// The folder the system names for temporary files (on Windows what GetTempPathW reports; on
/// POSIX $TMPDIR, else /tmp).
std::filesystem::path temp_folder();

/// The system's own temporary folder, whatever the environment names: /tmp on POSIX, a short
/// path every account has; temp_folder() on Windows.
std::filesystem::path system_temp_folder();

/// Whether the local sockets that programs make under their temporary folder are files there,
/// whose whole path the system holds to about 100 bytes (POSIX), rather than named pipes that
/// live elsewhere (Windows).
extern const bool LOCAL_SOCKETS_IN_TEMP_FOLDER;

/// What ensure_private_folder does with a folder of the agent's own that exists already.
enum class ExistingFolder {
    /// Restricts it to owner-only access.
    Restrict,
    /// Leaves it as it is: for a folder that holds a private one without being the agent's
    /// alone to restrict.
    Keep,
    /// Fails (AlreadyExists) and leaves whatever is there as it is: for a folder the agent must
    /// have made itself, never one it found.
    Refuse,
};

/// Makes `path` a folder that only the agent's own account can use: creates it with owner-only
/// access when it is missing (its parent must exist), and restricts an existing one of the
/// agent's own to owner-only access unless `existing` says to keep or refuse it. Fails, changing
/// nothing, when the path is a link (a reparse point on Windows), is not a folder, or belongs
/// to another account.
Result<void> ensure_private_folder(const std::filesystem::path& path,
                                   ExistingFolder existing = ExistingFolder::Restrict);

/// Which folder an opened folder is, whatever it is called by then: its device (volume) and its
/// number there (inode; file id on Windows).
struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t file = 0;

    bool operator==(const FolderId&) const = default;
};

/// A folder make_fresh_private_folder made.
struct FreshFolder {
    std::filesystem::path path;
    FolderId id;
};

/// Random characters in the name of a fresh folder: lowercase hexadecimal digits of 64 random
/// bits, beyond any guess.
inline constexpr std::size_t FRESH_NAME_RANDOM_CHARS = 16;

/// `prefix` followed by FRESH_NAME_RANDOM_CHARS lowercase hexadecimal digits of the first
/// eight bytes of `random` (shorter: what there is).
std::string fresh_folder_name(std::string_view prefix, std::span<const unsigned char> random);

/// `folder` as a real path (no link on the way), when another account can neither rename nor
/// replace what the agent makes in it, nor any folder on the way to it; else why not, naming
/// the folder that was refused. POSIX: every folder on the way belongs to the agent's account or
/// to root, and one that other accounts may write is sticky, as /tmp is. Windows: every folder
/// on the way, from the drive's root, each opened through the one holding it, passes
/// temp_way_folder_refusal.
Result<std::filesystem::path> safe_temp_parent(const std::filesystem::path& folder);

/// Makes a new folder in `parent` named fresh_folder_name(`prefix`, random bytes), owner-only
/// from its creation; a name that is taken already (by anyone) is passed over for another.
/// Fails when `parent` cannot hold one. `parent` should be one safe_temp_parent gave.
Result<FreshFolder> make_fresh_private_folder(const std::filesystem::path& parent,
                                              std::string_view prefix);

/// One entry of a Windows access list, as the decision below reads it.
struct AccessGrant {
    /// The account (SID text); empty when the entry names it in a form not read.
    std::wstring account;
    /// The entry allows (it does not deny).
    bool allows = false;
    /// The access mask.
    std::uint32_t rights = 0;
    /// The entry is only passed on to what a folder holds, and gives nothing on the folder
    /// itself.
    bool inherit_only = false;
};

/// Windows access-mask bits that let their holder delete or rename what others put in a folder
/// (or the folder itself), or change its access list or owner to gain that: delete-child,
/// delete, write-DAC, write-owner, generic-all. Adding files and folders is none of them: what
/// is added belongs to whoever added it.
inline constexpr std::uint32_t TAKE_ENTRIES_RIGHTS =
    0x00000040 | 0x00010000 | 0x00040000 | 0x00080000 | 0x10000000;

/// Windows access-mask bits that let their holder change what a folder holds in any way: those
/// above, adding files and folders, writing attributes or extended attributes, generic-write.
inline constexpr std::uint32_t CHANGE_RIGHTS =
    TAKE_ENTRIES_RIGHTS | 0x00000002 | 0x00000004 | 0x00000010 | 0x00000100 | 0x40000000;

/// Whether a Windows access list grants an account besides `owners` any of `rights`: there is
/// no list (`list` none), which lets everyone do everything, or an allowing entry for another
/// account (or one whose account is not read) holds one of them.
bool grants_others(const std::optional<std::vector<AccessGrant>>& list,
                   const std::vector<std::wstring>& owners, std::uint32_t rights);

/// SID text of TrustedInstaller, the owner of the system's own folders.
inline constexpr std::wstring_view TRUSTED_INSTALLER_SID =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

/// The accounts (SID texts) that may own a folder on the way to a Windows temporary folder, or
/// hold any right over it: LocalSystem, the administrators, TrustedInstaller and the agent's
/// account `user_sid`.
std::vector<std::wstring> temp_way_owners(std::wstring_view user_sid);

/// One folder on the way to a Windows temporary folder (or that folder itself), as the walk
/// reads it through its handle.
struct WayFolder {
    /// It is a folder.
    bool folder = true;
    /// It is a reparse point (a symbolic link or a junction).
    bool reparse_point = false;
    /// Its owner, as SID text; empty when it could not be read.
    std::wstring owner;
    /// Its access list; none when it has none (which lets everyone in) or it was not read.
    std::optional<std::vector<AccessGrant>> access;
};

/// Why another account could rename or replace what lies below a folder on the way to a
/// Windows temporary folder, none when it cannot: the folder is a reparse point, not a folder,
/// owned by an account not among `owners` (an owner may change its access list), or its access
/// list gives such an account, on the folder itself, one of TAKE_ENTRIES_RIGHTS. Adding files
/// and folders is no threat, as on a sticky folder: what is added is its maker's, and what is
/// there already stays where it is.
std::optional<std::string> temp_way_folder_refusal(const WayFolder& folder,
                                                   const std::vector<std::wstring>& owners);

}  // namespace tarnwick::platform
