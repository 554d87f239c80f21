// The platform-neutral core of check_code (platform/code_trust.h): what the rule reads of one
// entry, the decision on it, the walk that resolves a path from the filesystem's root following
// links as the system does and goes through trees, and the pure reading of what Windows reports
// of an entry (owner, access list, reparse data). The POSIX and Win32 layers only read entries
// and list folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "command-core/result.h"
#include "platform/code_trust.h"
#include "platform/temp_folder.h"

namespace tarnwick::platform {

/// What an entry is, as seen without following it.
enum class CodeEntryKind { File, Folder, Link, Other };

/// What the rule reads of one entry.
struct CodeEntry {
    CodeEntryKind kind = CodeEntryKind::Other;
    /// It belongs to root or the agent's account (Windows: a trusted owner).
    bool trusted_owner = false;
    /// Why another account may change it beyond adding entries to a folder (write a file,
    /// rename or remove what a folder holds, change its owner or access list); none when none
    /// may.
    std::optional<std::string> others_change;
    /// (folders) Why another account may add entries to it; none when none may.
    std::optional<std::string> others_add;
    /// (links) Where it leads, as it is written in the link.
    std::filesystem::path link_target;
    /// Said after the reason of a refusal ("owner 65534, mode 0755"); may be empty.
    std::string detail;
    /// (files) How many names (hard links) it has; one unless the system reports more.
    std::uint64_t links = 1;
};

/// Where an entry is met, which sets what it must be.
enum class CodePlace {
    /// A folder on the way to what is checked: others may add entries to it.
    Way,
    /// A folder entries are looked up in, or one of a tree: no one else may add to it either.
    Folder,
    /// A program or module.
    File,
    /// A link, followed.
    Link,
};

/// Why an entry met at `place` is refused, none when it passes.
std::optional<std::string> code_entry_refusal(const CodeEntry& entry, CodePlace place);

/// How a platform reads entries for the walk.
class CodeEntryReader {
  public:
    virtual ~CodeEntryReader() = default;
    /// What the rule reads of the entry at the absolute path `path` itself, a link as the link;
    /// an Error of kind NotFound when nothing is there.
    virtual Result<CodeEntry> read(const std::filesystem::path& path) = 0;
    /// The names of the entries of the folder `folder`, "." and ".." left out.
    virtual Result<std::vector<std::filesystem::path>> list(
        const std::filesystem::path& folder) = 0;
    /// Whether ".." in a path, and in what a link leads to, is taken by the text, before any
    /// link is followed (Windows), rather than from the folder a link led to (POSIX).
    virtual bool dot_dot_by_text() const = 0;
};

/// The reader check_code reads this system's entries with.
Result<std::unique_ptr<CodeEntryReader>> system_code_entry_reader();

/// check_code with the entries `reader` reads.
Result<void> check_code_with(CodeEntryReader& reader, const CodeToRun& code,
                             const CodeTreeLimits& limits);

/// Windows access-mask bits that let their holder add files or folders to a folder, or change
/// its attributes: the part of CHANGE_RIGHTS a folder on the way may give others.
inline constexpr std::uint32_t ADD_ENTRIES_RIGHTS = CHANGE_RIGHTS & ~TAKE_ENTRIES_RIGHTS;

/// What a Windows entry opened as itself reports.
struct WindowsEntry {
    /// A folder (FILE_ATTRIBUTE_DIRECTORY).
    bool folder = false;
    /// A reparse point (FILE_ATTRIBUTE_REPARSE_POINT), and its reparse data when it was read.
    bool reparse_point = false;
    std::vector<unsigned char> reparse_data;
    /// Its owner, as SID text; empty when it cannot be read.
    std::wstring owner;
    /// Its access list; none when it has none (which lets everyone do everything) or it was
    /// not read.
    std::optional<std::vector<AccessGrant>> access;
    /// How many names (hard links) it has.
    std::uint64_t links = 1;
};

/// The entry the rule reads of a Windows entry: a symbolic link or a junction is a link to
/// what its reparse data names; any other reparse point is none of file, folder or link.
/// `trusted` are trusted_folder_owners. Entries only passed on to what a folder holds count
/// for nothing on the folder itself; the stand-ins for the owner (CREATOR OWNER, OWNER RIGHTS)
/// count as a trusted owner.
CodeEntry windows_code_entry(const WindowsEntry& entry, const std::vector<std::wstring>& trusted);

/// Reparse tags of the links the rule follows.
inline constexpr std::uint32_t REPARSE_TAG_JUNCTION = 0xA0000003;
inline constexpr std::uint32_t REPARSE_TAG_SYMBOLIC_LINK = 0xA000000C;

/// Where the reparse data of a junction or a symbolic link leads: its substitute name with
/// the object manager's "\??\" prefix made a path again ("\??\C:\x" is "C:\x", "\??\UNC\s\x"
/// is "\\s\x"), relative as written for a relative symbolic link. None for other reparse data,
/// data that is cut short, and names that are no drive or share path (a volume's GUID path).
std::optional<std::wstring> reparse_link_target(std::span<const unsigned char> data);

}  // namespace tarnwick::platform
