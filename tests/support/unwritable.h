// Stores that cannot be written, even by an administrator (who passes every permission check):
// a folder where the store's file belongs, or a plain file where its folder belongs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarnwick::test {

/// How a store's file is kept from being written.
enum class Unwritable {
    /// A folder (with an entry, so that nothing removes it as empty) takes the file's place.
    FileIsFolder,
    /// A plain file takes the place of the file's folder, whatever the folder held.
    FolderIsFile,
};

/// Both ways, for tables of cases.
inline const std::vector<Unwritable>& unwritable_ways() {
    static const std::vector<Unwritable> ways = {Unwritable::FileIsFolder,
                                                 Unwritable::FolderIsFile};
    return ways;
}

/// The way's name, for the trace of a case.
inline std::string unwritable_name(Unwritable how) {
    return how == Unwritable::FileIsFolder ? "a folder in place of the file"
                                           : "a file in place of its folder";
}

/// Keeps `file` from being written in the way `how` says.
inline void make_unwritable(const std::filesystem::path& file, Unwritable how) {
    namespace fs = std::filesystem;
    if (how == Unwritable::FileIsFolder) {
        fs::remove_all(file);
        fs::create_directories(file / "entry");
        return;
    }
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path().parent_path());
    write_file(file.parent_path(), "not a folder");
}

}  // namespace tarnwick::test
