// File-system facts for tests that differ by platform: whether a file is restricted to its
// owner, a link to a folder, an entry another account owns, and a second volume to move files
// across; and setting a file's modification time.
#pragma once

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

/// Makes another account the owner of the file or folder `path` itself (a link as the link): uid
/// 65534 on POSIX (the tests run as root), another account on Windows as
/// give_to_another_account does it. False when it could not.
bool give_to_other_account(const std::filesystem::path& path);

/// A folder on another volume than `here`, when there is one.
std::optional<std::filesystem::path> second_volume(const std::filesystem::path& here);

/// Sets the modification time of `path` to `ms` milliseconds since 1970.
inline void set_modified_ms(const std::filesystem::path& path, std::uint64_t ms) {
    const std::chrono::system_clock::time_point when{std::chrono::milliseconds(ms)};
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

}  // namespace tarnwick::test
