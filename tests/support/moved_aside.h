// What the tests of the machine folder look at on every platform: the folders it moved aside,
// found beside the folder by their names, and the names a folder holds.
#pragma once

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/machine_folder.h"

namespace tarnwick::test {

/// The entries beside the folder `folder` (in its parent) whose names are its own followed by
/// platform::MACHINE_FOLDER_ASIDE: where it was moved aside.
inline std::vector<std::filesystem::path> moved_aside(const std::filesystem::path& folder) {
    std::filesystem::path head = folder.filename();
    head += platform::MACHINE_FOLDER_ASIDE;
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path()))
        if (entry.path().filename().native().starts_with(head.native()))
            found.push_back(entry.path());
    return found;
}

/// The names of the entries of the folder `folder`, sorted.
inline std::vector<std::filesystem::path> names_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tarnwick::test
