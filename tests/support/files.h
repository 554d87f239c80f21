// File-system facts for tests that differ by platform: whether a file is restricted to its
// owner, and a second volume to move files across.
#pragma once

#include <filesystem>
#include <optional>

namespace tarnwick::test {

/// Whether `path` can be read and written by its owner only; none where the test cannot tell
/// (on Windows the restriction is icacls' business, tested on its own).
std::optional<bool> owner_only_access(const std::filesystem::path& path);

/// The null device ("/dev/null", "NUL").
const char* null_device();

/// A folder on another volume than `here`, when there is one.
std::optional<std::filesystem::path> second_volume(const std::filesystem::path& here);

}  // namespace tarnwick::test
