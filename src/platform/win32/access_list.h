// Shared system-call pieces of the Win32 owner-only access lists: the agent's token, security
// descriptors from SDDL, one entry's owner and access list, read and replaced through a handle
// opened on the entry itself, never on what a reparse point leads to, and a folder's listing
// read through its handle.
#pragma once

#include <windows.h>

#include <winternl.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command-core/result.h"
#include "platform/temp_folder.h"
#include "platform/win32/private_folder.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform::win32 {

struct LocalFreeDeleter {
    void operator()(void* p) const {
        if (p) ::LocalFree(p);
    }
};
/// Memory the system allocated with LocalAlloc, freed with LocalFree.
template <class T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

/// One information class of the process's token, as the raw block the system fills.
Result<std::vector<unsigned char>> token_information(TOKEN_INFORMATION_CLASS what);

/// The agent's account as the owners of files name it, read from its token.
struct TokenOwners {
    std::vector<unsigned char> user_block;
    std::vector<unsigned char> owner_block;

    /// The user SID of the token.
    PSID user() const { return reinterpret_cast<const TOKEN_USER*>(user_block.data())->User.Sid; }
    /// The owner the agent's new objects get: an elevated administrator's belong to the
    /// administrators group.
    PSID default_owner() const {
        return reinterpret_cast<const TOKEN_OWNER*>(owner_block.data())->Owner;
    }
};

/// The agent's TokenOwners.
Result<TokenOwners> token_owners();

/// The agent's account as its token names it: its user and whether the administrators group
/// is enabled in it.
Result<AgentAccount> agent_account();

/// The security descriptor a new file of the agent's own gets when only the device's owner may
/// use it: the data folder's list for a file (data_access_sddl of data_access_accounts), set in
/// the call that creates the file.
Result<LocalPtr<void>> private_file_descriptor();

/// `sid` as SID text ("S-1-5-...").
Result<std::wstring> sid_text(PSID sid);

/// The security descriptor that `sddl` describes.
Result<LocalPtr<void>> descriptor_from_sddl(const std::wstring& sddl);

/// An entry opened on its path itself, with what the decisions read of it.
struct OpenedEntry {
    UniqueHandle handle;
    DWORD attributes = 0;
    /// The volume's serial number and the file's id on it: which file this is, whoever
    /// renames it.
    DWORD volume = 0;
    std::uint64_t file_id = 0;
    /// How many names (hard links) it has.
    DWORD links = 1;
    /// Owner and access list, pointing into `descriptor`.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    LocalPtr<void> descriptor;
};

/// Opens the file or folder `path` itself for reading its attributes and security and for
/// replacing its access list, and for `more_access` besides.
Result<OpenedEntry> open_entry(const std::filesystem::path& path, DWORD more_access = 0);

/// Opens the file or folder `path` itself for `access`, which must let its attributes and
/// security be read, and reads them.
Result<OpenedEntry> open_entry_for(const std::filesystem::path& path, DWORD access);

/// The entry open as `handle` (with read-attributes and read-control access), with what the
/// decisions read of it.
Result<OpenedEntry> describe_entry(UniqueHandle handle);

/// Why the folder open as `entry` is not the agent's own private folder, closed to other
/// accounts, none when it is: private_folder_refusal, or an access list that lets another
/// account change what it holds in any way (CHANGE_RIGHTS).
Result<void> check_own_private(const OpenedEntry& entry);

/// Opens the entry `name` of the folder open as `folder` through that handle (NtCreateFile
/// relative to it), a reparse point as the reparse point, never what it leads to; with
/// `access`, the create options `options` besides those, and the create disposition
/// `disposition`. The handle does synchronous I/O.
Result<UniqueHandle> open_below(HANDLE folder, std::wstring_view name, ACCESS_MASK access,
                                ULONG options = 0, ULONG disposition = FILE_OPEN);

/// The folder `full` (an absolute path) opened through every folder on the way to it from the
/// drive's root, each opened through the handle of the one holding it, following no reparse
/// point, and passed by platform::temp_way_folder_refusal; else why not, naming the first
/// folder refused.
Result<OpenedEntry> open_temp_way(const std::filesystem::path& full);

/// One entry of a folder's listing.
struct Listed {
    std::wstring name;
    DWORD attributes = 0;
    std::uint64_t file_id = 0;
};

/// The entries of the folder open as `folder` (with list access), read from that folder
/// itself, whatever has been put at its path since; "." and ".." among them.
Result<std::vector<Listed>> list_folder(HANDLE folder);

/// The entries of the entry's access list, in order; none when it has no list (which lets
/// everyone in) or the list cannot be read: either way nothing is known to keep others out.
std::optional<std::vector<ListedAccess>> listed_access(const OpenedEntry& entry);

/// The entries of the entry's access list as platform::grants_others reads them; none as
/// listed_access gives none.
std::optional<std::vector<AccessGrant>> access_grants(const OpenedEntry& entry);

/// Whether the entry's access list is protected and the same as `wanted`'s.
bool has_access_list(const OpenedEntry& entry, PSECURITY_DESCRIPTOR wanted);

/// Replaces the entry's access list with `wanted`'s, protected from what is above; the system
/// passes its inheritable entries on to what a folder holds.
Result<void> set_access_list(const OpenedEntry& entry, PSECURITY_DESCRIPTOR wanted);

}  // namespace tarnwick::platform::win32
