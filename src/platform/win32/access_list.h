// Shared system-call pieces of the Win32 owner-only access lists: the agent's token, security
// descriptors from SDDL, and one entry's owner and access list, read and replaced through a
// handle opened on the entry itself, never on what a reparse point leads to.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command-core/result.h"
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
    /// Owner and access list, pointing into `descriptor`.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    LocalPtr<void> descriptor;
};

/// Opens the file or folder `path` itself for reading its attributes and security and for
/// replacing its access list.
Result<OpenedEntry> open_entry(const std::filesystem::path& path);

/// The entries of the entry's access list, in order; none when it has no list (which lets
/// everyone in) or the list cannot be read: either way nothing is known to keep others out.
std::optional<std::vector<ListedAccess>> listed_access(const OpenedEntry& entry);

/// Whether the entry's access list is protected and the same as `wanted`'s.
bool has_access_list(const OpenedEntry& entry, PSECURITY_DESCRIPTOR wanted);

/// Replaces the entry's access list with `wanted`'s, protected from what is above; the system
/// passes its inheritable entries on to what a folder holds.
Result<void> set_access_list(const OpenedEntry& entry, PSECURITY_DESCRIPTOR wanted);

}  // namespace tarnwick::platform::win32
