// File-system facts for tests that differ by platform: whether a file is restricted to its
// owner, a link to a file or a folder, a second volume to move files across, and an entry that
// another account owns; and setting a file's modification time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarnwick::test {

/// Whether `path` can be used by its owner only: POSIX mode 0600; on Windows no entry of its
/// access list lets in anyone but SYSTEM, the administrators and this process's account. None
/// where the test cannot tell.
std::optional<bool> owner_only_access(const std::filesystem::path& path);

/// The null device ("/dev/null", "NUL").
const char* null_device();

/// Makes `link` lead to the folder `target` as any account could: a symbolic link on POSIX, a
/// junction on Windows. False when it could not (wine makes no junctions).
bool make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target);

/// Makes `link` a symbolic link to the file `target`. False when it could not (wine makes no
/// symbolic links).
bool make_file_link(const std::filesystem::path& link, const std::filesystem::path& target);

/// Makes another account the owner of the entry `path` itself (a link as the link): on POSIX
/// the account and group 65534; on Windows as win32/another_owner.h makes one.
::testing::AssertionResult own_by_another_account(const std::filesystem::path& path);

/// A folder on another volume than `here`, when there is one.
std::optional<std::filesystem::path> second_volume(const std::filesystem::path& here);

/// Sets the modification time of `path` to `ms` milliseconds since 1970.
inline void set_modified_ms(const std::filesystem::path& path, std::uint64_t ms) {
    const std::chrono::system_clock::time_point when{std::chrono::milliseconds(ms)};
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

}  // namespace tarnwick::test
