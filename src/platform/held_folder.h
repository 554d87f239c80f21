// A private folder of the agent's own held open through a handle, and the files in it reached
// by name through that handle, never by path: the folder is reached from the root through a
// handle of each folder on the way, each checked as a temporary folder's parents are, so what
// is opened lies in the very folder that was checked, whatever is renamed or put in the place of
// a folder on the way meanwhile, and no link is followed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command-core/result.h"
#include "platform/file.h"
#include "platform/temp_folder.h"

namespace tarnwick::platform {

/// A folder held open; closed by the destructor.
class HeldFolder {
  public:
    HeldFolder() = default;
    HeldFolder(HeldFolder&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    /// Holds the existing folder `path` when no other account can rename or replace any folder
    /// on the way to it (safe_temp_parent's rule for every one of them) and the folder itself
    /// is the agent's own and closed to other accounts (as ensure_private_folder leaves it);
    /// else why not, naming the folder refused.
    static Result<HeldFolder> hold_private(const std::filesystem::path& path);

    /// Which folder is held, read through the handle: its device and number there (volume and
    /// file id on Windows). While it is held, no other folder can be given that number, so a
    /// path that leads to a folder of this id leads to this very one.
    Result<FolderId> id() const;

    /// Creates the file `name` in the folder, the agent's own, for writing; fails when an entry
    /// of that name exists (a link too).
    Result<File> create_new(std::string_view name) const;
    /// Opens the regular file `name` in the folder for appending, creating it (the agent's own)
    /// when missing; a link or anything but a regular file there is refused.
    Result<File> open_append(std::string_view name) const;
    /// Opens the regular file `name` in the folder for reading; a link or anything but a
    /// regular file there is refused.
    Result<File> open_read(std::string_view name) const;
    /// Removes the entry `name` of the folder (a link itself, never what it leads to).
    Result<void> remove(std::string_view name) const;
    /// Renames the entry `from` of the folder to `to`, replacing an entry `to` there.
    Result<void> rename_replace(std::string_view from, std::string_view to) const;
    /// The names of the folder's entries, "." and ".." left out.
    Result<std::vector<std::string>> names() const;

  private:
    static constexpr std::intptr_t INVALID = -1;
    explicit HeldFolder(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = INVALID;
};

}  // namespace tarnwick::platform
